#include "commandline.h"

namespace {
using Mode = CommandLine::Mode;

CommandLine Only(Mode mode)
{
    CommandLine c;
    c.mode = mode;
    return c;
}
} // namespace

CommandLine ParseCommandLine(const QStringList& args)
{
    CommandLine result;
    bool haveMode = false;
    bool all = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // --help and --version answer at once, wherever they stand.
        if (a == QLatin1String("--help"))
            return Only(Mode::Help);
        if (a == QLatin1String("--version"))
            return Only(Mode::Version);
        if (!a.startsWith(QLatin1String("--")))
            continue;
        Mode mode;
        if (a == QLatin1String("--headless"))
            mode = Mode::Headless;
        else if (a == QLatin1String("--scan"))
            mode = Mode::Scan;
        else if (a == QLatin1String("--check"))
            mode = Mode::Check;
        else if (a == QLatin1String("--test-connection"))
            mode = Mode::TestConnection;
        else if (a == QLatin1String("--all")) {
            if (all)
                return Only(Mode::Usage);
            all = true;
            continue;
        } else
            return Only(Mode::Usage);
        if (haveMode)
            return Only(Mode::Usage);
        haveMode = true;
        result.mode = mode;
        if (mode == Mode::Check) {
            // The next argument is the file, whatever it looks like.
            if (i + 1 >= args.size())
                return Only(Mode::Usage);
            result.file = args[++i];
        }
    }
    if (all && result.mode != Mode::Scan)
        return Only(Mode::Usage);
    result.all = all;
    // The double-dash modes take no other argument: a stray "-mini" or word is a mistake.
    if (result.mode != Mode::Tray) {
        const qsizetype expected = 1 + (result.mode == Mode::Check ? 1 : 0) + (all ? 1 : 0);
        if (args.size() != expected)
            return Only(Mode::Usage);
    }
    return result;
}
