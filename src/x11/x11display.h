#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>


// Does the WM_CLASS of a window (its instance and class names) name `wanted`? Letter case is
// ignored, either name may match; an empty `wanted` names no window.
bool WindowClassMatches(const QString& instanceName, const QString& className, const QString& wanted);

// One connection to the X server named by $DISPLAY, for acting on another program's top-level
// window the way a pager would: through the window manager's ICCCM and EWMH requests. Window
// ids are those of the client windows (the ones carrying WM_CLASS), not of the frames.
class X11Display {
public:
    // ICCCM WM_STATE values.
    enum class WmState { None = -1, Withdrawn = 0, Normal = 1, Iconic = 3 };

    // Null when there is no X display to talk to.
    static std::unique_ptr<X11Display> Open();
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    xcb_connection_t* Connection() const { return m_pConnection; }
    xcb_window_t Root() const { return m_root; }
    xcb_atom_t WmStateAtom() const { return m_atomWmState; }
    xcb_ewmh_connection_t& Ewmh() { return m_ewmh; }

    // Every window of the tree below the root whose WM_CLASS matches, in walk order (depth
    // first, children bottom to top). Hidden windows are found too: a withdrawn window is in
    // no client list, but it stays in the tree.
    std::vector<xcb_window_t> FindWindowsByClass(const QString& windowClass);
    // The client's main window among them: a shown window before an iconified one before a
    // withdrawn one, the largest first within each kind; transient windows (dialogs) and
    // windows no user can see (input-only, override-redirect) are never taken. 0 when none.
    xcb_window_t FindMainWindow(const QString& windowClass);

    bool IsViewable(xcb_window_t window);
    // Whether the window manager has the window in its client list (hidden ones drop out).
    bool IsManaged(xcb_window_t window);
    WmState State(xcb_window_t window);

    // WM_DELETE_WINDOW, then waits until the window is destroyed or `timeoutMs` has passed.
    // Returns whether it was destroyed.
    bool CloseAndWait(xcb_window_t window, int timeoutMs);
    // Iconic through the window manager (WM_CHANGE_STATE); a withdrawn window is mapped iconic.
    void ShowMinimized(xcb_window_t window);
    // Mapped (de-iconified) and maximised.
    void ShowMaximized(xcb_window_t window);
    // Withdrawn: unmapped, with the synthetic UnmapNotify that tells the window manager to let
    // go of an iconified window too.
    void Hide(xcb_window_t window);

    void SelectInput(xcb_window_t window, uint32_t eventMask);
    void Flush();
    // Flushes and waits until the server has handled every request sent so far.
    void Sync();

private:
    explicit X11Display(xcb_connection_t* connection, int screen);

    void SetInitialState(xcb_window_t window, int32_t state);
    void SendToRoot(xcb_window_t window, xcb_atom_t type, uint32_t data);
    xcb_atom_t Atom(const char* name);

    xcb_connection_t* m_pConnection;
    int m_screen;
    xcb_window_t m_root = 0;
    xcb_ewmh_connection_t m_ewmh{};
    bool m_ewmhReady = false;
    xcb_atom_t m_atomWmState = XCB_ATOM_NONE;
    xcb_atom_t m_atomWmChangeState = XCB_ATOM_NONE;
    xcb_atom_t m_atomWmProtocols = XCB_ATOM_NONE;
    xcb_atom_t m_atomWmDeleteWindow = XCB_ATOM_NONE;
};
