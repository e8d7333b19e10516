/*
 * Finds another program's windows over one xcb connection and changes their state through messages
 * to the root window or properties set before a map. The constructor fetches the root and the
 * atoms that the later calls rely on. FindMainWindow ranks what FindWindowsByClass gathers, and
 * IsManaged decides in both Show methods between asking the window manager and mapping the window
 * directly. Requests are only queued until a flush or a wait for a reply, so the Show methods and
 * Hide end in Flush. CloseAndWait takes events off the shared connection and drops those it does
 * not look for.
 */
#include "x11display.h"

#include <QDeadlineTimer>

#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {

// Replies of xcb are malloc'ed; this owns one.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Null may be owned too, as unique_ptr skips the deleter for it. Callers pass no error pointer to
// xcb, so a failed request shows only as a null reply.
template <typename T>
Reply<T> Own(T* reply)
{
    return Reply<T>(reply, &std::free);
}

// xcb_send_event always copies 32 bytes, whatever the event's own size.
union EventBuffer {
    // Spans the whole union, so the 32-byte copy stays inside the object even for an unmap event,
    // which is only 16 bytes long.
    char bytes[32];
    xcb_client_message_event_t message;
    xcb_unmap_notify_event_t unmap;
};

EventBuffer ClientMessage(xcb_window_t window, xcb_atom_t type, uint32_t data0, uint32_t data1 = 0)
{
    // Zeroes all 32 bytes, so the data words not set below go out as 0.
    EventBuffer event{};
    event.message.response_type = XCB_CLIENT_MESSAGE;
    event.message.format = 32;
    event.message.window = window;
    event.message.type = type;
    event.message.data.data32[0] = data0;
    event.message.data.data32[1] = data1;
    return event;
}

// The window manager is the client that selects SubstructureRedirect on the root; events for it
// are sent there with this pair of masks, as ICCCM asks.
constexpr uint32_t kToWindowManager =
    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;

} // namespace

bool WindowClassMatches(const QString& instanceName, const QString& className, const QString& wanted)
{
    // Without this test a window with an empty instance or class name would compare equal to an
    // empty `wanted`.
    if (wanted.isEmpty())
        return false;
    // Whole names are compared: "mail" matches "Mail" but not "Mailer".
    return instanceName.compare(wanted, Qt::CaseInsensitive) == 0
           || className.compare(wanted, Qt::CaseInsensitive) == 0;
}

std::unique_ptr<X11Display> X11Display::Open()
{
    // Set by xcb_connect to the screen that the display string names, e.g. 1 for ":0.1".
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    // xcb_connect hands back a connection object even when it fails, so the error is asked for
    // separately and the object still has to be disconnected.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<X11Display>(new X11Display(connection, screen));
}

X11Display::X11Display(xcb_connection_t* connection, int screen)
    : m_pConnection(connection), m_screen(screen)
{
    // Steps to the chosen screen. If the iterator runs out first, m_root stays 0 and
    // FindWindowsByClass finds nothing.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    if (it.rem)
        m_root = it.data->root;
    // The replies call takes over the cookie array and frees it. m_ewmh may be used for requests
    // only when m_ewmhReady is set.
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection, &m_ewmh);
    m_ewmhReady = xcb_ewmh_init_atoms_replies(&m_ewmh, cookies, nullptr) != 0;
    m_atomWmState = Atom("WM_STATE");
    m_atomWmChangeState = Atom("WM_CHANGE_STATE");
    m_atomWmProtocols = Atom("WM_PROTOCOLS");
    m_atomWmDeleteWindow = Atom("WM_DELETE_WINDOW");
}

X11Display::~X11Display()
{
    // Requests still on their way when the connection closes are not ordered with those of
    // other connections, and under load the server has been seen to take them seconds
    // later, after requests made since by other programs. A round trip makes sure the
    // server has taken (and the window manager been sent) everything asked here first.
    Sync();
    if (m_ewmhReady)
        xcb_ewmh_connection_wipe(&m_ewmh);
    // Frees the connection as well, so a pointer taken from Connection() must not outlive this
    // object.
    xcb_disconnect(m_pConnection);
}

