#pragma once

#include "desktopnotifications.h"

#include <QBasicTimer>
#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>

// The new-message popup: a frameless window above all others at the lower right corner of
// the primary screen's work area (above its panels) that rolls open upwards, stays open for a
// while and rolls shut again; a click shuts it at once. One object lives for the whole run and
// is reused for every message; between messages it is hidden and one pixel high. It never
// takes the keyboard focus, so whatever the user is typing when mail comes goes on to where it
// was going. On Wayland, where a program cannot place its own window, the same text goes to the
// desktop's notification service instead.
class CDlgMSN : public QWidget {
    Q_OBJECT
public:
    // The popup's own timers (they share nothing with the main window's).
    static constexpr int kTimerStep = 1;   // one animation step
    static constexpr int kTimerHold = 2;   // the time the popup stays fully open
    static constexpr int kStepMs = 10;
    static constexpr int kHoldMs = 10000;
    static constexpr int kStepPixels = 2;
    static constexpr int kOpenHeight = 120;     // the popup stops one step short of it
    static constexpr int kBottomMargin = 35;    // bottom edge at screen height minus this
    static inline const QColor kBackColor{210, 253, 239};

    CDlgMSN();

    // Lays the window out once: width from its template, bottom right of the primary screen's
    // work area, one pixel high. A later change of the screen leaves the popup where it was put.
    // In a Wayland session it chooses the desktop's notifications instead.
    void CreatePopup();
    // Announcements go to the desktop's notification service from now on, not to the window.
    void UseDesktopNotifications() { m_desktopNotifications = std::make_unique<DesktopNotifications>(); }
    bool UsesDesktopNotifications() const { return m_desktopNotifications != nullptr; }
    // Replaces the text at once and (re)starts rolling open, from whatever state it is in.
    void ShowPopup(const QString& text);
    // One tick of a popup timer (kTimerStep or kTimerHold).
    void OnTimer(int id);

    QString Text() const { return m_strText; }
    // Where the text is drawn: the template's text control within the client edge.
    QRect TextArea() const;
    bool IsStepping() const { return m_timerStep.isActive(); }
    bool IsHolding() const { return m_timerHold.isActive(); }

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void OnLButtonDown();

    int m_nState = 0;          // > 0 opening; <= 0 closing
    QString m_strText;
    QRect m_textRect;          // the text control's place in the window
    QBasicTimer m_timerStep;
    QBasicTimer m_timerHold;
    std::unique_ptr<DesktopNotifications> m_desktopNotifications;
};
