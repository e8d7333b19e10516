// The tray through a StatusNotifierItem host (KDE, GNOME's AppIndicator): such hosts send no
// double click, so there the middle click opens the options. A private session bus with a
// watcher that says a host is registered stands for the desktop.

#include "shell/cvellorydlg.h"

#include "rbl/rblcheck.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDir>
#include <QProcess>
#include <QTest>


namespace {

class Watcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
};

class WatcherAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
public:
    explicit WatcherAdaptor(Watcher* parent) : QDBusAbstractAdaptor(parent) {}
    bool IsStatusNotifierHostRegistered() const { return true; }
public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString&) {}
};

} // namespace

TEST(TraySni, TheMiddleClickOpensTheOptions)
{
    // The bus must be there before anything in this process first asks for it.
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                              QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForReadyRead(10000)) << bus.readAllStandardError().constData();
    const QByteArray address = bus.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QDBusConnection session = QDBusConnection::sessionBus();
    ASSERT_TRUE(session.isConnected());
    Watcher watcher;
    new WatcherAdaptor(&watcher);
    ASSERT_TRUE(session.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
    ASSERT_TRUE(session.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    WriteSettingFlag(QStringLiteral("RBL"), QStringLiteral("Enabled"), 0);
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(qEnvironmentVariable("MAILDIR") + QLatin1Char('/') + QLatin1String(sub));
    RBLChecker rbl;
    {
        CVelloryDlg dlg(QString(), rbl);
        dlg.show();
        dlg.OnCommand(CVelloryDlg::kCmdHide);
        QCoreApplication::processEvents();
        ASSERT_TRUE(!dlg.isVisible() || dlg.isMinimized());
        Q_EMIT dlg.TrayIcon().activated(QSystemTrayIcon::MiddleClick);
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_FALSE(dlg.isMinimized());
    }
    bus.terminate();
    bus.waitForFinished(5000);
}

#include "tray_sni_test.moc"
