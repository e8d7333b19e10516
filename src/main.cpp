// Chooses the mode of the one executable from its command line.

#include "imap/imapcheckmode.h"
#include "imap/imapscanmode.h"
#include "imap/imapsettings.h"
#include "imap/imapwatch.h"
#include "imap/testconnectionmode.h"
#include "screening/checkmode.h"
#include "screening/commandline.h"
#include "screening/headlessmode.h"
#include "screening/scanmode.h"
#include "settings/settings.h"
#include "shell/trayprogram.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <vector>

namespace {

// The IMAP account's watching where the settings choose it, for RunHeadless.
int (*HeadlessImapWatch())()
{
    return ReadStoreBackend() == StoreBackend::Imap ? &WatchImapAccount : nullptr;
}

// Every option has a line of its own below the synopsis; the manual page lists the same ones.
const char kUsage[] =
    "Usage: vellory [--config FILE] [-mini | -uninstall]\n"
    "       vellory [--config FILE] --headless\n"
    "       vellory [--config FILE] --scan [--all]\n"
    "       vellory [--config FILE] --check FILE | UID\n"
    "       vellory [--config FILE] --test-connection\n"
    "       vellory --help | --version\n"
    "\n"
    "Screens incoming mail in a Maildir: looks the relays of every new message up in\n"
    "DNS blacklists, checks its character set against the blocked languages, marks\n"
    "it with an X-Quenmark-Spam header and moves spam into the Spam folder.\n"
    "\n"
    "  (no option)   run in the system tray and announce good mail with a popup\n"
    "  -mini         the same, starting with the window hidden\n"
    "  -uninstall    close the running instance\n"
    "  --headless    watch and screen with no window, until SIGTERM or SIGINT\n"
    "  --scan        screen the new mail of the watched folders once\n"
    "  --all         with --scan: the mail in cur/ as well\n"
    "  --check FILE  show what screening FILE would log and decide; change nothing\n"
    "                with [Store] Backend=imap: a UID (or FOLDER:UID) instead of FILE\n"
    "  --config FILE use the settings file FILE instead of the default one\n"
    "  --test-connection  log in to the [IMAP] account and list its folders\n"
    "  --help        show this help\n"
    "  --version     show the version\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/vellory/vellory.ini (~/.config/vellory/vellory.ini),\n"
    "or the FILE of --config.\n"
    "Log: log.txt in the current directory. The menu entry, the autostart entry and\n"
    "the systemd user unit start Vellory in $XDG_STATE_HOME/vellory\n"
    "(~/.local/state/vellory), so its log is there. See vellory(1).\n";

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

// Why the settings file of --config cannot be used; empty when it can. It must exist: a
// mistyped name would otherwise screen with every default, the user's own Maildir included.
QByteArray ConfigFileProblem(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (::access(QFile::encodeName(path).constData(), R_OK) != 0)
        return std::strerror(errno);
    return {};
}

// argv without "--config FILE", which the modes (the tray program's own arguments among them)
// do not know.
std::vector<char*> WithoutConfigOption(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--config") == 0 && i + 1 < argc)
            ++i;
        else
            rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);
    return rest;
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine cl = ParseCommandLine(args);
    std::vector<char*> modeArgv;
    if (!cl.config.isNull() && cl.mode != CommandLine::Mode::Usage && cl.mode != CommandLine::Mode::Help
        && cl.mode != CommandLine::Mode::Version) {
        if (const QByteArray problem = ConfigFileProblem(cl.config); !problem.isEmpty()) {
            std::fprintf(stderr, "vellory: %s: %s\n", cl.config.toLocal8Bit().constData(), problem.constData());
            return 2;
        }
        UseSettingsFile(cl.config);
        modeArgv = WithoutConfigOption(argc, argv);
        argc = int(modeArgv.size()) - 1;
        argv = modeArgv.data();
    }
    switch (cl.mode) {
    case CommandLine::Mode::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case CommandLine::Mode::Version:
        std::puts("Vellory " VELLORY_VERSION);
        return 0;
    case CommandLine::Mode::Usage:
        std::fprintf(stderr, "vellory: %s\nTry 'vellory --help'.\n", cl.problem.toLocal8Bit().constData());
        return 2;
    case CommandLine::Mode::Headless:
        return RunHeadless(argc, argv, HeadlessImapWatch());
    case CommandLine::Mode::Scan:
        if (ReadStoreBackend() == StoreBackend::Imap)
            return RunImapScan(argc, argv);
        return RunScan(argc, argv, cl.all);
    case CommandLine::Mode::Check:
        if (ReadStoreBackend() == StoreBackend::Imap)
            return RunImapCheck(argc, argv, cl.file);
        return RunCheck(argc, argv, cl.file);
    case CommandLine::Mode::TestConnection:
        return RunTestConnection(argc, argv);
    case CommandLine::Mode::Tray:
        break;
    }
    if (!DisplayAvailable(argc, argv)) {
        // "-uninstall" only talks to the running instance over its local socket: it needs no
        // display, and must never start a watcher of its own.
        if (AsksToUninstall(argc, argv)) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return RunTrayProgram(argc, argv);
        }
        std::fputs("vellory: no display; running headless\n", stderr);
        return RunHeadless(argc, argv, HeadlessImapWatch());
    }
    return RunTrayProgram(argc, argv);
}
