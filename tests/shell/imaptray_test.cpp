// The tray program's main window on an IMAP account ([Store] Backend=imap): a real Dovecot holds
// the mail, a real dnsmasq serves the blacklist zone.

#include "imap/screeningserver.h"
#include "rbl/rblcheck.h"
#include "shell/cvellorydlg.h"
#include "shell/imaptraywatch.h"

#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

QByteArray ReadLog()
{
    QFile f(QStringLiteral("log.txt"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using ImapTray = ScreeningServer;

} // namespace

TEST_F(ImapTray, GoodMailDeliveredWhileRunningIsAnnouncedAndListedMailMovesToJunk)
{
    ASSERT_TRUE(server->Deliver(S("alice"), Message("early", kClean)));
    RBLChecker rbl;
    ImapTrayWatch imap;
    CVelloryDlg dlg(QString(), rbl, &imap);
    EXPECT_TRUE(imap.IsWatching());
    EXPECT_EQ(dlg.StoreStateText(), QString());
    // The catch-up announces what came while the program was not running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Popup().Text().contains(S("[Message early]")); }, 20000))
        << ReadLog().constData();

    // Then mail that arrives while it idles.
    ASSERT_TRUE(server->Deliver(S("alice"), Message("good", kClean)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Popup().Text().contains(S("[Message good]")); }, 20000))
        << ReadLog().constData();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.Popup().isVisible(); }, 5000));
    EXPECT_EQ(dlg.Popup().Text().toStdString(), "New message [Message good] from sender@example.net. ()");
    EXPECT_TRUE(Keyworded(Find(Messages(S("INBOX")), "good")));

    ASSERT_TRUE(server->Deliver(S("alice"), Message("listed", kListed)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Find(Messages(S("Junk")), "listed") != nullptr; }, 20000))
        << ReadLog().constData();
    EXPECT_FALSE(Find(Messages(S("INBOX")), "listed"));
    EXPECT_TRUE(Find(Messages(S("Junk")), "listed")->flags.contains(S(kJunkKeyword)));
    // Spam is not announced.
    EXPECT_FALSE(dlg.Popup().Text().contains(S("Message listed")));

    dlg.OnCommand(CVelloryDlg::kCmdClose);
    EXPECT_FALSE(imap.IsWatching());
    EXPECT_TRUE(server->WaitForLog(S("Logged out")));
}

TEST_F(ImapTray, AnAccountThatCannotBeUsedIsNamedUntilTheMailPageCompletesIt)
{
    Set(Settings::kUser, QString());
    RBLChecker rbl;
    ImapTrayWatch imap;
    CVelloryDlg dlg(QString(), rbl, &imap);
    EXPECT_FALSE(imap.IsWatching());
    EXPECT_EQ(dlg.StoreStateText(), S("IMAP: [IMAP] User is not set"));
    EXPECT_EQ(dlg.TrayIcon().toolTip(), S("Vellory\nIMAP: [IMAP] User is not set"));
    EXPECT_TRUE(ReadLog().contains("[IMAP] [IMAP] User is not set: no account is watched")) << ReadLog().constData();

    // Set on the Mail page and applied, the account is watched at once.
    dlg.MailPage().EnsureCreated();
    dlg.MailPage().UserEdit()->setText(S("alice"));
    dlg.OnCommand(CVelloryDlg::kCmdApply);
    EXPECT_TRUE(imap.IsWatching());
    EXPECT_EQ(dlg.StoreStateText(), QString());
    EXPECT_EQ(dlg.TrayIcon().toolTip(), S("Vellory"));
    EXPECT_TRUE(QTest::qWaitFor([] { return ReadLog().contains("[IMAP] logged in to 127.0.0.1:"); }, 20000))
        << ReadLog().constData();
}

TEST_F(ImapTray, TheTrayProgramHoldsTheAccountWhileItScreensIt)
{
    QProcess tray;
    tray.start(vtest::VelloryBinary(), QStringList());
    ASSERT_TRUE(tray.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([] { return ReadLog().contains("[IMAP] logged in to 127.0.0.1:"); }, 20000))
        << ReadLog().constData() << tray.readAllStandardError().constData();
    // One process screens the account at a time.
    const vtest::ProcessResult scan = vtest::RunVellory({S("--scan")});
    EXPECT_EQ(scan.exitCode, 2);
    EXPECT_TRUE(scan.err.contains(": in use by process ")) << scan.err.constData();

    // Delivered at once, it often comes while the program is between its catch-up and its IDLE:
    // the server then reports it together with the start of IDLE.
    ASSERT_TRUE(server->Deliver(S("alice"), Message("listed", kListed)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Find(Messages(S("Junk")), "listed") != nullptr; }, 20000))
        << ReadLog().constData();

    ::kill(pid_t(tray.processId()), SIGTERM);
    ASSERT_TRUE(tray.waitForFinished(15000));
    EXPECT_EQ(tray.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tray.exitCode(), 0) << tray.readAllStandardError().constData();
}
