/*
 * Runs the real CVelloryDlg window with simulated tray clicks, keys and menu actions, and checks
 * what it does to its own state, the settings, the Maildir and the mail client's Program. The
 * fixture first prepares the settings and an empty Maildir, because the dialog already watches the
 * store when its constructor returns; a test that needs other settings writes them before building
 * the dialog. Tests of the modal run queue their steps with a zero-delay timer, since RunModal
 * returns only once the window is closed. Mail arrives by a rename from tmp into new, and the
 * tests then spin the event loop until the popup or the status text changes.
 */
#include "shell/cvellorydlg.h"

#include "rbl/rblcheck.h"
#include "settings/settings.h"
#include "support/dnsmasq.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <QTimer>

#include <ctime>

namespace {

// Reads the environment on each call and keeps no copy. With MAILDIR unset it returns an empty
// string, and the paths built from it would start at the file system's root.
QString Maildir() { return qEnvironmentVariable("MAILDIR"); }

// mkpath also creates missing parents and accepts folders that already exist, so calling this on a
// Maildir that is already there does no harm.
void MakeMaildir()
{
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(Maildir() + QLatin1Char('/') + QLatin1String(sub));
}

// Every test screens with the blacklist check off: no DNS at all.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be written before a test builds its dialog. The DNS outage test sets the flag
        // back to 1 in its own body, which runs after this.
        WriteSettingFlag(QStringLiteral("RBL"), QStringLiteral("Enabled"), 0);
        MakeMaildir();
    }

    // Emits the tray icon's own signal, so no tray host is needed. Directly connected slots have
    // run by the time this returns; whatever they put on a timer still needs the event loop.
    void Gesture(CVelloryDlg& dlg, QSystemTrayIcon::ActivationReason reason)
    {
        Q_EMIT dlg.TrayIcon().activated(reason);
    }

    // Past the double-click time, with the event loop running.
    void WaitPastDoubleClick()
    {
        // The 300 ms on top leave room for a late timer: with an interval of 400 ms this waits 700
        // ms.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 300);
    }

    // Compares the whole text, mnemonic ampersand included, so "Close" would not find "&Close".
    // Returns null when nothing matches, and the callers trigger the result directly, so the text
    // must be that of an existing entry.
    QAction* MenuAction(CVelloryDlg& dlg, const QString& text)
    {
        for (QAction* a : dlg.TrayIcon().contextMenu()->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }

    // A fixture member, so it outlives the dialogs, which are locals of the test bodies and take
    // it by reference.
    RBLChecker rbl;
};

} // namespace

TEST_F(MainWindow, TheCloseBoxAndEscapeMinimiseAndOnlyCloseEndsTheRun)
{
    CVelloryDlg dlg(QString(), rbl);
    bool closedByBox = false, escaped = false;
    int finishedBeforeClose = 0;
    QObject::connect(&dlg, &QDialog::finished, [&] { ++finishedBeforeClose; });
    // The steps run inside RunModal's event loop. Their results go into the flags and are checked
    // after it returns; the Close action comes last because it ends that loop.
    QTimer::singleShot(0, [&] {
        dlg.close();
        QCoreApplication::processEvents();
        // No tray host offscreen: the window stays on the taskbar, minimised.
        closedByBox = dlg.isMinimized() && dlg.isVisible() && finishedBeforeClose == 0;
        // Without this the window would still be minimised from close(), and the check after
        // Escape would pass whatever Escape did.
        dlg.BringToFront();
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QCoreApplication::processEvents();
        escaped = dlg.isMinimized() && dlg.isVisible() && finishedBeforeClose == 0;
        MenuAction(dlg, QStringLiteral("&Close"))->trigger();
    });
    EXPECT_EQ(dlg.RunModal(), 1);
    EXPECT_TRUE(closedByBox);
    EXPECT_TRUE(escaped);
}

TEST_F(MainWindow, CloseStopsWatchingAndEndsTheRun)
{
    CVelloryDlg dlg(QString(), rbl);
    // The watch must be running before the close, or finding it stopped afterwards would prove
    // nothing.
    ASSERT_TRUE(dlg.Watcher().IsWatching());
    EXPECT_TRUE(dlg.IsTrayTimerActive());
    QTimer::singleShot(0, [&] { dlg.OnCommand(CVelloryDlg::kCmdClose); });
    EXPECT_EQ(dlg.RunModal(), 1);
    EXPECT_FALSE(dlg.Watcher().IsWatching());
    EXPECT_FALSE(dlg.IsTrayTimerActive());
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(dlg.TrayIcon().isVisible());
}

