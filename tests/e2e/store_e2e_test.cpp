// The built vellory on a real Maildir under faults: messages written in place while it watches,
// kill -9 at random moments of a scan and of the watcher, a Spam folder it may not write, a
// message screened again and again, and files named like its copies.

#include "e2esupport.h"

#include "store/headerblock.h"
#include "store/mailfilename.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

const QString kListedMark = QStringLiteral("203.0.113.7 bl.test: Listed for testing");

// A message relayed by the listed relay (spam) or a clean one, with a body of `bodySize` bytes;
// spam is written in a character set that the language block can be told to block as well.
QByteArray Message(const QString& id, bool spam, qsizetype bodySize = 0)
{
    QByteArray body;
    body.reserve(bodySize + 64);
    for (int line = 0; body.size() < bodySize; ++line)
        body += "line " + QByteArray::number(line) + " of " + id.toUtf8() + ' ' + QByteArray(60, 'x') + '\n';
    return "Received: from relay.example.net (relay.example.net [" + QByteArray(spam ? "203.0.113.7" : "203.0.113.8")
        + "])\n\tby mx.example.org with ESMTP; Fri, 18 Dec 2026 09:04:37 +0000\n"
          "From: Sender <sender@example.com>\nSubject: " + id.toUtf8() + "\nMessage-ID: <" + id.toUtf8()
        + "@e2e.test>\nContent-Type: text/plain; charset=" + (spam ? "gb2312" : "us-ascii") + "\n\n" + body + "end\n";
}

// The files of the Inbox and of Spam, by message identity: "Spam/new/<name>", "/cur/<name>"...
QHash<QByteArray, QStringList> FilesByIdentity()
{
    QHash<QByteArray, QStringList> files;
    for (const QString& folder : {Inbox(), SpamFolder()}) {
        for (const char* sub : {"new", "cur"}) {
            const QDir dir(folder + QLatin1Char('/') + QLatin1String(sub));
            for (const QString& name : dir.entryList(QDir::Files))
                files[MessageIdentity(QFile::encodeName(name))] << dir.filePath(name);
        }
    }
    return files;
}

bool InSpam(const QString& path) { return path.startsWith(SpamFolder() + QLatin1Char('/')); }

struct Expected {
    QByteArray bytes;
    bool spam = false;
};

// What must hold whatever moment the program died at: every message is there, whole; spam is
// marked only in Spam and lies unmarked anywhere else; nothing that is not spam is in Spam.
// With `settled` (after a run that ended by itself) also: each message exactly once, marked,
// spam in Spam (with `spamMark`). Empty when all holds, else what failed.
std::string Violations(const QHash<QByteArray, Expected>& expected, bool settled, const QString& spamMark = kListedMark)
{
    const QHash<QByteArray, QStringList> files = FilesByIdentity();
    std::string out;
    const auto fail = [&out](const QByteArray& id, const std::string& what) {
        out += id.toStdString() + ": " + what + "\n";
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QStringList places = files.value(it.key());
        if (places.isEmpty())
            fail(it.key(), "lost");
        if (settled && places.size() != 1)
            fail(it.key(), "not exactly once: " + places.join(QLatin1Char(' ')).toStdString());
        for (const QString& path : places) {
            const QByteArray now = vtest::ReadFile(path);
            const QStringList marks = Marks(now);
            if (WithoutMarks(now) != it->bytes || marks.size() > 1)
                fail(it.key(), "damaged: " + path.toStdString());
            if (it->spam && !InSpam(path) && !marks.isEmpty())
                fail(it.key(), "spam marked outside Spam: " + path.toStdString());
            if (it->spam && InSpam(path) && marks != QStringList{spamMark})
                fail(it.key(), "spam in Spam without its mark: " + path.toStdString());
            if (!it->spam && InSpam(path))
                fail(it.key(), "good mail in Spam: " + path.toStdString());
            if (settled && marks.isEmpty())
                fail(it.key(), "not screened: " + path.toStdString());
            if (settled && it->spam && !InSpam(path))
                fail(it.key(), "spam outside Spam: " + path.toStdString());
        }
    }
    return out;
}

