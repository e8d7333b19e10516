/*
 * Lets the user click a window and returns that window's class name. The pick runs on an X
 * connection opened for the call: the pointer is grabbed, a button press and its release are
 * waited for, and the tree below the pressed window is searched for a class. The calling thread
 * blocks until the click or the timeout.
 */
#include "windowpicker.h"

#include "base/desktopsession.h"
#include "x11/x11display.h"

#include <QDeadlineTimer>

#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <memory>
#include <poll.h>

namespace {

constexpr uint16_t kCrosshairGlyph = 34; // of the standard cursor font

// xcb hands out replies and events that the caller must release with free. A null reply needs no
// special case, since unique_ptr does not call its deleter on null.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> Owned(T* reply)
{
    return {reply, &std::free};
}

// In the cursor font the glyph after a shape is its mask, so 34 is drawn through 35, black on
// white. The server lets the font be closed once the cursor exists; the caller frees the cursor.
xcb_cursor_t MakeCrosshair(xcb_connection_t* c)
{
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_glyph_cursor(c, cursor, font, font, kCrosshairGlyph, kCrosshairGlyph + 1, 0, 0, 0, 0xffff, 0xffff,
                            0xffff);
    xcb_close_font(c, font);
    return cursor;
}

// The next event of the kind, or null once the deadline has passed.
std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> NextEvent(xcb_connection_t* c, uint8_t kind,
                                                                    const QDeadlineTimer& deadline)
{
    while (!deadline.hasExpired()) {
        // xcb may already have read events into its own queue, where polling the socket would not
        // show them, so the queue is emptied before each wait. Events of another kind are dropped,
        // and the mask removes the flag of synthetic events.
        while (auto event = Owned(xcb_poll_for_event(c)))
            if ((event->response_type & 0x7f) == kind)
                return event;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, int(std::max<qint64>(1, deadline.remainingTime())));
    }
    return Owned<xcb_generic_event_t>(nullptr);
}

// The class name of the window or, breadth first, of the first window below it that has one.
QString ClassNameWithin(xcb_connection_t* c, xcb_window_t top)
{
    std::vector<xcb_window_t> queue{top};
    for (size_t i = 0; i < queue.size(); ++i) {
        xcb_icccm_get_wm_class_reply_t cls;
        if (xcb_icccm_get_wm_class_reply(c, xcb_icccm_get_wm_class(c, queue[i]), &cls, nullptr)) {
            // Copied before the wipe, which frees the reply that class_name points into.
            const QString name = QString::fromLocal8Bit(cls.class_name);
            xcb_icccm_get_wm_class_reply_wipe(&cls);
            if (!name.isEmpty())
                return name;
        }
        if (auto tree = Owned(xcb_query_tree_reply(c, xcb_query_tree(c, queue[i]), nullptr))) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            // This may reallocate the queue, which is why the loop goes by index.
            queue.insert(queue.end(), children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    return {};
}

} // namespace

QString PickWindowClass(int timeoutMs, QString* error)
{
    if (IsWaylandSession()) {
        *error = QStringLiteral("A Wayland session: windows of other programs cannot be picked.");
        return {};
    }
    const std::unique_ptr<X11Display> display = X11Display::Open();
    if (!display) {
        *error = QStringLiteral("No X display to pick a window on.");
        return {};
    }
    xcb_connection_t* c = display->Connection();
    const xcb_cursor_t cursor = MakeCrosshair(c);
    const auto grab = Owned(xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, display->Root(), XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, cursor, XCB_CURRENT_TIME),
        nullptr));
    QString name;
    if (!grab || grab->status != XCB_GRAB_STATUS_SUCCESS) {
        *error = QStringLiteral("Another program holds the pointer.");
    } else {
        const QDeadlineTimer deadline(timeoutMs);
        const auto press = NextEvent(c, XCB_BUTTON_PRESS, deadline);
        // The release belongs to the pick too, not to the window under it.
        NextEvent(c, XCB_BUTTON_RELEASE, QDeadlineTimer(qMin<qint64>(deadline.remainingTime(), 2000)));
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        // The grab reports events relative to the root, so child is the top-level window under the
        // pointer, or 0 over the bare desktop.
        const xcb_window_t clicked = press ? reinterpret_cast<xcb_button_press_event_t*>(press.get())->child : 0;
        if (!press)
            *error = QStringLiteral("No window was clicked.");
        else if (!clicked || (name = ClassNameWithin(c, clicked)).isEmpty())
            *error = QStringLiteral("The clicked window has no window class.");
    }
    xcb_free_cursor(c, cursor);
    // These last requests have no reply to wait for, so they are sent out explicitly.
    display->Flush();
    return name;
}