TEST_F(MainWindow, TheTrayMenuHoldsOptionsAndClose)
{
    CVelloryDlg dlg(QString(), rbl);
    QStringList texts;
    for (QAction* a : dlg.TrayIcon().contextMenu()->actions())
        texts << a->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("&Options"), QStringLiteral("&Close")}));
    // Starts from a minimised window, so that the Options entry has something to restore.
    dlg.showMinimized();
    MenuAction(dlg, QStringLiteral("&Options"))->trigger();
    EXPECT_FALSE(dlg.isMinimized());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.TrayIcon().toolTip(), QStringLiteral("Vellory"));
}

TEST_F(MainWindow, ADoubleClickOpensTheWindowAndCancelsTheSingleClick)
{
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    dlg.showMinimized();
    // The first press of a double click arrives as a click, then the double click.
    Gesture(dlg, QSystemTrayIcon::Trigger);
    // Sent with no event loop in between, so the single click's delay cannot run out before the
    // double click arrives. The window must be open straight afterwards, again without waiting.
    Gesture(dlg, QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(dlg.isMinimized());
    EXPECT_TRUE(dlg.isVisible());
    // Had the click still been pending, it would open the window again once the time is out.
    dlg.showMinimized();
    WaitPastDoubleClick();
    EXPECT_TRUE(dlg.isMinimized());
}

TEST_F(MainWindow, ASingleClickActsOnlyAfterTheDoubleClickTime)
{
    // No mail client configured: the single click opens the options.
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    dlg.showMinimized();
    Gesture(dlg, QSystemTrayIcon::Trigger);
    // Gives anything queued without a delay its chance to run. The window still being minimised
    // after this shows that the click is held back and not merely waiting for the loop.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg.isMinimized());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.isMinimized(); }, 3000));
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(MainWindow, WithAMailClientTheSingleClickTogglesItsWindowInstead)
{
    // A class name that no window is expected to carry: the toggle then has nothing to act on, and
    // what is left to check is that the click no longer opens this window.
    WriteSettingText(QStringLiteral("MailClient"), QStringLiteral("WindowClass"), QStringLiteral("no-such-client"));
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    dlg.showMinimized();
    Gesture(dlg, QSystemTrayIcon::Trigger);
    WaitPastDoubleClick();
    EXPECT_TRUE(dlg.isMinimized());
    // Right and middle clicks (no StatusNotifierItem host here) leave the window alone too.
    Gesture(dlg, QSystemTrayIcon::Context);
    Gesture(dlg, QSystemTrayIcon::MiddleClick);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg.isMinimized());
}

TEST_F(MainWindow, StartsMinimisedOnMiniOrAutoHide)
{
    struct Case {
        const char* commandLine;
        int autoHide;
        bool minimised;
    };
    // The switch counts in either case but only as the whole command line: "-MINI" minimises,
    // "-mini x" does not. AutoHide set to 1 minimises with an empty command line too.
    const Case cases[] = {
        {"-mini", 0, true}, {"-MINI", 0, true}, {"", 1, true}, {"", 0, false}, {"-mini x", 0, false},
    };
    for (const Case& c : cases) {
        // Written in each round, so the 1 from the third case does not carry over into the fourth,
        // which expects an open window.
        WriteSettingFlag(QStringLiteral("General"), QStringLiteral("AutoHide"), c.autoHide);
        CVelloryDlg dlg(QString::fromLatin1(c.commandLine), rbl);
        QTimer::singleShot(0, [&] {
            // The window is painted once, then goes.
            const bool minimised = QTest::qWaitFor([&] { return dlg.isMinimized(); }, 500);
            // Carries the result out of the timer's lambda on the dialog itself; it is read back
            // after RunModal returns, while the dialog still exists.
            dlg.setProperty("sawMinimised", minimised);
            dlg.OnCommand(CVelloryDlg::kCmdClose);
        });
        dlg.RunModal();
        EXPECT_EQ(dlg.property("sawMinimised").toBool(), c.minimised) << c.commandLine << " " << c.autoHide;
    }
}

TEST_F(MainWindow, LaysOutItsTemplateWithTheSheetAndButtons)
{
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Vellory"));
    QStringList shown, hidden;
    // Direct children only, which leaves out the buttons on the sheet's pages. The Close button
    // exists but must be hidden, so it lands in the second list.
    for (QPushButton* b : dlg.findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
        (b->isVisible() ? shown : hidden) << b->text();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("&Apply"), QStringLiteral("&Hide")}));
    EXPECT_EQ(hidden, QStringList{QStringLiteral("&Close")});
    // With the sheet a direct child of the window, its geometry and that of the buttons are in the
    // same coordinates, which the comparison below needs.
    EXPECT_EQ(dlg.Sheet().parentWidget(), &dlg);
    EXPECT_EQ(dlg.Sheet().count(), 4);
    EXPECT_EQ(dlg.Sheet().tabText(0), QStringLiteral("General"));
    EXPECT_EQ(dlg.Sheet().tabText(1), QStringLiteral("RBL Options"));
    EXPECT_EQ(dlg.Sheet().tabText(2), QStringLiteral("Message"));
    EXPECT_EQ(dlg.Sheet().tabText(3), QStringLiteral("Mail"));
    // The buttons stand right of the sheet, inside the window.
    for (QPushButton* b : dlg.findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        EXPECT_GT(b->geometry().left(), dlg.Sheet().geometry().right()) << b->text().toStdString();
        EXPECT_TRUE(dlg.rect().contains(b->geometry()));
    }
}