// Polls until `done` holds; false on timeout.
template <typename Done>
bool WaitFor(Done done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Writes `bytes` right into new/ under `name` in 64 KB pieces, each synced, with a pause after
// each: a slow writer that creates the file in place.
void WriteInPlace(const QString& name, const QByteArray& bytes)
{
    const QByteArray path = QFile::encodeName(Inbox() + QStringLiteral("/new/") + name);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    constexpr qsizetype kPiece = 64 * 1024;
    for (qsizetype at = 0; at < bytes.size(); at += kPiece) {
        const qsizetype n = std::min(kPiece, bytes.size() - at);
        ASSERT_EQ(::write(fd, bytes.constData() + at, size_t(n)), ssize_t(n));
        ASSERT_EQ(::fsync(fd), 0);
        QThread::msleep(5);
    }
    ASSERT_EQ(::close(fd), 0);
}

// Several writers create 6 MB messages in place in new/ while the watcher runs: each is screened
// only once its writer is done, and every copy is the whole message plus its mark.
TEST(Store, MessagesWrittenInPlaceAreNeverCutShort)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    MakeMaildir(Inbox());
    Headless headless;
    ASSERT_TRUE(headless.Start());
    // Watching once the catch-up has screened what was there.
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.ready"), Message(QStringLiteral("ready"), false));
    ASSERT_TRUE(WaitForMarks(QStringLiteral("1766000000.M1P1.ready"), 1, 10000)) << headless.Stderr().constData();

    constexpr int kWriters = 4;
    QHash<QByteArray, Expected> expected;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        const QString name = QStringLiteral("1766000001.M%1P1.inplace").arg(i);
        const QByteArray bytes = Message(name, i % 2 == 1, 6 * 1024 * 1024);
        expected.insert(QFile::encodeName(name), {bytes, i % 2 == 1});
        writers.emplace_back([name, bytes] { WriteInPlace(name, bytes); });
    }
    for (std::thread& w : writers)
        w.join();
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_TRUE(WaitForMarks(QString::fromUtf8(it.key()), 1, 30000)) << it.key().constData();
    EXPECT_EQ(Violations(expected, true), "");
    EXPECT_EQ(headless.Stop(), 0);
}

// The log's lines that tell failures, to show with a failed expectation.
std::string FailureLines()
{
    std::string out;
    for (const QString& line : LogLines()) {
        if (!line.startsWith(QLatin1String("[MsgID]")) && !line.startsWith(QLatin1String("[Subject]"))
            && !line.startsWith(QLatin1String("[Received]")) && !line.startsWith(QLatin1String("[Checking]"))
            && !line.startsWith(QLatin1String("[RBLResult]")))
            out += line.toStdString() + "\n";
    }
    return out;
}

// The seed of a run of random kills: VELLORY_KILL_SEED when set, else a fresh one; printed so
// that a failing run can be repeated.
unsigned KillSeed()
{
    const QByteArray set = qgetenv("VELLORY_KILL_SEED");
    const unsigned seed = set.isEmpty() ? std::random_device{}() : unsigned(set.toULong());
    std::cout << "kill seed " << seed << " (set VELLORY_KILL_SEED to repeat)" << std::endl;
    ::testing::Test::RecordProperty("kill seed", std::to_string(seed));
    return seed;
}

struct KillMode {
    const char* name;
    const char* argument;
    int longestDelayMs; // before the kill: within the time a run takes
};

void PrintTo(const KillMode& m, std::ostream* os) { *os << m.name; }

class KilledAtRandom : public ::testing::TestWithParam<KillMode> {};

