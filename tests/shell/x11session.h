#pragma once

#include <QProcess>
#include <QString>

#include <functional>

namespace vtest {

// A private X server (Xvfb) with a real window manager (openbox) for this test process.
// While it runs, DISPLAY names it (for this process and the programs it starts) and the
// Wayland variables are cleared; the destructor stops both and every client with them.
class X11Session {
public:
    X11Session();
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    // Starts the server and the window manager and waits until the manager runs.
    bool Start();

private:
    QProcess m_server;
    QProcess m_windowManager;
};

// Runs the Qt event loop until `condition` holds or `timeoutMs` has passed; returns the
// condition's last value.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

} // namespace vtest
