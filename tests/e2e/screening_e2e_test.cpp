// The built vellory on a real Maildir, a real dnsmasq and a settings file in the temporary
// XDG_CONFIG_HOME: the screening cases through --scan, the same fixtures through --check,
// and a delivery while --headless runs.

#include "e2esupport.h"

#include "support/process.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <csignal>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

// The text after the blank in a mark header, and also the tail of the [RBLResult] log line and of
// the "Mark: " line of --check, so one constant serves all three comparisons.
const QString kListedMark = QStringLiteral("203.0.113.7 bl.test: Listed for testing");
// The blank at the end belongs to the logged line: lines are compared whole, so trimming it here
// would fail every clean case.
const QString kReceivedClean = QStringLiteral("[Received] 203.0.113.8 198.51.100.21 ");
const QString kCheckingClean = QStringLiteral("[Checking] 203.0.113.8 ");

// One row drives both parameterized tests, so --scan and --check are held to the same log lines,
// verdict and final mark.
struct Case {
    const char* name;
    const char* fixture;
    // A row that begins with a plain key, such as "Enabled=0", therefore sets it in [RBL]; a row
    // with its own section header leaves [RBL] as it was.
    const char* settings; // after [RBL] pointing at the test zone
    bool spam;
    // In file order, and never an empty list, since the --check test calls last() on it. An empty
    // string stands for a mark line without a value.
    QStringList marksAfter;
    QStringList logLines;
    const char* verdict;
};

// Gives exactly five lines; the Headless test counts on that when it cuts the log into slices.
QStringList CleanLines(const char* id, const char* subject)
{
    return {QStringLiteral("[MsgID] <%1@e2e.test>").arg(QLatin1String(id)),
            QStringLiteral("[Subject] ") + QString::fromUtf8(subject), kReceivedClean, kCheckingClean,
            QStringLiteral("[RBLResult] OK")};
}

// For messages that get no relay check, because the RBL check is off or there is no Received
// header: the log stops after [MsgID] and [Subject].
QStringList HeaderLinesOnly(const char* id, const char* subject)
{
    return CleanLines(id, subject).mid(0, 2);
}

const char kNiHao[] = "\xe4\xbd\xa0\xe5\xa5\xbd"; // the GB2312 fixture's subject, decoded

// The rows copy the QString constants above, so those must be initialised before the first call.
const std::vector<Case>& Cases()
{
    // The mark records the RBL result alone, so a message judged spam by its charset still expects
    // "OK", or an empty mark with the RBL check off. Blocked charsets are split at ";" without
    // trimming: "big5; gb2312;" holds " gb2312", which does not equal "gb2312".
    static const std::vector<Case> cases = {
        {"listed relay", "listed.eml", "", true, {kListedMark},
         {QStringLiteral("[MsgID] <listed@e2e.test>"), QStringLiteral("[Subject] Cheap offer"),
          QStringLiteral("[Received] 203.0.113.7 198.51.100.20 "), QStringLiteral("[Checking] 203.0.113.7 "),
          QStringLiteral("[RBLResult] ") + kListedMark},
         "Verdict: spam"},
        {"clean", "clean.eml", "", false, {QStringLiteral("OK")}, CleanLines("clean", "Meeting notes"),
         "Verdict: not spam"},
        {"GB2312 in capitals against a stored gb2312", "gb2312-caps.eml",
         "[LangBlocked]\nEnabled=1\nLangBlocked=big5;gb2312;\n", true, {QStringLiteral("OK")},
         CleanLines("gb2312-caps", kNiHao), "Verdict: spam"},
        {"a blank before gb2312 keeps it from matching", "gb2312.eml",
         "[LangBlocked]\nEnabled=1\nLangBlocked=big5; gb2312;\n", false, {QStringLiteral("OK")},
         CleanLines("gb2312", "Meeting notes"), "Verdict: not spam"},
        {"no charset never matches", "nocharset.eml", "[LangBlocked]\nEnabled=1\nLangBlocked=gb2312;us-ascii;\n",
         false, {QStringLiteral("OK")}, CleanLines("nocharset", "Meeting notes"), "Verdict: not spam"},
        {"RBL off: an empty mark, the language block judges", "gb2312-caps.eml",
         "Enabled=0\n[LangBlocked]\nEnabled=1\nLangBlocked=gb2312;\n", true, {QString()},
         HeaderLinesOnly("gb2312-caps", kNiHao), "Verdict: spam"},
        {"RBL off, not blocked", "listed.eml", "Enabled=0\n", false, {QString()},
         HeaderLinesOnly("listed", "Cheap offer"), "Verdict: not spam"},
        {"no Received header", "noreceived.eml", "", false, {QString()}, HeaderLinesOnly("noreceived", kNiHao),
         "Verdict: not spam"},
        {"no Received header, language block still applies", "noreceived.eml",
         "[LangBlocked]\nEnabled=1\nLangBlocked=GB2312;\n", true, {QString()}, HeaderLinesOnly("noreceived", kNiHao),
         "Verdict: spam"},
        {"already marked", "marked.eml", "", false, {QStringLiteral("OK")}, {}, "Verdict: already screened"},
        {"an empty mark is screened again", "emptymark.eml", "", false, {QString(), QStringLiteral("OK")},
         CleanLines("emptymark", "Meeting notes"), "Verdict: not spam"},
        {"notifications off: still logged, marked and moved", "listed.eml", "[MsgNotify]\nEnabled=0\n", true,
         {kListedMark},
         {QStringLiteral("[MsgID] <listed@e2e.test>"), QStringLiteral("[Subject] Cheap offer"),
          QStringLiteral("[Received] 203.0.113.7 198.51.100.20 "), QStringLiteral("[Checking] 203.0.113.7 "),
          QStringLiteral("[RBLResult] ") + kListedMark},
         "Verdict: spam"},
        // Stored values that are not numbers read as 0: the RBL check and the block are off.
        {"junk setting values read as 0", "clean.eml",
         "Enabled=yes please\n[LangBlocked]\nEnabled=on\nLangBlocked=utf-8;\n[MsgNotify]\nEnabled=\xff\xfe\n", false,
         {QString()}, HeaderLinesOnly("clean", "Meeting notes"), "Verdict: not spam"},
    };
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would print the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Screening : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The junk row holds bytes that are not valid UTF-8; they become replacement characters
        // here, which are still no number.
        m_dns = StartBlacklistWithSettings(QString::fromUtf8(GetParam().settings));
        // A fatal failure in SetUp keeps the test body from running without its DNS server.
        ASSERT_TRUE(m_dns);
        MakeMaildir(Inbox());
    }
    std::unique_ptr<vtest::Dnsmasq> m_dns;
};