// A run killed with SIGKILL at random moments, trial after trial, each trial with new mail
// delivered before it: after every kill and after one more run to its end, no message is lost,
// duplicated or damaged, spam is marked only in Spam, and in the end every spam is marked in Spam.
TEST_P(KilledAtRandom, LeavesEveryMessageOnceWholeAndSpamMarkedOnlyInSpam)
{
    // Judged by the language block, not by DNS: every run finds the same verdicts, whatever the
    // machine's load does to answers. With the RBL check off the marks are empty.
    WriteSettings(nullptr, QStringLiteral("[RBL]\nEnabled=0\n[LangBlocked]\nEnabled=1\nLangBlocked=gb2312;\n"));
    MakeMaildir(Inbox());
    MakeMaildir(SpamFolder());
    const unsigned seed = KillSeed();
    SCOPED_TRACE("kill seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delayMs(0, GetParam().longestDelayMs);
    std::uniform_int_distribution<int> bodySize(0, 400 * 1024);

    QHash<QByteArray, Expected> expected;
    int kills = 0;
    constexpr int kTrials = 30;
    for (int trial = 0; trial < kTrials; ++trial) {
        for (int i = 0; i < 6; ++i) {
            const QString name = QStringLiteral("1766%1.M%2P1.kill").arg(trial, 6, 10, QLatin1Char('0')).arg(i);
            const bool spam = i % 3 == 0;
            const QByteArray bytes = Message(name, spam, bodySize(rng));
            Deliver(Inbox(), name, bytes);
            expected.insert(QFile::encodeName(name), {bytes, spam});
        }
        const int killed = vtest::RunVelloryKilledAfter({QString::fromLatin1(GetParam().argument)}, delayMs(rng));
        ASSERT_GE(killed, 0);
        kills += killed;
        ASSERT_EQ(Violations(expected, false, QString()), "") << "after trial " << trial << "\n" << FailureLines();
    }
    EXPECT_GE(kills, kTrials / 2);

    // One run to its end: whatever the kills left half done is finished.
    if (QLatin1String(GetParam().argument) == QLatin1String("--scan")) {
        const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")}, 120000);
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData() << FailureLines();
    } else {
        Headless headless;
        ASSERT_TRUE(headless.Start());
        // Up and watching (its stop signals handled) once it screens a delivery.
        const QByteArray ready = Message(QStringLiteral("ready"), false);
        Deliver(Inbox(), QStringLiteral("1767000000.M1P1.ready"), ready);
        expected.insert("1767000000.M1P1.ready", {ready, false});
        EXPECT_TRUE(WaitFor([&] { return Violations(expected, true, QString()).empty(); }, 60000)) << FailureLines();
        EXPECT_EQ(headless.Stop(), 0) << headless.Stderr().constData();
    }
    EXPECT_EQ(Violations(expected, true, QString()), "");
    // What a kill left in tmp/ is only ever a copy the program named (left to the 36-hour rule).
    for (const QString& folder : {Inbox(), SpamFolder()})
        for (const QString& name : QDir(folder + QStringLiteral("/tmp")).entryList(QDir::Files))
            EXPECT_TRUE(IsOwnFileName(QFile::encodeName(name))) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledAtRandom,
                         ::testing::Values(KillMode{"Scan", "--scan", 400}, KillMode{"Watcher", "--headless", 800}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hands the Maildir, the runtime directory and the working directory to the unprivileged user.
void GiveAllToUnprivilegedUser()
{
    for (const QString& dir : {Inbox(), qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::currentPath()})
        ASSERT_EQ(vtest::RunProcess(QStringLiteral("chown"), {QStringLiteral("-R"), vtest::UnprivilegedUser(), dir}).exitCode, 0);
}

// Spam that cannot be put into Spam stays unmarked where it was, the failure is logged and
// counted; once Spam can be written, the next scan puts it there, marked. Run as a user the
// permissions hold for.
TEST(Store, SpamThatCannotReachSpamStaysUnmarkedAndGetsThereOnTheNextPass)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    MakeMaildir(SpamFolder());
    const QByteArray spam = Message(QStringLiteral("offer"), true);
    const QByteArray ham = Message(QStringLiteral("notes"), false);
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.spam"), spam);
    Deliver(Inbox(), QStringLiteral("1766000000.M2P1.ham"), ham);
    GiveAllToUnprivilegedUser();
    const QString spamNew = SpamFolder() + QStringLiteral("/new");
    ASSERT_TRUE(QFile::setPermissions(spamNew, QFile::ReadOwner | QFile::ExeOwner));

    vtest::ProcessResult r = vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_EQ(r.out, QByteArray("Screened 2 messages: 0 spam, 0 already marked, 1 failed.\n"));
    EXPECT_EQ(vtest::ReadFile(Inbox() + QStringLiteral("/new/1766000000.M1P1.spam")), spam);
    EXPECT_TRUE(QDir(SpamFolder() + QStringLiteral("/tmp")).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(LogLines().contains(QStringLiteral("[Store] ") + spamNew
                                    + QStringLiteral("/1766000000.M1P1.spam.vq1: Permission denied")))
        << LogLines().join(QLatin1Char('\n')).toStdString();

    ASSERT_TRUE(QFile::setPermissions(spamNew, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    r = vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out, QByteArray("Screened 2 messages: 1 spam, 1 already marked, 0 failed.\n"));
    QHash<QByteArray, Expected> expected{{"1766000000.M1P1.spam", {spam, true}}, {"1766000000.M2P1.ham", {ham, false}}};
    EXPECT_EQ(Violations(expected, true), "");
}

// A message that gains an empty mark (no Received field, or no bytes at all) is screened by
// every scan while the check is on, and finds the same mark again each time: it is written once,
// and keeps its name.
TEST(Store, AMessageScreenedAgainWithTheSameMarkIsNotRewritten)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    const std::pair<const char*, QByteArray> cases[] = {
        {"no Received field", Fixture(QStringLiteral("noreceived.eml"))},
        {"an empty file", QByteArray()},
    };
    for (const auto& [what, original] : cases) {
        SCOPED_TRACE(what);
        const QString newDir = Inbox() + QStringLiteral("/new/");
        for (const QString& leftover : QDir(newDir).entryList(QDir::Files))
            QFile::remove(newDir + leftover);
        Deliver(Inbox(), QStringLiteral("1766000000.M1P1.again"), original);
        QString after;
        struct stat first {};
        for (int scan = 0; scan < 3; ++scan) {
            SCOPED_TRACE(scan);
            const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
            EXPECT_EQ(r.exitCode, 0) << r.err.constData();
            EXPECT_EQ(r.out, QByteArray("Screened 1 messages: 0 spam, 0 already marked, 0 failed.\n"));
            const QStringList files = QDir(newDir).entryList(QDir::Files);
            ASSERT_EQ(files.size(), 1);
            const QString path = newDir + files[0];
            EXPECT_EQ(Marks(vtest::ReadFile(path)), QStringList{QString()}) << "one mark line";
            EXPECT_EQ(WithoutMarks(vtest::ReadFile(path)), original);
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
            if (scan == 0) {
                after = files[0];
                first = st;
                EXPECT_EQ(after, QStringLiteral("1766000000.M1P1.again.vq1"));
            } else {
                EXPECT_EQ(files[0], after) << "the same name";
                EXPECT_EQ(st.st_ino, first.st_ino) << "the same file, not rewritten";
            }
        }
    }
}

// Files named like this program's copies that are none: a message of another program whose
// name ends in ".vq<digits>" is screened like any other, and such a file beside a message does
// not stand for it.
TEST(Store, FilesNamedLikeCopiesAreToldFromCopiesByContent)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    const QByteArray unmarked = Message(QStringLiteral("unmarked"), false);
    const QByteArray other = "X-Quenmark-Spam: OK\n" + Message(QStringLiteral("other"), false);
    const QByteArray lone = Message(QStringLiteral("lone"), false);
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.host"), unmarked);
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.host.vq1"), other);
    Deliver(Inbox(), QStringLiteral("1766000001.M1P1.vq7"), lone);

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out, QByteArray("Screened 3 messages: 0 spam, 1 already marked, 0 failed.\n"));
    const QString dir = Inbox() + QStringLiteral("/new/");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files),
              (QStringList{QStringLiteral("1766000000.M1P1.host.vq1"), QStringLiteral("1766000000.M1P1.host.vq2"),
                           QStringLiteral("1766000001.M1P1.vq8")}));
    EXPECT_EQ(vtest::ReadFile(dir + QStringLiteral("1766000000.M1P1.host.vq1")), other);
    EXPECT_EQ(vtest::ReadFile(dir + QStringLiteral("1766000000.M1P1.host.vq2")),
              InsertHeaderLines(unmarked, {"X-Quenmark-Spam: OK"}));
    EXPECT_EQ(Marks(vtest::ReadFile(dir + QStringLiteral("1766000001.M1P1.vq8"))), QStringList{QStringLiteral("OK")});

    // The watcher too: one delivered under such a name is screened.
    Headless headless;
    ASSERT_TRUE(headless.Start());
    Deliver(Inbox(), QStringLiteral("1766000002.M1P1.vq3"), Message(QStringLiteral("delivered"), false));
    EXPECT_TRUE(WaitForMarks(QStringLiteral("1766000002.M1P1.vq"), 1, 10000));
    EXPECT_EQ(headless.Stop(), 0);
}

} // namespace

