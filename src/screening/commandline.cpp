/*
 * Sorts the arguments into one mode and its values in two passes over the list. The first pass
 * picks out the double-dash options and stops at the first mistake; the second, run for every mode
 * but Tray, refuses the plain words and single-dash arguments that the first stepped over. A
 * mistake comes back as an ordinary result, with mode Usage and the reason in `problem`.
 */
#include "commandline.h"

namespace {
using Mode = CommandLine::Mode;

CommandLine Only(Mode mode)
{
    CommandLine c;
    c.mode = mode;
    return c;
}

CommandLine Wrong(const QString& problem)
{
    CommandLine c = Only(Mode::Usage);
    c.problem = problem;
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
        // Whether such an argument is allowed depends on the mode, which may only come later in
        // the list.
        if (!a.startsWith(QLatin1String("--")))
            continue;
        if (a == QLatin1String("--config")) {
            // A null string means "not given yet"; this works because an empty FILE is refused
            // just below.
            if (!result.config.isNull())
                return Wrong(QStringLiteral("option '--config' given twice"));
            if (i + 1 >= args.size() || args[i + 1].isEmpty())
                return Wrong(QStringLiteral("option '--config' needs a FILE"));
            result.config = args[++i];
            continue;
        }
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
                return Wrong(QStringLiteral("option '--all' given twice"));
            all = true;
            continue;
        } else
            return Wrong(QStringLiteral("unrecognized option '%1'").arg(a));
        // The same mode twice ends here too, as in "--scan --scan".
        if (haveMode)
            return Wrong(QStringLiteral("option '%1' goes with no other mode").arg(a));
        haveMode = true;
        result.mode = mode;
        if (mode == Mode::Check) {
            // The next argument is the file, whatever it looks like.
            if (i + 1 >= args.size())
                return Wrong(QStringLiteral("option '--check' needs a FILE"));
            // Stepping over the value keeps it from being read as an option: "--check --help"
            // names a file called "--help".
            result.file = args[++i];
        }
    }
    // Tested after the loop, so "--all --scan" works as well as "--scan --all".
    if (all && result.mode != Mode::Scan)
        return Wrong(QStringLiteral("option '--all' goes with '--scan' only"));
    result.all = all;
    // The double-dash modes take no other argument: a stray "-mini" or word is a mistake.
    if (result.mode != Mode::Tray) {
        for (qsizetype i = 0; i < args.size(); ++i) {
            // The first pass has made sure that a value follows, so it is skipped unseen.
            if (args[i] == QLatin1String("--check") || args[i] == QLatin1String("--config"))
                ++i;
            else if (!args[i].startsWith(QLatin1String("--")))
                return Wrong(QStringLiteral("unexpected argument '%1'").arg(args[i]));
        }
    }
    return result;
}