TEST_F(MainWindow, EnterAppliesAndLeavesTheWindowOpen)
{
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.isMinimized());
    // A dialog that had been accepted would hold 1 here.
    EXPECT_EQ(dlg.result(), 0);
    // The General page, the one shown, wrote its keys.
    const QByteArray ini = vtest::ReadFile(SettingsPath());
    EXPECT_TRUE(ini.contains("AutoRun")) << ini.constData();
    EXPECT_TRUE(ini.contains("AutoHide")) << ini.constData();
}

TEST_F(MainWindow, ANewMessageInTheInboxIsScreenedAndAnnounced)
{
    CVelloryDlg dlg(QString(), rbl);
    const QString file = Maildir() + QStringLiteral("/new/1700000000.M1P1.test");
    // Written under tmp first and then renamed into new, as Maildir delivery requires: the watcher
    // sees the message appear complete, never half written.
    ASSERT_TRUE(vtest::WriteFile(Maildir() + QStringLiteral("/tmp/1700000000.M1P1.test"),
                                 "From: Ann <ann@example.org>\r\nSubject: Lunch & more\r\n"
                                 "Message-ID: <1@example.org>\r\n\r\nHello\r\n"));
    ASSERT_TRUE(QFile::rename(Maildir() + QStringLiteral("/tmp/1700000000.M1P1.test"), file));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Popup().isVisible(); }, 5000));
    EXPECT_TRUE(dlg.Popup().Text().contains(QStringLiteral("Lunch & more"))) << dlg.Popup().Text().toStdString();
    QDir newDir(Maildir() + QStringLiteral("/new"));
    QDir curDir(Maildir() + QStringLiteral("/cur"));
    QByteArray marked;
    // Joins the contents of both folders, so the check does not depend on where the screened
    // message ends up or under which name. Nothing waits here: the header has to be on disk by the
    // time the popup is visible.
    for (QDir* d : {&newDir, &curDir})
        for (const QString& name : d->entryList(QDir::Files))
            marked += vtest::ReadFile(d->filePath(name));
    EXPECT_TRUE(marked.contains("X-Quenmark-Spam:")) << marked.constData();
}

TEST_F(MainWindow, IdlesWithoutABusyLoop)
{
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    QTest::qWait(300);   // let the start settle
    timespec before{}, after{};
    // Counts the processor time used by the whole process, all threads included, not the time that
    // passes; sleeping in the event loop adds nothing.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    QTest::qWait(3000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    // The nanosecond difference may be negative and still adds up: from 0.9 s to 1.1 s gives 1 -
    // 0.8 = 0.2 s.
    const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    // Three ticks of the one-second timer take next to nothing; a busy loop would take all of
    // the three seconds.
    EXPECT_LT(cpu, 1.5);
    // Rules out that the low figure came from a timer that had stopped.
    EXPECT_TRUE(dlg.IsTrayTimerActive());
}

