// `vellory --scan` and `--headless` on an IMAP account: a real Dovecot holds the mail, a real dnsmasq serves the
// blacklist zone.

#include "imap/imapscreener.h"
#include "imap/imapsession.h"
#include "imap/imapstate.h"
#include "imap/passwordsource.h"
#include "rbl/rblsettings.h"
#include "screeningserver.h"
#include "settings/settingskeys.h"
#include "support/dnsmasq.h"
#include "support/process.h"
#include "support/rawdns.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <csignal>
#include <functional>
#include <random>
#include <string>

#include <acl/libacl.h>
#include <pwd.h>
#include <sys/acl.h>

#include <sys/socket.h>

namespace {

QByteArray ReadLog()
{
    QFile f(QStringLiteral("log.txt"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ImapScan : public ScreeningServer {
protected:
    // Runs --scan, which must succeed and print `summary`.
    void Scan(const char* summary)
    {
        const vtest::ProcessResult r = vtest::RunVellory({S("--scan")});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_EQ(r.out, QByteArray(summary) + "\n") << r.err.constData() << ReadLog().constData();
        ExpectNoPassword(r);
    }
};

} // namespace

TEST_F(ImapScan, ListedMailLandsInJunkWithItsFlagsCleanMailStaysUnreadAndKeyworded)
{
    ASSERT_TRUE(server->Deliver(S("alice"), Message("clean", kClean)));
    ASSERT_TRUE(server->Deliver(S("alice"), Message("listed", kListed), S("F")));

    Scan("Screened 2 messages: 1 spam, 0 already marked, 0 failed.");

    const QList<ImapMessageHeader> inbox = Messages(S("INBOX"));
    ASSERT_EQ(inbox.size(), 1);
    const ImapMessageHeader* clean = Find(inbox, "clean");
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->flags.contains(S(kScreenedKeyword))) << clean->flags.join(S(" ")).toStdString();
    EXPECT_FALSE(clean->flags.contains(S("\\Seen")));
    EXPECT_FALSE(clean->flags.contains(S(kJunkKeyword)));

    const QList<ImapMessageHeader> junk = Messages(S("Junk"));
    ASSERT_EQ(junk.size(), 1);
    const ImapMessageHeader* listed = Find(junk, "listed");
    ASSERT_TRUE(listed);
    for (const char* flag : {"\\Flagged", kScreenedKeyword, kJunkKeyword})
        EXPECT_TRUE(listed->flags.contains(S(flag))) << flag << ": " << listed->flags.join(S(" ")).toStdString();
    EXPECT_FALSE(listed->flags.contains(S("\\Seen")));

    // The log holds the same lines as for a Maildir message.
    const QByteArray log = ReadLog();
    for (const char* line : {"[MsgID] <clean@imap.test>", "[Subject] Message clean", "[MsgID] <listed@imap.test>",
                             "[Checking] 203.0.113.7"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.constData();
}

TEST_F(ImapScan, NothingIsScreenedTwiceAcrossRestartsWithOrWithoutKeywords)
{
    for (const bool keywords : {true, false}) {
        SCOPED_TRACE(keywords ? "keywords" : "the state file alone");
        StartServer(good);
        Set(Settings::kKeywords, keywords ? S("1") : S("0"));
        const QByteArray first = keywords ? "first-k" : "first-s";
        const QByteArray second = keywords ? "second-k" : "second-s";
        ASSERT_TRUE(server->Deliver(S("alice"), Message(first, kClean)));
        Scan("Screened 1 messages: 0 spam, 0 already marked, 0 failed.");
        Scan("Screened 0 messages: 0 spam, 0 already marked, 0 failed.");
        ASSERT_TRUE(server->Deliver(S("alice"), Message(second, kClean)));
        Scan("Screened 1 messages: 0 spam, 0 already marked, 0 failed.");

        const QByteArray log = ReadLog();
        EXPECT_EQ(log.count("[MsgID] <" + first + "@imap.test>"), 1) << log.constData();
        EXPECT_EQ(log.count("[MsgID] <" + second + "@imap.test>"), 1) << log.constData();
        for (const ImapMessageHeader& m : Messages(S("INBOX"))) {
            EXPECT_EQ(m.flags.contains(S(kScreenedKeyword)), keywords) << m.flags.join(S(" ")).toStdString();
            EXPECT_FALSE(m.flags.contains(S("\\Seen")));
        }
    }
}

TEST_F(ImapScan, ARenumberedFolderIsScreenedAgainWithoutJudgingTwiceWhatCarriesTheKeyword)
{
    ASSERT_TRUE(server->Deliver(S("alice"), Message("before", kClean)));
    Scan("Screened 1 messages: 0 spam, 0 already marked, 0 failed.");

    ImapFolderState inbox;
    Messages(S("INBOX"), &inbox);
    ASSERT_TRUE(server->Doveadm({S("mailbox"), S("update"), S("--uid-validity"), QString::number(inbox.uidValidity + 7),
                                 S("-u"), S("alice"), S("INBOX")}));
    ASSERT_TRUE(server->Deliver(S("alice"), Message("after", kListed)));

    Scan("Screened 2 messages: 1 spam, 1 already marked, 0 failed.");
    const QByteArray log = ReadLog();
    EXPECT_EQ(log.count("[MsgID] <before@imap.test>"), 1) << log.constData();
    EXPECT_TRUE(log.contains("INBOX was renumbered")) << log.constData();
    ASSERT_TRUE(Find(Messages(S("Junk")), "after"));

    // The renumbered folder's state holds what it found: nothing is looked at again.
    Scan("Screened 0 messages: 0 spam, 0 already marked, 0 failed.");
}

TEST_F(ImapScan, AMessageWhoseZonesGaveNoAnswerIsLeftForALaterPass)
{
    // A loopback port nothing listens on: every question is refused at once.
    SetIn(Settings::kRBL, Settings::kDnsServers, S("127.0.0.1:%1").arg(vtest::FreeLoopbackPort(SOCK_DGRAM)));
    ASSERT_TRUE(server->Deliver(S("alice"), Message("waits", kClean)));
    const vtest::ProcessResult waiting = vtest::RunVellory({S("--scan")}, 60000);
    EXPECT_EQ(waiting.exitCode, 1) << waiting.err.constData();
    EXPECT_EQ(waiting.out, "Screened 1 messages: 0 spam, 0 already marked, 0 failed.\n"
                           "1 messages wait for DNS and will be screened again.\n");
    for (const ImapMessageHeader& m : Messages(S("INBOX")))
        EXPECT_FALSE(m.flags.contains(S(kScreenedKeyword)));
    EXPECT_TRUE(ReadLog().contains("[Retry] INBOX UID 1: no answer from bl.test; screened again by a later pass"))
        << ReadLog().constData();

    // With answers again, the same message is screened: the pass resumes at it.
    SetIn(Settings::kRBL, Settings::kDnsServers, dns.ServerSetting());
    ASSERT_TRUE(server->Deliver(S("alice"), Message("next", kClean)));
    Scan("Screened 2 messages: 0 spam, 0 already marked, 0 failed.");
    EXPECT_EQ(ReadLog().count("[MsgID] <waits@imap.test>"), 1);
}

TEST_F(ImapScan, SpamWhoseMoveFailedIsMovedByTheNextPass)
{
    // A spam folder the server refuses to create (Dovecot takes no name that begins with "~"):
    // the message is judged, its move fails.
    Set(Settings::kSpamFolder, S("~Spam"));
    ASSERT_TRUE(server->Deliver(S("alice"), Message("stuck", kListed)));
    const vtest::ProcessResult failed = vtest::RunVellory({S("--scan")});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.out, "Screened 1 messages: 0 spam, 0 already marked, 1 failed.\n");
    EXPECT_TRUE(failed.err.contains("vellory: INBOX UID 1: ")) << failed.err.constData();
    ASSERT_TRUE(Find(Messages(S("INBOX")), "stuck"));

    // While the move keeps failing, new mail is screened all the same.
    ASSERT_TRUE(server->Deliver(S("alice"), Message("meanwhile", kClean)));
    const vtest::ProcessResult again = vtest::RunVellory({S("--scan")});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "Screened 2 messages: 0 spam, 0 already marked, 1 failed.\n") << again.out.constData();
    EXPECT_TRUE(Keyworded(Find(Messages(S("INBOX")), "meanwhile")));

    // With a usable spam folder the next pass moves it, without judging it again.
    Set(Settings::kSpamFolder, QString());
    Scan("Screened 0 messages: 0 spam, 0 already marked, 0 failed.");
    EXPECT_FALSE(Find(Messages(S("INBOX")), "stuck"));
    EXPECT_TRUE(Find(Messages(S("Junk")), "stuck"));
    EXPECT_EQ(ReadLog().count("[MsgID] <stuck@imap.test>"), 1);
}

namespace {

// Whether the log holds each message's lines whole, one message after the other in the order of
// `ids`: its "[MsgID] " line, and its one "[RBLResult] " line before the next message's.
::testing::AssertionResult LoggedWholeInOrder(const QByteArray& log, const QList<QByteArray>& ids)
{
    qsizetype at = -1;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const qsizetype found = log.indexOf("[MsgID] <" + ids[i] + "@imap.test>");
        if (found <= at)
            return ::testing::AssertionFailure() << ids[i].constData() << " is not after the one before it\n" << log.constData();
        const qsizetype next = i + 1 < ids.size() ? log.indexOf("[MsgID] <" + ids[i + 1] + "@imap.test>") : log.size();
        if (next > found && log.mid(found, next - found).count("[RBLResult] ") != 1)
            return ::testing::AssertionFailure() << ids[i].constData() << "'s lines are not together\n" << log.constData();
        at = found;
    }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(ImapScan, SpamAndCleanScreenedTogetherAreLoggedWholeInUidOrderAndEachFailedMoveIsTheMessagesOwn)
{
    Set(Settings::kSpamFolder, S("~Spam")); // refused by the server: every move fails
    const QList<QByteArray> ids{"spam-1", "clean-2", "spam-3", "clean-4"};
    for (const QByteArray& id : ids)
        ASSERT_TRUE(server->Deliver(S("alice"), Message(id, id.startsWith("spam") ? kListed : kClean)));

    const vtest::ProcessResult failed = vtest::RunVellory({S("--scan")});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.out, "Screened 4 messages: 0 spam, 0 already marked, 2 failed.\n") << failed.err.constData();
    for (const char* uid : {"vellory: INBOX UID 1: ", "vellory: INBOX UID 3: "})
        EXPECT_TRUE(failed.err.contains(uid)) << uid << "\n" << failed.err.constData();
    for (const char* uid : {"UID 2: ", "UID 4: "})
        EXPECT_FALSE(failed.err.contains(uid)) << uid << "\n" << failed.err.constData();
    EXPECT_TRUE(LoggedWholeInOrder(ReadLog(), ids));
    // Keyworded all four, the spam with its own keyword too, before any move was tried.
    const QList<ImapMessageHeader> inbox = Messages(S("INBOX"));
    for (const QByteArray& id : ids) {
        const ImapMessageHeader* m = Find(inbox, id);
        ASSERT_TRUE(m) << id.constData();
        EXPECT_TRUE(Keyworded(m)) << id.constData();
        EXPECT_EQ(m->flags.contains(S(kJunkKeyword)), id.startsWith("spam")) << id.constData();
    }

    // Both moves were kept pending: the next pass makes them, judging nothing again.
    Set(Settings::kSpamFolder, QString());
    Scan("Screened 0 messages: 0 spam, 0 already marked, 0 failed.");
    const QList<ImapMessageHeader> junk = Messages(S("Junk"));
    EXPECT_TRUE(Find(junk, "spam-1") && Find(junk, "spam-3"));
    EXPECT_EQ(Messages(S("INBOX")).size(), 2);
    EXPECT_EQ(ReadLog().count("[MsgID] <spam-1@imap.test>"), 1);
}

TEST_F(ImapScan, MoreMessagesThanOneBatchAreEachScreenedOnceAndAllTheSpamIsMoved)
{
    QList<QByteArray> ids;
    int listed = 0;
    for (int i = 0; i < int(kImapBatch) + 40; ++i) {
        const bool spam = i % 7 == 3;
        listed += spam;
        ids << QByteArray(spam ? "spam-" : "clean-") + QByteArray::number(i);
        ASSERT_TRUE(server->Deliver(S("alice"), Message(ids.last(), spam ? kListed : kClean)));
    }
    Scan(QStringLiteral("Screened %1 messages: %2 spam, 0 already marked, 0 failed.")
             .arg(ids.size())
             .arg(listed)
             .toUtf8()
             .constData());
    EXPECT_TRUE(LoggedWholeInOrder(ReadLog(), ids));
    const QList<ImapMessageHeader> inbox = Messages(S("INBOX"));
    EXPECT_EQ(inbox.size(), ids.size() - listed);
    for (const ImapMessageHeader& m : inbox)
        EXPECT_TRUE(Keyworded(&m));
    EXPECT_EQ(Messages(S("Junk")).size(), listed);
    Scan("Screened 0 messages: 0 spam, 0 already marked, 0 failed.");
}

// A scan killed at random moments, trial after trial with new mail before each: no message is
// lost or doubled, only spam reaches Junk, none is logged twice; after one more scan to its
// end every clean message is keyworded in INBOX and every spam is in Junk, or, killed between
// its keywords and the state's save, in INBOX with its keywords (taken as screened, left there:
// its user may have put it back).
TEST_F(ImapScan, AScanKilledAtRandomLosesNothingAndMovesOnlySpam)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("kill seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delayMs(0, 600);
    QList<QByteArray> ids;
    const auto check = [&](bool settled) {
        const QList<ImapMessageHeader> inbox = Messages(S("INBOX"));
        const QList<ImapMessageHeader> junk = Messages(S("Junk"));
        ASSERT_EQ(inbox.size() + junk.size(), ids.size());
        const QByteArray log = ReadLog();
        for (const QByteArray& id : ids) {
            SCOPED_TRACE(id.constData());
            const bool spam = id.startsWith("spam");
            const ImapMessageHeader* kept = Find(inbox, id);
            ASSERT_NE(bool(kept), bool(Find(junk, id)));
            EXPECT_TRUE(spam || kept);
            EXPECT_LE(log.count("[MsgID] <" + id + "@imap.test>"), 1);
            if (settled && kept) {
                EXPECT_TRUE(Keyworded(kept));
                EXPECT_EQ(kept->flags.contains(S(kJunkKeyword)), spam);
            }
        }
    };
    int kills = 0;
    for (int trial = 0; trial < 15; ++trial) {
        for (int i = 0; i < 6; ++i) {
            ids << QByteArray(i % 3 == 0 ? "spam-" : "clean-") + QByteArray::number(trial * 6 + i);
            ASSERT_TRUE(server->Deliver(S("alice"), Message(ids.last(), i % 3 == 0 ? kListed : kClean)));
        }
        const int killed = vtest::RunVelloryKilledAfter({S("--scan")}, delayMs(rng));
        ASSERT_GE(killed, 0);
        kills += killed;
        check(false);
    }
    EXPECT_GE(kills, 5);
    const vtest::ProcessResult r = vtest::RunVellory({S("--scan")});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    check(true);
}

namespace {

// Whether `holds` becomes true within `timeoutMs`, asked every 200 ms.
bool WaitFor(const std::function<bool()>& holds, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    do {
        if (holds())
            return true;
        QThread::msleep(200);
    } while (t.elapsed() < timeoutMs);
    return holds();
}

} // namespace

TEST_F(ImapScan, HeadlessScreensWhatArrivesWhileIdleAndWhileTheServerWasDown)
{
    ASSERT_TRUE(server->Deliver(S("alice"), Message("early", kClean)));
    QProcess headless;
    headless.start(vtest::VelloryBinary(), {S("--headless")});
    ASSERT_TRUE(headless.waitForStarted(10000));

    // The catch-up, then a listed message delivered while the program idles on INBOX.
    ASSERT_TRUE(WaitFor([&] { return Keyworded(Find(Messages(S("INBOX")), "early")); }, 20000)) << ReadLog().constData();
    // One process screens the account at a time.
    const vtest::ProcessResult second = vtest::RunVellory({S("--scan")});
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_TRUE(second.err.contains(": in use by process ")) << second.err.constData();
    ASSERT_TRUE(server->Deliver(S("alice"), Message("while-idle", kListed), S("S")));
    ASSERT_TRUE(WaitFor([&] { return Find(Messages(S("Junk")), "while-idle") != nullptr; }, 20000))
        << ReadLog().constData();
    const ImapMessageHeader* moved = Find(Messages(S("Junk")), "while-idle");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->flags.contains(S("\\Seen")));
    EXPECT_TRUE(moved->flags.contains(S(kJunkKeyword)));

    // The server stops under the program, mail arrives meanwhile, the server comes back.
    server->Stop();
    ASSERT_TRUE(server->Deliver(S("alice"), Message("while-down", kListed)));
    ASSERT_TRUE(server->Deliver(S("alice"), Message("while-down-clean", kClean)));
    QThread::msleep(1500); // long enough for the program to find the server gone
    ASSERT_TRUE(server->Start());
    EXPECT_TRUE(WaitFor(
        [&] {
            return Find(Messages(S("Junk")), "while-down") && Keyworded(Find(Messages(S("INBOX")), "while-down-clean"));
        },
        30000))
        << ReadLog().constData();

    ::kill(pid_t(headless.processId()), SIGTERM);
    ASSERT_TRUE(headless.waitForFinished(15000));
    EXPECT_EQ(headless.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(headless.exitCode(), 0) << headless.readAllStandardError().constData();

    const QByteArray log = ReadLog();
    EXPECT_TRUE(log.contains("; connecting again in ")) << log.constData();
    for (const char* id : {"early", "while-idle", "while-down", "while-down-clean"})
        EXPECT_EQ(log.count(QByteArray("[MsgID] <") + id + "@imap.test>"), 1) << id << "\n" << log.constData();
}

namespace {

// The log lines of a --check without their time stamps, which differ between two runs.
QByteArray WithoutTimeStamps(const QByteArray& output)
{
    return QString::fromUtf8(output)
        .remove(QRegularExpression(S(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"), QRegularExpression::MultilineOption))
        .toUtf8();
}

} // namespace

TEST_F(ImapScan, CheckOfAUidPrintsWhatTheCheckOfTheMessageAsAFilePrintsAndChangesNothing)
{
    const QByteArray clean = Message("clean", kClean);
    const QByteArray listed = Message("listed", kListed);
    ASSERT_TRUE(server->Deliver(S("alice"), clean));  // UID 1
    ASSERT_TRUE(server->Deliver(S("alice"), listed)); // UID 2

    // The same settings with the Maildir as the store: --check FILE judges the file.
    const QString maildirSettings = vtest::TestRoot() + S("/maildir.ini");
    ASSERT_TRUE(vtest::WriteFile(maildirSettings, vtest::ReadFile(SettingsPath()).replace("Backend=imap", "Backend=maildir")));
    struct Case {
        const char* target;
        const QByteArray& message;
        int status;
        const char* verdict;
    };
    for (const Case& c : {Case{"1", clean, 0, "Verdict: not spam\n"}, Case{"INBOX:2", listed, 1, "Verdict: spam\n"}}) {
        SCOPED_TRACE(c.target);
        const QString file = vtest::TestRoot() + S("/message.eml");
        ASSERT_TRUE(vtest::WriteFile(file, c.message));
        const vtest::ProcessResult asFile = vtest::RunVellory({S("--config"), maildirSettings, S("--check"), file});
        const vtest::ProcessResult onServer = vtest::RunVellory({S("--check"), S(c.target)});
        EXPECT_EQ(asFile.exitCode, c.status) << asFile.err.constData();
        EXPECT_EQ(onServer.exitCode, c.status) << onServer.err.constData();
        EXPECT_TRUE(onServer.out.contains(c.verdict)) << onServer.out.constData();
        EXPECT_TRUE(onServer.out.contains("\nMark: ")) << onServer.out.constData();
        EXPECT_EQ(WithoutTimeStamps(onServer.out), WithoutTimeStamps(asFile.out));
        ExpectNoPassword(onServer);
    }
    // Nothing changed: no flag, no keyword, no state file, no log.
    for (const ImapMessageHeader& m : Messages(S("INBOX")))
        EXPECT_TRUE(m.flags.isEmpty()) << m.flags.join(S(" ")).toStdString();
    const QString statePath = ImapState::PathFor(ReadImapSettings().settings);
    EXPECT_FALSE(QFile::exists(statePath));
    EXPECT_FALSE(QFile::exists(S("log.txt")));

    // Screened with the state file alone, the mark comes from there.
    Set(Settings::kKeywords, S("0"));
    Scan("Screened 2 messages: 1 spam, 0 already marked, 0 failed.");
    QString error;
    const std::optional<ImapState> state = ImapState::Load(statePath, &error);
    ASSERT_TRUE(state) << error.toStdString();
    const std::optional<QString> mark = state->Mark(S("INBOX"), 1);
    ASSERT_TRUE(mark && !mark->isEmpty());
    const vtest::ProcessResult screened = vtest::RunVellory({S("--check"), S("1")});
    EXPECT_EQ(screened.exitCode, 0) << screened.err.constData();
    EXPECT_TRUE(screened.out.endsWith("Verdict: already screened\nMark: " + mark->toUtf8() + "\n")) << screened.out.constData();

    struct Refusal {
        const char* target;
        const char* error;
    };
    for (const Refusal& r : {Refusal{"INBOX:2", "vellory: INBOX UID 2: no such message\n"},
                             Refusal{"x1", "vellory: x1: not a UID (a number, or FOLDER:NUMBER)\n"},
                             Refusal{"+1", "vellory: +1: not a UID (a number, or FOLDER:NUMBER)\n"},
                             Refusal{"4294967296", "vellory: 4294967296: not a UID (a number, or FOLDER:NUMBER)\n"}}) {
        const vtest::ProcessResult refused = vtest::RunVellory({S("--check"), S(r.target)});
        EXPECT_EQ(refused.exitCode, 2) << r.target;
        EXPECT_EQ(refused.err, r.error);
        EXPECT_TRUE(refused.out.isEmpty()) << refused.out.constData();
    }
}

namespace {

// A settings file of its own for `user`'s account on `server`; the password from a
// PasswordCommand when given, else from a systemd credential.
void WriteAccountSettings(const QString& path, const vtest::Dovecot& server, const QString& caPath, const char* user,
                          const char* password, const QString& dnsServer)
{
    QString text = S("[Store]\nBackend=imap\n"
                     "[RBL]\nServerList=%1;\nDnsServers=%2\n"
                     "[IMAP]\nHost=127.0.0.1\nPort=%3\nSecurity=tls\nUser=%4\nCAFile=%5\n")
                       .arg(S(kZone), dnsServer)
                       .arg(server.Port())
                       .arg(S(user), caPath);
    if (password)
        text += S("PasswordCommand=printf '%s\\n' '%1'\n").arg(S(password));
    ASSERT_TRUE(vtest::WriteFile(path, text.toUtf8()));
}

} // namespace

TEST_F(ImapScan, EachModeUsesTheSettingsFileOfConfigAndEachAccountKeepsItsOwnState)
{
    server.reset();
    server = std::make_unique<vtest::TlsDovecot>(vtest::TestRoot() + S("/two-accounts"));
    server->Certificate(good.certificate, good.key).User(S("alice"), S(kPassword)).User(S("bob"), S("b0b-Pa55"));
    ASSERT_TRUE(server->Start());
    // The default settings name an account that does not exist: any mode that read them fails.
    Set(Settings::kUser, S("nobody-here"));
    const QString alice = vtest::TestRoot() + S("/alice.ini");
    const QString bob = vtest::TestRoot() + S("/bob.ini");
    WriteAccountSettings(alice, *server, ca->CaPath(), "alice", kPassword, dns.ServerSetting());
    WriteAccountSettings(bob, *server, ca->CaPath(), "bob", "b0b-Pa55", dns.ServerSetting());
    ASSERT_TRUE(server->Deliver(S("alice"), Message("for-alice", kClean)));
    ASSERT_TRUE(server->Deliver(S("bob"), Message("for-bob", kClean)));
    ASSERT_TRUE(server->Deliver(S("bob"), Message("for-bob-too", kListed)));

    for (const auto& [config, user] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
        const vtest::ProcessResult r = vtest::RunVellory({S("--config"), config, S("--test-connection")});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_TRUE(r.out.contains(QByteArray(" as ") + user + " (TLS, certificate verified).\n")) << r.out.constData();
    }
    struct Pass {
        const QString& config;
        const char* summary;
    };
    for (const Pass& p : {Pass{alice, "Screened 1 messages: 0 spam, 0 already marked, 0 failed.\n"},
                          Pass{bob, "Screened 2 messages: 1 spam, 0 already marked, 0 failed.\n"},
                          Pass{alice, "Screened 0 messages: 0 spam, 0 already marked, 0 failed.\n"}}) {
        const vtest::ProcessResult r = vtest::RunVellory({S("--scan"), S("--config"), p.config});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_EQ(r.out, p.summary);
    }
    const QString stateHome = qEnvironmentVariable("XDG_STATE_HOME", QDir::homePath() + S("/.local/state"));
    for (const char* user : {"alice", "bob"})
        EXPECT_TRUE(QFile::exists(stateHome + S("/vellory/imap/%1@127.0.0.1.json").arg(S(user)))) << user;
    EXPECT_FALSE(QFile::exists(stateHome + S("/vellory/imap/nobody-here@127.0.0.1.json")));
    const vtest::ProcessResult check = vtest::RunVellory({S("--config"), bob, S("--check"), S("1")});
    EXPECT_EQ(check.exitCode, 0) << check.err.constData();
    EXPECT_TRUE(check.out.contains("Verdict: already screened\nMark: ")) << check.out.constData();
    // The default settings stay as they were, and are what runs without --config.
    EXPECT_TRUE(vtest::ReadFile(SettingsPath()).contains("User=nobody-here"));
    EXPECT_EQ(vtest::RunVellory({S("--scan")}).exitCode, 2);

    const vtest::ProcessResult missing = vtest::RunVellory({S("--config"), S("missing.ini"), S("--scan")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.err, "vellory: missing.ini: No such file or directory\n");
}

namespace {

// The values of `key` in the unit file's text, one per line that sets it.
QStringList UnitValues(const QByteArray& unit, const QString& key)
{
    QStringList values;
    for (const QString& line : QString::fromUtf8(unit).split(u'\n')) {
        if (line.startsWith(key + u'='))
            values << line.mid(key.size() + 1);
    }
    return values;
}

} // namespace

// The template unit's own lines, run as systemd runs them for vellory@alice.service: as a user
// of its own, with its environment, in its state folder, the password handed over as systemd
// hands a credential to a service of another user (root's, mode 0400, an ACL entry for the
// service's user). It watches the account of the unit's settings file.
TEST_F(ImapScan, TheTemplateUnitWatchesTheAccountOfItsSettingsFileWithTheCredentialSystemdHandsOver)
{
    VTEST_SKIP_UNLESS_ROOT();
    const QByteArray unit = vtest::ReadFile(S(VELLORY_TEMPLATE_UNIT));
    const QString root = vtest::TestRoot();
    // %S and %t of a system unit, and /etc, all inside the test's folder.
    const auto expand = [&](QString v) {
        return v.replace(S("%i"), S("alice"))
            .replace(S("%S"), root + S("/var/lib"))
            .replace(S("%t"), root + S("/run"))
            .replace(S("/etc/vellory/"), root + S("/etc/vellory/"))
            .replace(S("/usr/local/bin/vellory"), vtest::UnprivilegedVelloryBinary());
    };
    const QStringList execStart = UnitValues(unit, S("ExecStart"));
    const QStringList credential = UnitValues(unit, S("LoadCredential"));
    const QStringList workingDirectory = UnitValues(unit, S("WorkingDirectory"));
    ASSERT_EQ(execStart.size(), 1);
    ASSERT_EQ(credential.size(), 1);
    ASSERT_EQ(workingDirectory.size(), 1);
    EXPECT_EQ(UnitValues(unit, S("DynamicUser")), QStringList{S("yes")});
    EXPECT_EQ(UnitValues(unit, S("NoNewPrivileges")), QStringList{S("yes")});
    EXPECT_EQ(UnitValues(unit, S("ProtectSystem")), QStringList{S("strict")});
    EXPECT_EQ(UnitValues(unit, S("StateDirectory")), QStringList{S("vellory/%i")});

    // What systemd makes before it starts the service.
    const passwd* pw = ::getpwnam(vtest::UnprivilegedUser().toLocal8Bit().constData());
    ASSERT_TRUE(pw);
    const QString home = expand(workingDirectory.first());
    const QString runtime = expand(S("%t/vellory/%i"));
    for (const QString& folder : {home, runtime}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(vtest::GiveToUnprivilegedUser(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    const QString credentials = root + S("/run/credentials/vellory@alice.service");
    ASSERT_TRUE(QDir().mkpath(credentials));
    ASSERT_EQ(::chmod(QFile::encodeName(credentials).constData(), 0711), 0);
    const QString secretFile = credentials + u'/' + credential.first().section(u':', 0, 0);
    ASSERT_EQ(credential.first().section(u':', 0, 0), S(kCredentialName));
    ASSERT_TRUE(vtest::WriteFile(secretFile, QByteArray(kPassword) + '\n'));
    ASSERT_EQ(::chmod(QFile::encodeName(secretFile).constData(), 0400), 0);
    acl_t acl = acl_from_text(QStringLiteral("u::r,u:%1:r,g::-,m::r,o::-").arg(pw->pw_uid).toLatin1().constData());
    ASSERT_TRUE(acl);
    ASSERT_EQ(acl_set_file(QFile::encodeName(secretFile).constData(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);

    // The settings file the instance's name chooses, readable by the service.
    const QStringList command = expand(execStart.first()).split(u' ');
    ASSERT_EQ(command.size(), 4);
    ASSERT_TRUE(QDir().mkpath(root + S("/etc/vellory")));
    WriteAccountSettings(command[3], *server, ca->CaPath(), "alice", nullptr, dns.ServerSetting());
    ASSERT_TRUE(vtest::GiveToUnprivilegedUser(command[3]));
    ASSERT_TRUE(vtest::GiveToUnprivilegedUser(ca->CaPath()));
    ASSERT_TRUE(server->Deliver(S("alice"), Message("before-start", kListed)));

    QProcessEnvironment env;
    env.insert(S("PATH"), S("/usr/bin:/bin"));
    env.insert(S("CREDENTIALS_DIRECTORY"), credentials);
    for (const QString& line : UnitValues(unit, S("Environment"))) {
        for (const QString& assignment : line.split(u' ', Qt::SkipEmptyParts))
            env.insert(assignment.section(u'=', 0, 0), expand(assignment.section(u'=', 1)));
    }
    QProcess service;
    service.setProcessEnvironment(env);
    service.setWorkingDirectory(home);
    service.start(S("setpriv"), vtest::AsUnprivilegedArgs(command[0], command.mid(1)));
    ASSERT_TRUE(service.waitForStarted(10000));
    const QString log = home + S("/log.txt");
    EXPECT_TRUE(WaitFor([&] { return Find(Messages(S("Junk")), "before-start") != nullptr; }, 30000))
        << vtest::ReadFile(log).constData() << service.readAllStandardError().constData();
    ASSERT_TRUE(server->Deliver(S("alice"), Message("while-running", kClean)));
    EXPECT_TRUE(WaitFor([&] { return Keyworded(Find(Messages(S("INBOX")), "while-running")); }, 30000))
        << vtest::ReadFile(log).constData();

    ::kill(pid_t(service.processId()), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(15000));
    EXPECT_EQ(service.exitCode(), 0) << service.readAllStandardError().constData();
    // The state file and the log are the instance's, in its state folder.
    EXPECT_TRUE(QFile::exists(home + S("/vellory/imap/alice@127.0.0.1.json")));
    EXPECT_EQ(vtest::ReadFile(log).count("[MsgID] <before-start@imap.test>"), 1) << vtest::ReadFile(log).constData();
    EXPECT_FALSE(vtest::ReadFile(log).contains(kPassword));
}

namespace {

// bl.test as the fixture's dnsmasq serves it, from a raw DNS server that drops every question
// while silent.
class SilenceableZone {
public:
    void Answer(bool answering) { m_answering = answering; }
    QString ServerSetting() const { return m_server.ServerSetting(); }

private:
    std::optional<QByteArray> Reply(const vtest::DnsQuestion& q) const
    {
        if (!m_answering)
            return std::nullopt;
        const bool listed = q.name == S("7.113.0.203.%1").arg(S(kZone));
        if (!listed && q.name != S("2.0.0.127.%1").arg(S(kZone)))
            return vtest::DnsAnswer(q).Rcode(3).Bytes(); // NXDOMAIN: not listed
        if (q.type == 16)
            return vtest::DnsAnswer(q).Txt({listed ? QByteArray("Listed for testing") : QByteArray("test point")}).Bytes();
        return vtest::DnsAnswer(q).A(S("127.0.0.2")).Bytes();
    }

    std::atomic<bool> m_answering{false};
    vtest::RawDnsResponder m_server{[this](const vtest::DnsQuestion& q) { return Reply(q); }};
};

} // namespace

// While watching, a message whose zones give no answer is neither keyworded nor recorded, and
// is screened again after the waits of RetryMinutes: judged once the zones answer, or, after
// the last wait, by what the zones that answered said (none: not listed).
TEST_F(ImapScan, WatchingScreensAMessageWithoutAnswersAgainAfterTheWaitsOfRetryMinutes)
{
    const struct {
        const char* retryMinutes;
        bool answerAfterFirstTry;
        const char* folderAfter; // where the listed message ends
        int retryLines;
    } cases[] = {{"0.05;0.05;0.05;0.05;0.05;0.05;", true, "Junk", 1}, {"0.05;", false, "INBOX", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retryMinutes);
        StartServer(good);
        QFile::remove(S("log.txt"));
        SilenceableZone zone;
        SetIn(Settings::kRBL, Settings::kDnsServers, zone.ServerSetting());
        SetIn(Settings::kRBL, Settings::kRetryMinutes, S(c.retryMinutes));
        ASSERT_TRUE(server->Deliver(S("alice"), Message("unanswered", kListed)));
        QProcess headless;
        headless.start(vtest::VelloryBinary(), {S("--headless")});
        ASSERT_TRUE(headless.waitForStarted(10000));

        const QByteArray retryLine = "[Retry] INBOX UID 1: no answer from bl.test; screened again in 0.05 minutes";
        ASSERT_TRUE(WaitFor([&] { return ReadLog().contains(retryLine); }, 60000)) << ReadLog().constData();
        if (c.answerAfterFirstTry) {
            // Between its tries it is neither keyworded nor in the state.
            const QList<ImapMessageHeader> inbox = Messages(S("INBOX"));
            ASSERT_EQ(inbox.size(), 1);
            EXPECT_FALSE(Keyworded(&inbox.first()));
            QString error;
            const std::optional<ImapState> state = ImapState::Load(ImapState::PathFor(ReadImapSettings().settings), &error);
            ASSERT_TRUE(state) << error.toStdString();
            EXPECT_EQ(state->Mark(S("INBOX"), 1), std::nullopt);
            zone.Answer(true);
        }
        EXPECT_TRUE(WaitFor([&] { return Keyworded(Find(Messages(S(c.folderAfter)), "unanswered")); }, 60000))
            << ReadLog().constData();

        ::kill(pid_t(headless.processId()), SIGTERM);
        ASSERT_TRUE(headless.waitForFinished(15000));
        EXPECT_EQ(headless.exitCode(), 0) << headless.readAllStandardError().constData();
        const QByteArray log = ReadLog();
        EXPECT_EQ(log.count(retryLine), c.retryLines) << log.constData();
        EXPECT_EQ(log.count("[MsgID] <unanswered@imap.test>"), 1) << log.constData();
    }
}
