// Chooses the mode of the one executable from its command line.

#include "base/privatelibrary.h"
#include "imap/imapmodule.h"
#include "screening/checkmode.h"
#include "screening/commandline.h"
#include "screening/headlessmode.h"
#include "screening/scanmode.h"
#include "settings/settings.h"
#include "settings/storebackend.h"
#include "shell/traymodule.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// The entry point `name` of the program's module `file` (beside the executable, else installed),
// which stays loaded until the process ends; null, with the reason on stderr, when either is
// missing.
void* ModuleEntry(const char* file, const char* name, int flags)
{
    const QString path = PrivateLibraryPath(ExecutableDirectory(), QLatin1String(file));
    void* module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | flags);
    void* entry = module ? ::dlsym(module, name) : nullptr;
    if (!entry)
        std::fprintf(stderr, "vellory: %s\n", ::dlerror());
    return entry;
}

// The IMAP store's modes, from their module (global: the tray module takes the IMAP store from
// it); null when it cannot be loaded.
const ImapModes* LoadImapModes()
{
    static const ImapModes* const modes = [] {
        const auto entry =
            reinterpret_cast<ImapModesFunction>(ModuleEntry(kImapModuleFile, kImapModesExport, RTLD_GLOBAL));
        return entry ? entry() : nullptr;
    }();
    return modes;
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

// For the modes that watch, which run for days: each pool thread that allocates would get a
// heap of its own, and the folder table's entries, made on those threads, would be spread over
// them and kept resident as they fragment (RSS grew about 200 B per arriving message, against
// the table's 73; with two heaps it stays flat at the same speed). --scan keeps glibc's default,
// where fewer heaps cost it time.
void FewHeapsForWatching() { ::mallopt(M_ARENA_MAX, 2); }

// The headless mode, with the IMAP account's watching where the settings choose it.
int RunHeadlessMode(int argc, char** argv)
{
    if (ReadStoreBackend() != StoreBackend::Imap)
        return RunHeadless(argc, argv, nullptr);
    const ImapModes* imap = LoadImapModes();
    return imap ? RunHeadless(argc, argv, imap->watch) : 1;
}

// The tray program, from the module that holds it and the desktop's libraries.
int RunTrayModule(int argc, char** argv)
{
    if (!LoadImapModes())
        return 1;
    const auto trayMain = reinterpret_cast<TrayMainFunction>(ModuleEntry(kTrayModuleFile, kTrayMainExport, RTLD_LOCAL));
    return trayMain ? trayMain(argc, argv, &RunHeadlessMode) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // glibc raises its mmap threshold to the size of each large block freed (up to 32 MB), so
    // that after a folder's listing and id table have grown once, blocks of that size come from
    // the heap and stay resident after they are freed. At its initial 128 KiB, fixed, a large
    // block is always mapped of its own and returned when freed: a scan of 200,000 messages
    // peaks about 6 MB lower.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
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
        FewHeapsForWatching();
        return RunHeadlessMode(argc, argv);
    case CommandLine::Mode::Scan:
        if (ReadStoreBackend() == StoreBackend::Imap) {
            const ImapModes* imap = LoadImapModes();
            return imap ? imap->scan(argc, argv) : 1;
        }
        return RunScan(argc, argv, cl.all);
    case CommandLine::Mode::Check:
        if (ReadStoreBackend() == StoreBackend::Imap) {
            const ImapModes* imap = LoadImapModes();
            return imap ? imap->check(argc, argv, cl.file) : 1;
        }
        return RunCheck(argc, argv, cl.file);
    case CommandLine::Mode::TestConnection: {
        const ImapModes* imap = LoadImapModes();
        return imap ? imap->testConnection(argc, argv) : 1;
    }
    case CommandLine::Mode::Tray:
        break;
    }
    FewHeapsForWatching();
    return RunTrayModule(argc, argv);
}
