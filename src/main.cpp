// Chooses the mode of the one executable from its command line.

#include <QByteArray>

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: vellory [-mini | -uninstall]\n"
    "       vellory --headless\n"
    "       vellory --scan [--all]\n"
    "       vellory --check FILE\n"
    "       vellory --help | --version\n"
    "\n"
    "Screens incoming mail in a Maildir: looks the relays of every new message up in DNS\n"
    "blacklists, checks its character set against the blocked languages, marks it with an\n"
    "X-Quenmark-Spam header and moves spam into the Spam folder.\n"
    "\n"
    "  (no option)   run in the system tray and announce good mail with a popup\n"
    "  -mini         the same, starting with the window hidden\n"
    "  -uninstall    close the running instance\n"
    "  --headless    watch and screen with no window, until SIGTERM or SIGINT\n"
    "  --scan        screen the new mail of the watched folders once (--all: and cur/)\n"
    "  --check FILE  show what screening FILE would log and decide; change nothing\n"
    "  --help        show this help\n"
    "  --version     show the version\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/vellory/vellory.ini. Log: log.txt in the current directory.\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("Vellory " VELLORY_VERSION);
            return 0;
        }
        if (std::strncmp(argv[i], "--", 2) == 0) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    std::fputs("vellory: the tray program is not built yet\n", stderr);
    return 1;
}