TEST_F(MainWindow, ANewMaildirIsWrittenAloneAndRestartsOnlyTheStoreSide)
{
    // The mail client's Program records each start.
    const QString starts = vtest::TestRoot() + QStringLiteral("/client-starts");
    // Each start appends one line to the file, so the number of "started" in it is the number of
    // starts.
    WriteSettingText(QStringLiteral("MailClient"), QStringLiteral("Program"),
                     QStringLiteral("/bin/sh -c \"echo started >> %1\"").arg(starts));
    const auto startCount = [&] { return vtest::ReadFile(starts).count("started"); };
    const QString other = vtest::TestRoot() + QStringLiteral("/OtherMaildir");
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(other + QLatin1Char('/') + QLatin1String(sub));

    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    // The first start has to be on record before the Maildir changes; otherwise a late first start
    // could not be told from a second one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return startCount() == 1; }, 5000));
    EXPECT_EQ(dlg.StoreStateText(), QString());
    dlg.Sheet().setCurrentIndex(3);
    ASSERT_TRUE(dlg.MailPage().HasWindow());
    EXPECT_EQ(dlg.MailPage().MaildirEdit()->text(), Maildir());
    EXPECT_TRUE(dlg.MailPage().PickButton()->isEnabled());
    dlg.MailPage().MaildirEdit()->setText(other);
    dlg.OnCommand(CVelloryDlg::kCmdApply);

    // Of the Mail page's keys only the Maildir is written; the others stay as they were.
    EXPECT_EQ(ReadSettingText(QStringLiteral("Store"), QStringLiteral("Maildir"), QString()), other);
    // The default "<absent>" comes back only for a missing key, so a key written with an empty
    // value would fail here.
    for (const char* key : {"DnsServers"})
        EXPECT_EQ(ReadSettingText(QStringLiteral("RBL"), QString::fromLatin1(key), QStringLiteral("<absent>")),
                  QStringLiteral("<absent>"));
    EXPECT_EQ(ReadSettingText(QStringLiteral("MailClient"), QStringLiteral("WindowClass"), QStringLiteral("<absent>")),
              QStringLiteral("<absent>"));
    // The watch runs over the new Maildir, with its Spam folder, and screens what arrives there.
    EXPECT_EQ(dlg.Watcher().MaildirPath(), other);
    EXPECT_TRUE(dlg.Watcher().IsWatching());
    // The test made only cur, new and tmp in this Maildir, so the Spam folder must come from the
    // restarted store side.
    EXPECT_TRUE(QFileInfo(other + QStringLiteral("/.Spam/new")).isDir());
    ASSERT_TRUE(vtest::WriteFile(other + QStringLiteral("/tmp/1700000001.M1P1.test"),
                                 "From: Ann <ann@example.org>\r\nSubject: moved\r\n\r\nHello\r\n"));
    ASSERT_TRUE(QFile::rename(other + QStringLiteral("/tmp/1700000001.M1P1.test"),
                              other + QStringLiteral("/new/1700000001.M1P1.test")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Popup().Text().contains(QStringLiteral("moved")); }, 5000));
    // The mail client was not started again (a start would have been recorded by now).
    QTest::qWait(500);
    EXPECT_EQ(startCount(), 1);

    // A path without a Maildir says so in the window and the tray icon's tooltip.
    const QString missing = vtest::TestRoot() + QStringLiteral("/NoMaildir");
    dlg.MailPage().MaildirEdit()->setText(missing);
    dlg.OnCommand(CVelloryDlg::kCmdApply);
    EXPECT_FALSE(dlg.Watcher().IsWatching());
    EXPECT_EQ(dlg.StoreStateText(), QStringLiteral("No Maildir at ") + missing);
    EXPECT_TRUE(dlg.TrayIcon().toolTip().contains(QStringLiteral("No Maildir at ") + missing));
    QLabel* shown = nullptr;
    // Looks for the label by its tooltip, which holds the full message. The visible text is only
    // checked for its beginning, so it may be shortened to fit a long path.
    for (QLabel* label : dlg.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        if (label->toolTip() == dlg.StoreStateText())
            shown = label;
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_TRUE(shown->text().startsWith(QStringLiteral("No Maildir at"))) << shown->text().toStdString();
    EXPECT_TRUE(dlg.rect().contains(shown->geometry()));
    EXPECT_EQ(startCount(), 1);
}