xcb_atom_t X11Display::Atom(const char* name)
{
    // The 0 turns only_if_exists off: the server creates a name it does not know yet, so
    // XCB_ATOM_NONE comes back only when the request failed.
    auto reply = Own(xcb_intern_atom_reply(
        m_pConnection, xcb_intern_atom(m_pConnection, 0, std::strlen(name), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<xcb_window_t> X11Display::FindWindowsByClass(const QString& windowClass)
{
    std::vector<xcb_window_t> found;
    if (windowClass.isEmpty() || !m_root)
        return found;
    // Depth first; each level's WM_CLASS requests go out together.
    std::vector<xcb_window_t> stack{m_root};
    // The root is where the walk starts; its own class is not tested.
    while (!stack.empty()) {
        const xcb_window_t parent = stack.back();
        stack.pop_back();
        auto tree = Own(xcb_query_tree_reply(m_pConnection, xcb_query_tree(m_pConnection, parent),
                                             nullptr));
        // A window can be destroyed between being listed and being asked for its children; its
        // branch is then skipped.
        if (!tree)
            continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_property_cookie_t> cookies;
        cookies.reserve(count);
        // Sending all requests before reading the first reply makes 40 children cost about one
        // round trip instead of 40.
        for (int i = 0; i < count; ++i)
            cookies.push_back(xcb_icccm_get_wm_class(m_pConnection, children[i]));
        std::vector<xcb_window_t> level;
        for (int i = 0; i < count; ++i) {
            auto property = Own(xcb_get_property_reply(m_pConnection, cookies[i], nullptr));
            // The library's parser reads past the end of an empty WM_CLASS (some windows set
            // one), so such a window is passed over before it is parsed.
            if (!property || xcb_get_property_value_length(property.get()) == 0)
                continue;
            xcb_icccm_get_wm_class_reply_t cls;
            if (xcb_icccm_get_wm_class_from_reply(&cls, property.get())) {
                property.release(); // the parsed class holds it now, and the wipe frees it
                if (WindowClassMatches(QString::fromLocal8Bit(cls.instance_name),
                                       QString::fromLocal8Bit(cls.class_name), windowClass))
                    level.push_back(children[i]);
                // The names in cls point into the reply, so the wipe has to come after the
                // comparison.
                xcb_icccm_get_wm_class_reply_wipe(&cls);
            }
        }
        // Matches of this level come before the windows below it; the stack is popped from
        // the back, so the children go on in reverse to be walked bottom to top.
        found.insert(found.end(), level.begin(), level.end());
        // With children A, B and C the stack gets C, B, A, and A is popped first.
        for (int i = count - 1; i >= 0; --i)
            stack.push_back(children[i]);
    }
    return found;
}

xcb_window_t X11Display::FindMainWindow(const QString& windowClass)
{
    struct Candidate {
        xcb_window_t window;
        int kind;      // 0 shown, 1 iconified, 2 withdrawn
        int64_t area;
    };
    std::vector<Candidate> candidates;
    for (xcb_window_t window : FindWindowsByClass(windowClass)) {
        auto attributes = Own(xcb_get_window_attributes_reply(
            m_pConnection, xcb_get_window_attributes(m_pConnection, window), nullptr));
        auto geometry = Own(xcb_get_geometry_reply(
            m_pConnection, xcb_get_geometry(m_pConnection, window), nullptr));
        // A missing reply means the window went away since the walk.
        if (!attributes || !geometry || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT
            || attributes->override_redirect)
            continue;
        xcb_window_t owner = XCB_NONE;
        if (xcb_icccm_get_wm_transient_for_reply(
                m_pConnection, xcb_icccm_get_wm_transient_for(m_pConnection, window), &owner, nullptr)
            && owner != XCB_NONE)
            continue;
        // Viewable needs every ancestor mapped too. What is neither viewable nor iconic ranks
        // last, whatever its WM_STATE says.
        const int kind = attributes->map_state == XCB_MAP_STATE_VIEWABLE ? 0
                         : State(window) == WmState::Iconic            ? 1
                                                                       : 2;
        // Widened before multiplying: both sides are 16-bit, and 65535 * 65535 does not fit a
        // 32-bit int.
        candidates.push_back({window, kind, int64_t(geometry->width) * geometry->height});
    }
    // Kind decides before area: an iconified 800x600 window beats a withdrawn 1920x1080 one. On a
    // full tie min_element keeps the first, the earlier in walk order.
    const auto best = std::min_element(candidates.begin(), candidates.end(),
                                       [](const Candidate& a, const Candidate& b) {
                                           return a.kind != b.kind ? a.kind < b.kind : a.area > b.area;
                                       });
    return best == candidates.end() ? 0 : best->window;
}

bool X11Display::IsViewable(xcb_window_t window)
{
    auto attributes = Own(xcb_get_window_attributes_reply(
        m_pConnection, xcb_get_window_attributes(m_pConnection, window), nullptr));
    // False for a window that no longer exists, and for a mapped one inside an unmapped parent.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

X11Display::WmState X11Display::State(xcb_window_t window)
{
    // The length 2 counts 32-bit units: WM_STATE holds the state and an icon window, of which only
    // the first is read.
    auto reply = Own(xcb_get_property_reply(
        m_pConnection,
        xcb_get_property(m_pConnection, 0, window, m_atomWmState, m_atomWmState, 0, 2), nullptr));
    // A window without the property still gets a reply, with format 0 and no value, so the reply
    // alone proves nothing.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return WmState::None;
    const uint32_t state = *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    switch (state) {
    case 0: return WmState::Withdrawn;
    case 1: return WmState::Normal;
    case 3: return WmState::Iconic;
    default: return WmState::None;
    }
}

bool X11Display::CloseAndWait(xcb_window_t window, int timeoutMs)
{
    // The destruction is watched before the request goes out, so it cannot slip by.
    SelectInput(window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    // The reply also shows that the server has handled the SelectInput above. A window already
    // gone gives none and counts as destroyed.
    if (!Own(xcb_get_window_attributes_reply(
            m_pConnection, xcb_get_window_attributes(m_pConnection, window), nullptr)))
        return true;
    const EventBuffer event =
        ClientMessage(window, m_atomWmProtocols, m_atomWmDeleteWindow, XCB_CURRENT_TIME);
    // With an empty event mask the server delivers the event to the client that created the
    // window, not to the window manager.
    xcb_send_event(m_pConnection, 0, window, XCB_EVENT_MASK_NO_EVENT, event.bytes);
    // The loop below only reads, so without this the request could sit in the output buffer until
    // the timeout.
    xcb_flush(m_pConnection);

    const QDeadlineTimer deadline(timeoutMs);
    while (!xcb_connection_has_error(m_pConnection)) {
        // The queue is emptied before poll, because xcb may already have read events from the
        // socket, and poll would not see those.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(m_pConnection)) {
            auto next = Own(raw);
            // The top bit marks events sent by another client and is masked off before the type is
            // compared.
            if ((next->response_type & ~0x80) == XCB_DESTROY_NOTIFY
                && reinterpret_cast<xcb_destroy_notify_event_t*>(next.get())->window == window)
                return true;
        }
        // The deadline is fixed once, so unrelated events do not lengthen the wait: with 5000 ms
        // given and an event after 2000, at most 3000 remain.
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return false;
        pollfd fd{xcb_get_file_descriptor(m_pConnection), POLLIN, 0};
        // Only 0 means time ran out. A poll broken off by a signal returns -1 and goes round again
        // with the time left.
        if (::poll(&fd, 1, int(remaining)) == 0)
            return false;
    }
    // The connection broke, so the destruction was not seen.
    return false;
}

void X11Display::ShowMinimized(xcb_window_t window)
{
    if (IsManaged(window)) {
        SendToRoot(window, m_atomWmChangeState, XCB_ICCCM_WM_STATE_ICONIC);
    } else {
        // Withdrawn: the window manager takes the initial state at the map.
        SetInitialState(window, XCB_ICCCM_WM_STATE_ICONIC);
        // The server handles one connection's requests in order, so the hints are in place when
        // the window manager learns of the map.
        xcb_map_window(m_pConnection, window);
    }
    Flush();
}

bool X11Display::IsManaged(xcb_window_t window)
{
    bool managed = false;
    xcb_ewmh_get_windows_reply_t list;
    // Without EWMH atoms or a client list the answer is false, and both Show methods then treat
    // the window as withdrawn.
    if (m_ewmhReady
        && xcb_ewmh_get_client_list_reply(&m_ewmh, xcb_ewmh_get_client_list(&m_ewmh, m_screen),
                                          &list, nullptr)) {
        managed = std::find(list.windows, list.windows + list.windows_len, window)
                  != list.windows + list.windows_len;
        xcb_ewmh_get_windows_reply_wipe(&list);
    }
    return managed;
}

void X11Display::ShowMaximized(xcb_window_t window)
{
    // IsManaged returns true only when m_ewmhReady is set, so the EWMH requests here have their
    // atoms.
    if (IsManaged(window)) {
        // Asked back as a pager asks on the user's behalf: a window manager may refuse a
        // client's own map of an iconified window as focus stealing.
        xcb_ewmh_request_change_wm_state(&m_ewmh, m_screen, window, XCB_EWMH_WM_STATE_ADD,
                                         m_ewmh._NET_WM_STATE_MAXIMIZED_VERT,
                                         m_ewmh._NET_WM_STATE_MAXIMIZED_HORZ,
                                         XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        xcb_ewmh_request_change_active_window(&m_ewmh, m_screen, window,
                                              XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                              XCB_NONE);
    } else {
        // A withdrawn window carries its wanted state into the map itself; a request sent
        // after the map could reach the window manager before it has taken the window on.
        SetInitialState(window, XCB_ICCCM_WM_STATE_NORMAL);
        // Setting _NET_WM_STATE replaces the whole list, so the present atoms are read and merged
        // first: HIDDEN, ABOVE becomes ABOVE, MAXIMIZED_VERT, MAXIMIZED_HORZ. Without the property
        // the list starts empty.
        if (m_ewmhReady) {
            std::vector<xcb_atom_t> atoms;
            xcb_ewmh_get_atoms_reply_t state;
            if (xcb_ewmh_get_wm_state_reply(&m_ewmh, xcb_ewmh_get_wm_state(&m_ewmh, window), &state,
                                            nullptr)) {
                atoms.assign(state.atoms, state.atoms + state.atoms_len);
                xcb_ewmh_get_atoms_reply_wipe(&state);
            }
            // HIDDEN stands for a minimised window and would contradict the normal state asked for
            // here.
            std::erase(atoms, m_ewmh._NET_WM_STATE_HIDDEN);
            for (xcb_atom_t wanted :
                 {m_ewmh._NET_WM_STATE_MAXIMIZED_VERT, m_ewmh._NET_WM_STATE_MAXIMIZED_HORZ})
                if (std::find(atoms.begin(), atoms.end(), wanted) == atoms.end())
                    atoms.push_back(wanted);
            xcb_ewmh_set_wm_state(&m_ewmh, window, atoms.size(), atoms.data());
        }
        xcb_map_window(m_pConnection, window);
    }
    Flush();
}

void X11Display::Hide(xcb_window_t window)
{
    // Unmapping a window that is already unmapped, as an iconified one usually is, raises no
    // event, so the one below is sent in any case.
    xcb_unmap_window(m_pConnection, window);
    EventBuffer event{};
    event.unmap.response_type = XCB_UNMAP_NOTIFY;
    event.unmap.event = m_root;
    event.unmap.window = window;
    xcb_send_event(m_pConnection, 0, m_root, kToWindowManager, event.bytes);
    Flush();
}

void X11Display::SelectInput(xcb_window_t window, uint32_t eventMask)
{
    // Replaces this connection's whole mask on the window, so events selected earlier and not
    // named again stop coming. Other clients' masks are untouched.
    xcb_change_window_attributes(m_pConnection, window, XCB_CW_EVENT_MASK, &eventMask);
}

void X11Display::Flush() { xcb_flush(m_pConnection); }

void X11Display::Sync()
{
    // The focus itself is of no interest: a request with a reply forces the round trip. On a
    // broken connection the reply is null, which free accepts.
    std::free(xcb_get_input_focus_reply(m_pConnection, xcb_get_input_focus(m_pConnection), nullptr));
}

void X11Display::SetInitialState(xcb_window_t window, int32_t state)
{
    // Zeroed first, so a window without WM_HINTS gets hints holding just the state. Otherwise the
    // present ones, such as its icon, are read and written back unchanged.
    xcb_icccm_wm_hints_t hints{};
    xcb_icccm_get_wm_hints_reply(m_pConnection, xcb_icccm_get_wm_hints(m_pConnection, window), &hints,
                                 nullptr);
    if (state == XCB_ICCCM_WM_STATE_ICONIC)
        xcb_icccm_wm_hints_set_iconic(&hints);
    else
        xcb_icccm_wm_hints_set_normal(&hints);
    xcb_icccm_set_wm_hints(m_pConnection, window, &hints);
}

void X11Display::SendToRoot(xcb_window_t window, xcb_atom_t type, uint32_t data)
{
    // The event names the window to act on, while its destination is the root. Nothing is flushed
    // here; the caller does that.
    const EventBuffer event = ClientMessage(window, type, data);
    xcb_send_event(m_pConnection, 0, m_root, kToWindowManager, event.bytes);
}