// GoogleTest accepts only letters, digits and underscores here, and the results must stay unique:
// "RBL off, not blocked" becomes "RBL_off__not_blocked".
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    // The cast matters because std::isalnum is undefined for negative char values.
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(uchar(*p)) ? *p : '_';
    return name;
}

TEST_P(Screening, ScanMarksMovesAndLogs)
{
    const Case& c = GetParam();
    const QByteArray original = Fixture(QString::fromLatin1(c.fixture));
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.e2e"), original);

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
    // A scan that finds spam still exits with 0, unlike --check, which exits with 1 for it.
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    const bool marked = QLatin1String(c.verdict) == QLatin1String("Verdict: already screened");
    EXPECT_EQ(r.out, QStringLiteral("Screened 1 messages: %1 spam, %2 already marked, 0 failed.\n")
                         .arg(c.spam ? 1 : 0).arg(marked ? 1 : 0).toUtf8());

    // A marked message may be a new file with a suffix such as ".vq1", so it is searched for by
    // its base name in both folders.
    const QString inInbox = FindMessage(Inbox(), QStringLiteral("1766000000.M1P1.e2e"));
    const QString inSpam = FindMessage(SpamFolder(), QStringLiteral("1766000000.M1P1.e2e"));
    // Fails when the message is in neither folder as well as when it is in both, and stops before
    // an empty path is read.
    ASSERT_NE(inInbox.isEmpty(), inSpam.isEmpty()) << "exactly one copy of the message";
    EXPECT_EQ(!inSpam.isEmpty(), c.spam);
    EXPECT_TRUE((c.spam ? inSpam : inInbox).contains(QLatin1String("/new/")));
    const QByteArray now = vtest::ReadFile(c.spam ? inSpam : inInbox);
    EXPECT_EQ(Marks(now), c.marksAfter);
    // Marks are stripped from the original too, because some fixtures already carry one.
    EXPECT_EQ(WithoutMarks(now), WithoutMarks(original)) << "every other byte unchanged";
    // The comparison above cannot see a change to the mark line itself, so an already marked
    // message is compared whole.
    if (marked) {
        EXPECT_EQ(now, original);
    }
    EXPECT_EQ(LogLines(), c.logLines);
}

