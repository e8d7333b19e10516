#include "shell/cvellorydlg.h"

#include "rbl/rblcheck.h"
#include "settings/settings.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <QTimer>

#include <ctime>

namespace {

QString Maildir() { return qEnvironmentVariable("MAILDIR"); }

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
        WriteSettingFlag(QStringLiteral("RBL"), QStringLiteral("Enabled"), 0);
        MakeMaildir();
    }

    void Gesture(CVelloryDlg& dlg, QSystemTrayIcon::ActivationReason reason)
    {
        Q_EMIT dlg.TrayIcon().activated(reason);
    }

    // Past the double-click time, with the event loop running.
    void WaitPastDoubleClick()
    {
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 300);
    }

    QAction* MenuAction(CVelloryDlg& dlg, const QString& text)
    {
        for (QAction* a : dlg.TrayIcon().contextMenu()->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }

    RBLChecker rbl;
};

} // namespace

TEST_F(MainWindow, TheCloseBoxAndEscapeMinimiseAndOnlyCloseEndsTheRun)
{
    CVelloryDlg dlg(QString(), rbl);
    bool closedByBox = false, escaped = false;
    int finishedBeforeClose = 0;
    QObject::connect(&dlg, &QDialog::finished, [&] { ++finishedBeforeClose; });
    QTimer::singleShot(0, [&] {
        dlg.close();
        QCoreApplication::processEvents();
        // No tray host offscreen: the window stays on the taskbar, minimised.
        closedByBox = dlg.isMinimized() && dlg.isVisible() && finishedBeforeClose == 0;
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
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg.isMinimized());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.isMinimized(); }, 3000));
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(MainWindow, WithAMailClientTheSingleClickTogglesItsWindowInstead)
{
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
    const Case cases[] = {
        {"-mini", 0, true}, {"-MINI", 0, true}, {"", 1, true}, {"", 0, false}, {"-mini x", 0, false},
    };
    for (const Case& c : cases) {
        WriteSettingFlag(QStringLiteral("General"), QStringLiteral("AutoHide"), c.autoHide);
        CVelloryDlg dlg(QString::fromLatin1(c.commandLine), rbl);
        QTimer::singleShot(0, [&] {
            // The window is painted once, then goes.
            const bool minimised = QTest::qWaitFor([&] { return dlg.isMinimized(); }, 500);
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
    for (QPushButton* b : dlg.findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
        (b->isVisible() ? shown : hidden) << b->text();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("&Apply"), QStringLiteral("&Hide")}));
    EXPECT_EQ(hidden, QStringList{QStringLiteral("&Close")});
    EXPECT_EQ(dlg.Sheet().parentWidget(), &dlg);
    EXPECT_EQ(dlg.Sheet().count(), 3);
    EXPECT_EQ(dlg.Sheet().tabText(0), QStringLiteral("General"));
    EXPECT_EQ(dlg.Sheet().tabText(1), QStringLiteral("RBL Options"));
    EXPECT_EQ(dlg.Sheet().tabText(2), QStringLiteral("Message"));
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
    ASSERT_TRUE(vtest::WriteFile(Maildir() + QStringLiteral("/tmp/1700000000.M1P1.test"),
                                 "From: Ann <ann@example.org>\r\nSubject: Lunch & more\r\n"
                                 "Message-ID: <1@example.org>\r\n\r\nHello\r\n"));
    ASSERT_TRUE(QFile::rename(Maildir() + QStringLiteral("/tmp/1700000000.M1P1.test"), file));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Popup().isVisible(); }, 5000));
    EXPECT_TRUE(dlg.Popup().Text().contains(QStringLiteral("Lunch & more"))) << dlg.Popup().Text().toStdString();
    QDir newDir(Maildir() + QStringLiteral("/new"));
    QDir curDir(Maildir() + QStringLiteral("/cur"));
    QByteArray marked;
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
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    QTest::qWait(3000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    // Three ticks of the one-second timer take next to nothing; a busy loop would take all of
    // the three seconds.
    EXPECT_LT(cpu, 1.5);
    EXPECT_TRUE(dlg.IsTrayTimerActive());
}
