#include "clientwindowwatcher.h"

#include "hook/mailclienthook.h"
#include "hook/windowmessage.h"

#include <QCoreApplication>

#include <cstdlib>
#include <vector>

ClientWindowWatcher::ClientWindowWatcher(QObject* mainWindow, std::unique_ptr<X11Display> display,
                                         QString windowClass)
    : QObject(mainWindow),
      m_pMainWindow(mainWindow),
      m_display(std::move(display)),
      m_strWindowClass(std::move(windowClass)),
      m_notifier(xcb_get_file_descriptor(m_display->Connection()), QSocketNotifier::Read)
{
    // The window manager's client list changes whenever a window is taken on or let go.
    m_display->SelectInput(m_display->Root(), XCB_EVENT_MASK_PROPERTY_CHANGE);
    connect(&m_notifier, &QSocketNotifier::activated, this, &ClientWindowWatcher::OnReadable);
    m_pMainWindow->installEventFilter(this);
    WatchClientWindows();
    OnReadable();
}

ClientWindowWatcher::~ClientWindowWatcher()
{
    // Queued requests hold this library's event code; they must not outlive it.
    QCoreApplication::removePostedEvents(m_pMainWindow, kMsgHideWindow);
}

bool ClientWindowWatcher::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pMainWindow && event->type() == QEvent::Type(kMsgStopClientHook)) {
        m_notifier.setEnabled(false);
        m_watched.clear();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ClientWindowWatcher::WatchClientWindows()
{
    std::vector<xcb_window_t> taken;
    for (xcb_window_t window : m_display->FindWindowsByClass(m_strWindowClass)) {
        if (m_watched.insert(window).second) {
            m_display->SelectInput(window, XCB_EVENT_MASK_PROPERTY_CHANGE
                                               | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
            taken.push_back(window);
        }
    }
    m_display->Flush();
    // The client list is read only when this program's loop runs, so a window the user
    // minimised right after it appeared was iconified before it was watched, and no event
    // will tell of it. Its state is read once now; the selection above went out first, so a
    // change after this reading still comes as an event.
    for (xcb_window_t window : taken)
        AskToHideWhenIconified(window);
}

void ClientWindowWatcher::OnReadable()
{
    if (!m_notifier.isEnabled())
        return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_display->Connection())) {
        OnEvent(*event);
        std::free(event);
    }
    if (xcb_connection_has_error(m_display->Connection()))
        m_notifier.setEnabled(false);
}

void ClientWindowWatcher::OnEvent(const xcb_generic_event_t& event)
{
    switch (event.response_type & ~0x80) {
    case XCB_PROPERTY_NOTIFY: {
        const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (change.window == m_display->Root()) {
            if (change.atom == m_display->Ewmh()._NET_CLIENT_LIST)
                WatchClientWindows();
        } else if (change.atom == m_display->WmStateAtom()) {
            AskToHideWhenIconified(change.window);
        }
        break;
    }
    case XCB_UNMAP_NOTIFY:
        AskToHideWhenIconified(reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window);
        break;
    case XCB_MAP_NOTIFY:
        m_hideAsked.erase(reinterpret_cast<const xcb_map_notify_event_t&>(event).window);
        break;
    case XCB_DESTROY_NOTIFY: {
        const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
        m_watched.erase(window);
        m_hideAsked.erase(window);
        break;
    }
    default:
        break;
    }
}

void ClientWindowWatcher::AskToHideWhenIconified(xcb_window_t window)
{
    // Window managers set the state and unmap the window in either order, and some animate in
    // between; the window is hidden only once both have happened, so that the manager has
    // finished with it before it is asked to let it go.
    if (!m_watched.count(window) || m_hideAsked.count(window)
        || m_display->State(window) != X11Display::WmState::Iconic || m_display->IsViewable(window))
        return;
    m_hideAsked.insert(window);
    QCoreApplication::postEvent(m_pMainWindow, new WindowMessageEvent(kMsgHideWindow, 1, window));
}