namespace {

// A sub-folder it may not list is a failure (exit 1, named on stderr and in the log), never an
// empty folder; the rest is screened. Run as a user the permissions hold for.
TEST(Store, AFolderThatCannotBeListedFailsTheScan)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.new"), Message(QStringLiteral("new"), false));
    Deliver(Inbox(), QStringLiteral("1766000001.M1P1.cur:2,S"), Message(QStringLiteral("cur"), false),
            QStringLiteral("cur"));
    GiveAllToUnprivilegedUser();
    const QString cur = Inbox() + QStringLiteral("/cur");
    ASSERT_TRUE(QFile::setPermissions(cur, QFile::WriteOwner | QFile::ExeOwner));

    const vtest::ProcessResult r =
        vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {QStringLiteral("--scan"), QStringLiteral("--all")});
    QFile::setPermissions(cur, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QFile::encodeName(cur) + ": Permission denied")) << r.err.constData();
    EXPECT_TRUE(LogLines().contains(QStringLiteral("Cannot list a folder: ") + cur + QStringLiteral(": Permission denied")));
    EXPECT_EQ(r.out, QByteArray("Screened 1 messages: 0 spam, 0 already marked, 0 failed.\n"));
    EXPECT_EQ(vtest::ReadFile(cur + QStringLiteral("/1766000001.M1P1.cur:2,S")), Message(QStringLiteral("cur"), false));
}

} // namespace

