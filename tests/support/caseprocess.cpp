/*
 * Starts the test binary again for each selected case and sums up the exits in one result. A first
 * child lists the cases, then one child at a time runs a single case. Every child carries
 * kChildMark in its environment, which makes CasesRunInChildren false there, so it runs its case
 * itself and starts no further processes.
 */
#include "caseprocess.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <random>
#include <sys/prctl.h>

namespace vtest {
namespace {
// Constant-initialised, so a static initialiser in another file can set it before main and keep
// its value.
bool g_processPerCase = false;
const char kChildMark[] = "VELLORY_TEST_CASE_PROCESS";

// The full names of the cases the filter selects, in the binary's order: gtest lists them
// (it applies the filter itself), one "Suite." line and then "  Name" lines, either possibly
// followed by a "# GetParam() = ..." comment.
QStringList SelectedCases(const QString& self)
{
    QProcess list;
    QStringList args{QStringLiteral("--gtest_list_tests"),
                     QStringLiteral("--gtest_filter=") + QString::fromStdString(GTEST_FLAG_GET(filter))};
    if (GTEST_FLAG_GET(also_run_disabled_tests))
        args << QStringLiteral("--gtest_also_run_disabled_tests");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildMark), QStringLiteral("1"));
    list.setProcessEnvironment(env);
    list.start(self, args);
    // A failed or slow listing looks to the caller like a filter that matches nothing; both end
    // the run with 1.
    if (!list.waitForFinished(60000) || list.exitCode() != 0)
        return {};
    QStringList cases;
    QString suite;
    for (const QByteArray& raw : list.readAllStandardOutput().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // "Sums/Math." followed by "  Adds/0  # GetParam() = 3" gives "Sums/Math.Adds/0"; the
        // indentation is tested on the untrimmed line.
        const QString name = line.trimmed().section(QLatin1Char(' '), 0, 0);
        if (name.isEmpty())
            continue;
        if (!line.startsWith(QLatin1Char(' ')))
            suite = name;
        else
            cases << suite + name;
    }
    return cases;
}

bool RunCase(const QString& self, const QString& name)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildMark), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // A case ends with this process, however it ends (a timeout of CTest kills it).
    child.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QStringList args{QStringLiteral("--gtest_filter=") + name};
    // Without the flag a disabled case would be skipped, and its child would still exit with 0 and
    // count as passed.
    if (GTEST_FLAG_GET(also_run_disabled_tests))
        args << QStringLiteral("--gtest_also_run_disabled_tests");
    child.start(self, args);
    // Waits without a limit; a child that did not start or that crashed counts as failed.
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}
} // namespace

void RunEachCaseInAProcessOfItsOwn() { g_processPerCase = true; }

bool CasesRunInChildren()
{
    return g_processPerCase && qEnvironmentVariableIsEmpty(kChildMark) && !GTEST_FLAG_GET(list_tests);
}

int RunCasesInChildren()
{
    const QString self = QCoreApplication::applicationFilePath();
    QStringList cases = SelectedCases(self);
    if (cases.isEmpty()) {
        std::fprintf(stderr, "No test case to run (or the binary could not list them).\n");
        return 1;
    }
    const int repeat = GTEST_FLAG_GET(repeat);
    int seed = GTEST_FLAG_GET(random_seed);
    // The remainder is 0 to 99998, so the seed is 1 to 99999 and not 0, which stands for "choose
    // one".
    if (seed == 0)
        seed = int(std::time(nullptr) % 99999) + 1;
    QStringList failed;
    // A negative repeat goes on until the process is killed.
    for (int round = 0; repeat < 0 || round < repeat; ++round) {
        if (GTEST_FLAG_GET(shuffle)) {
            std::printf("Each case in a process of its own, shuffled with the seed %d.\n", seed + round);
            std::shuffle(cases.begin(), cases.end(), std::mt19937(unsigned(seed + round)));
        }
        // Children write straight to the same output, so text still buffered here would appear
        // after theirs.
        std::fflush(stdout);
        for (const QString& name : cases) {
            if (!RunCase(self, name))
                failed << name;
        }
    }
    // A case that fails in two rounds is counted and listed twice.
    std::printf("%lld case runs in processes of their own, %lld failed%s\n",
                qlonglong(cases.size()) * std::max(repeat, 1), qlonglong(failed.size()),
                failed.isEmpty() ? "." : ":");
    for (const QString& name : failed)
        std::printf("  %s\n", qPrintable(name));
    return failed.isEmpty() ? 0 : 1;
}

} // namespace vtest
