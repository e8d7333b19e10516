#pragma once

#include <QString>

// Announcements through the desktop's notification service (org.freedesktop.Notifications on
// the session bus), for sessions where the program cannot place a popup of its own (Wayland).
// Each announcement replaces the one before it, as the popup's text does; it is shown for the
// popup's hold time. Without a service (or a bus) nothing is shown and nothing fails.
class DesktopNotifications {
public:
    static constexpr int kExpireMs = 10000; // the popup's hold time

    // Sends the text as the notification's body, summary "Vellory". Line breaks (CR LF) are
    // kept; where the service reads markup in bodies, the text is escaped so it shows as typed.
    void Show(const QString& text);

private:
    uint m_lastId = 0; // the notification to replace; 0: a new one
};