TEST_F(MainWindow, EveryButtonAndCaptionHasItsOwnMnemonicOnItsPage)
{
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    // Gives the letter after the first ampersand in lower case: "&Apply" gives 'a'. Without an
    // ampersand, or with one as the last character, it gives a null QChar.
    const auto mnemonic = [](const QString& text) {
        const qsizetype at = text.indexOf(u'&');
        return at >= 0 && at + 1 < text.size() ? text.at(at + 1).toLower() : QChar();
    };
    QList<QChar> window;
    for (QPushButton* b : dlg.findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
        if (b->isVisible())
            window << mnemonic(b->text());
    for (int i = 0; i < dlg.Sheet().count(); ++i) {
        dlg.Sheet().setCurrentIndex(i);
        // Each page starts from the letters of the window's visible buttons. Two pages may
        // therefore share a letter, as only one is shown at a time, but no page may reuse one of
        // the window's.
        QList<QChar> letters = window;
        for (QWidget* control : dlg.Sheet().widget(i)->findChildren<QWidget*>()) {
            QString text;
            // Buttons count, and labels only if they have a buddy, since a label's mnemonic works
            // by moving the focus to its buddy. Other widgets are skipped.
            if (auto* button = qobject_cast<QAbstractButton*>(control))
                text = button->text();
            else if (auto* label = qobject_cast<QLabel*>(control); label && label->buddy())
                text = label->text();
            else
                continue;
            const QChar letter = mnemonic(text);
            EXPECT_FALSE(letter.isNull()) << text.toStdString();
            EXPECT_FALSE(letters.contains(letter)) << text.toStdString();
            letters << letter;
        }
    }
}

// A DNS outage shows beside the title and in the tray's tooltip, and goes when the zones answer.
TEST_F(MainWindow, ADnsOutageShowsInTheWindowAndTheTooltipUntilTheZonesAnswer)
{
    vtest::Dnsmasq gone;
    ASSERT_TRUE(gone.Start());
    // Taken while the server still runs, so the setting names a port that was really in use and
    // that nothing answers once the server stops.
    const QString closed = gone.ServerSetting();
    gone.Stop(); // its port now refuses every query
    WriteSettingFlag(QStringLiteral("RBL"), QStringLiteral("Enabled"), 1);
    WriteSettingText(QStringLiteral("RBL"), QStringLiteral("ServerList"), QStringLiteral("bl.test;"));
    WriteSettingText(QStringLiteral("RBL"), QStringLiteral("DnsServers"), closed);
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    auto* label = dlg.findChild<QLabel*>(QStringLiteral("dnsStatus"));
    // Looked up by object name and used through the pointer below, so the test has to stop here if
    // it is missing.
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->isVisible());
    EXPECT_EQ(dlg.TrayIcon().toolTip(), QStringLiteral("Vellory"));

    const auto deliver = [](const char* name) {
        const QString tmp = Maildir() + QStringLiteral("/tmp/") + QLatin1String(name);
        vtest::WriteFile(tmp, "Received: from relay ([198.51.100.9]) by mx.example.net;\r\n"
                              "Received: from sender.example ([203.0.113.250]) by first.example;\r\n"
                              "Subject: hello\r\n\r\nHello\r\n");
        QFile::rename(tmp, Maildir() + QStringLiteral("/new/") + QLatin1String(name));
    };
    deliver("1700000001.M1P1.test");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.DnsStatusShown().isEmpty(); }, 15000));
    EXPECT_EQ(dlg.DnsStatusShown(), RBLChecker::OutageStatusText());
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(dlg.TrayIcon().toolTip(), QStringLiteral("Vellory\n") + RBLChecker::OutageStatusText());

    vtest::Dnsmasq dns;
    dns.Zone(QStringLiteral("bl.test")).A(QStringLiteral("2.0.0.127.bl.test"), QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(dns.Start());
    // Changed under the running dialog with no apply or restart. The second message then brings
    // the new check that clears the status.
    WriteSettingText(QStringLiteral("RBL"), QStringLiteral("DnsServers"), dns.ServerSetting());
    deliver("1700000002.M2P2.test");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.DnsStatusShown().isEmpty(); }, 15000));
    EXPECT_FALSE(label->isVisible());
    EXPECT_EQ(dlg.TrayIcon().toolTip(), QStringLiteral("Vellory"));
}
