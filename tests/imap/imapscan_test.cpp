// `vellory --scan` and `--headless` on an IMAP account: a real Dovecot holds the mail, a real dnsmasq serves the
// blacklist zone.

#include "imap/imapscreener.h"
#include "imap/imapsession.h"
#include "screeningserver.h"
#include "settings/settingskeys.h"
#include "support/dnsmasq.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <functional>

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
