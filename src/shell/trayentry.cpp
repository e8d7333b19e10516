// The tray module's entry point: whether there is a display to open, then the tray program.

#include "shell/traymodule.h"
#include "shell/trayprogram.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

// The value of Qt's own "-name value" (or "-name=value") argument, if given.
QByteArray QtArgument(int argc, char** argv, const char* name)
{
    const size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0 && i + 1 < argc)
            return argv[i + 1];
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=')
            return argv[i] + n + 1;
    }
    return {};
}

bool WaylandAvailable()
{
    const QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty())
        return false;
    const QByteArray path = name.startsWith('/') ? name : qgetenv("XDG_RUNTIME_DIR") + '/' + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool X11Available(const QByteArray& display)
{
    if (display.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    xcb_connection_t* c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

// Whether the tray program could open its display, asked before any QApplication exists
// (which would abort without one).
bool DisplayAvailable(int argc, char** argv)
{
    QByteArray platform = QtArgument(argc, argv, "-platform");
    if (platform.isEmpty())
        platform = qgetenv("QT_QPA_PLATFORM");
    // Platforms that need no display server (offscreen, minimal, vnc...) are the caller's choice.
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
        return true;
    const QByteArray display = QtArgument(argc, argv, "-display");
    if (!platform.startsWith("xcb") && display.isEmpty() && WaylandAvailable())
        return true;
    return !platform.startsWith("wayland") && X11Available(display);
}

// The tray program's command line is the whole of its own arguments (Qt's "-platform" and
// "-display" with their values left out), and "-uninstall" counts only standing alone.
bool AsksToUninstall(int argc, char** argv)
{
    QByteArrayList own;
    for (int i = 1; i < argc; ++i) {
        if ((std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "-display") == 0) && i + 1 < argc) {
            ++i;
            continue;
        }
        own << argv[i];
    }
    return own.join(' ').compare("-uninstall", Qt::CaseInsensitive) == 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int VelloryTrayMain(int argc, char** argv, HeadlessFunction headless)
{
    if (!DisplayAvailable(argc, argv)) {
        // "-uninstall" only talks to the running instance over its local socket: it needs no
        // display, and must never start a watcher of its own.
        if (AsksToUninstall(argc, argv)) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return RunTrayProgram(argc, argv);
        }
        std::fputs("vellory: no display; running headless\n", stderr);
        return headless(argc, argv);
    }
    return RunTrayProgram(argc, argv);
}