namespace {

// Where no lease can be had (the watcher runs as a user who does not own the file being written
// into its new/), a message written in place is screened once it lies still, and whole.
TEST(Store, WithoutALeaseAMessageWrittenInPlaceWaitsUntilItLiesStill)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    MakeMaildir(Inbox());
    MakeMaildir(SpamFolder());
    GiveAllToUnprivilegedUser();
    QProcess watcher;
    watcher.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=") + vtest::UnprivilegedUser(),
                                              QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                                              QStringLiteral("--"), vtest::VelloryBinary(), QStringLiteral("--headless")});
    ASSERT_TRUE(watcher.waitForStarted(10000));
    QHash<QByteArray, Expected> expected;
    const QByteArray ready = Message(QStringLiteral("ready"), false);
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.ready"), ready);
    expected.insert("1766000000.M1P1.ready", {ready, false});
    EXPECT_TRUE(WaitForMarks(QStringLiteral("1766000000.M1P1.ready"), 1, 20000));

    const QByteArray slow = Message(QStringLiteral("slow"), true, 2 * 1024 * 1024);
    WriteInPlace(QStringLiteral("1766000001.M1P1.slow"), slow);
    expected.insert("1766000001.M1P1.slow", {slow, true});
    EXPECT_TRUE(WaitForMarks(QStringLiteral("1766000001.M1P1.slow"), 1, 20000));
    EXPECT_EQ(Violations(expected, true), "");
    ::kill(pid_t(watcher.processId()), SIGTERM);
    EXPECT_TRUE(watcher.waitForFinished(10000));
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(watcher.exitCode(), 0);
}

} // namespace