TEST_P(Screening, CheckPrintsTheSameVerdictAndChangesNothing)
{
    const Case& c = GetParam();
    const QString path = QStringLiteral("%1/message.eml").arg(Inbox() + QStringLiteral("/new"));
    ASSERT_TRUE(vtest::WriteFile(path, Fixture(QString::fromLatin1(c.fixture))));
    // Taken after the fixture is written, so that any difference later comes from the run.
    const auto before = Snapshot(vtest::TestRoot());

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--check"), path});
    EXPECT_EQ(r.exitCode, c.spam ? 1 : 0) << r.err.constData();
    // Output that ends in a line end splits into a last empty piece. An already marked message
    // logs nothing and gives just three pieces: verdict, mark and the empty one. They are taken
    // from the back, which leaves the log lines in out.
    QList<QByteArray> out = r.out.split('\n');
    ASSERT_GE(out.size(), 3);
    ASSERT_TRUE(out.takeLast().isEmpty()) << "the output ends with a line end";
    const QByteArray mark = out.takeLast();
    const QByteArray verdict = out.takeLast();
    EXPECT_EQ(verdict, QByteArray(c.verdict));
    // With several marks the last one counts: emptymark.eml has an empty mark followed by "OK",
    // and "Mark: OK" is expected.
    EXPECT_EQ(mark, "Mark: " + c.marksAfter.last().toUtf8());
    EXPECT_EQ(StripStamps(out.join('\n')), c.logLines) << "the lines screening would log, in order";

    EXPECT_EQ(Snapshot(vtest::TestRoot()), before) << "no file created, changed or touched";
    EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt")));
}

INSTANTIATE_TEST_SUITE_P(Cases, Screening, ::testing::ValuesIn(Cases()), CaseName);

TEST(Headless, ScreensAMessageDeliveredWhileItRunsWithinASecond)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    // Mail that arrived while the program was not running is screened at its start.
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.before"), Fixture(QStringLiteral("clean.eml")));
    Headless headless;
    ASSERT_TRUE(headless.Start());
    // Waiting here keeps start-up time out of the measurements below and puts this message's lines
    // first in the log.
    ASSERT_TRUE(WaitForMarks(QStringLiteral("1766000000.M1P1.before"), 1, 10000)) << headless.Stderr().constData();

    for (const char* fixture : {"listed.eml", "gb2312.eml"}) {
        const QString name = QStringLiteral("1766000001.M1P1.") + QLatin1String(fixture);
        QElapsedTimer t;
        t.start();
        Deliver(Inbox(), name, Fixture(QString::fromLatin1(fixture)));
        // The limit is longer than the second allowed below, so a slow screening is reported as
        // slow and not as missing. Waiting for each message before the next also keeps their log
        // lines from mixing.
        ASSERT_TRUE(WaitForMarks(name, 1, 5000));
        EXPECT_LT(t.elapsed(), 1000) << fixture;
    }
    EXPECT_FALSE(FindMessage(SpamFolder(), QStringLiteral("1766000001.M1P1.listed.eml")).isEmpty());
    // Its charset does not matter here, as no language block is configured.
    EXPECT_FALSE(FindMessage(Inbox(), QStringLiteral("1766000001.M1P1.gb2312.eml")).isEmpty());
    EXPECT_EQ(headless.Stop(), 0);

    const QStringList log = LogLines();
    // Three messages of five lines each: 0 to 4 for the clean one, 5 to 9 for the listed one, 10
    // to 14 for the last. The indexing below needs this size.
    ASSERT_EQ(log.size(), 15);
    EXPECT_EQ(log.mid(0, 5), CleanLines("clean", "Meeting notes"));
    EXPECT_EQ(log[5], QStringLiteral("[MsgID] <listed@e2e.test>"));
    EXPECT_EQ(log[9], QStringLiteral("[RBLResult] ") + kListedMark);
    EXPECT_EQ(log.mid(10), CleanLines("gb2312", "Meeting notes"));
}

TEST(Headless, IsTakenWhenNoDisplayCanBeOpened)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.before"), Fixture(QStringLiteral("clean.eml")));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes as well, since it could select a Qt platform that needs no display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    p.setProcessEnvironment(env);
    // Started without --headless, so that only the lack of a display can lead to that mode.
    p.start(vtest::VelloryBinary(), {QStringLiteral("-mini")});
    ASSERT_TRUE(p.waitForStarted(10000));
    // Not an ASSERT, so that the process is still told to stop after a failure.
    EXPECT_TRUE(WaitForMarks(QStringLiteral("1766000000.M1P1.before"), 1, 10000));
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000));
    // A process that SIGTERM itself ended would show as CrashExit, so this proves that the signal
    // was handled.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardError(), QByteArray("vellory: no display; running headless\n"));
}

} // namespace
