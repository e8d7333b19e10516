#pragma once

#include "x11/x11display.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <set>

// Watches the mail client's windows (those whose WM_CLASS names `windowClass`) and asks the
// main window to hide the one the user minimises: a WindowMessageEvent 1125, wParam 1, lParam
// the window, posted. Windows the client maps later (after a restart) are taken on as the
// window manager lists them. A kMsgStopClientHook sent to the main window ends the watch.
// A child of the main window, so it never outlives it.
class ClientWindowWatcher : public QObject {
    Q_OBJECT
public:
    ClientWindowWatcher(QObject* mainWindow, std::unique_ptr<X11Display> display,
                        QString windowClass);
    ~ClientWindowWatcher() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Takes on the client's windows not yet watched.
    void WatchClientWindows();
    // Handles every event that has come, including those read while waiting for replies.
    void OnReadable();
    void OnEvent(const xcb_generic_event_t& event);
    // Posts the request to hide `window` once it is iconified and unmapped.
    void AskToHideWhenIconified(xcb_window_t window);

    QObject* m_pMainWindow;
    std::unique_ptr<X11Display> m_display;
    const QString m_strWindowClass;
    QSocketNotifier m_notifier;
    std::set<xcb_window_t> m_watched;
    std::set<xcb_window_t> m_hideAsked;   // asked since the window was last mapped
};
