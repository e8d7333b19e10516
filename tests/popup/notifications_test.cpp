// The announcement through the desktop's notification service, as a Wayland session gets it:
// a private session bus with a notification service that records what it is sent.

#include "popup/dlgmsn.h"

#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QMutex>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QVariantMap>

namespace {

struct Received {
    QString appName, summary, body;
    uint replacesId = 0;
    int timeout = 0;
};

class NotificationService : public QObject {
    Q_OBJECT
public:
    QList<Received> Calls()
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    uint Record(const Received& r)
    {
        QMutexLocker lock(&m_mutex);
        m_calls << r;
        return uint(m_calls.size()) + 40;
    }
    QStringList capabilities;

private:
    QMutex m_mutex;
    QList<Received> m_calls;
};

class NotificationsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationsAdaptor(NotificationService* parent) : QDBusAbstractAdaptor(parent), m_service(parent) {}
public Q_SLOTS:
    QStringList GetCapabilities() { return m_service->capabilities; }
    uint Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int timeout)
    {
        return m_service->Record({appName, summary, body, replacesId, timeout});
    }

private:
    NotificationService* m_service;
};

// The service answers on a thread and a connection of its own, so the popup's blocking calls
// are answered while the test's thread waits in them.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--print-address")});
        ASSERT_TRUE(bus.waitForReadyRead(10000)) << bus.readAllStandardError().constData();
        const QString address = QString::fromUtf8(bus.readLine().trimmed());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        new NotificationsAdaptor(&service);
        service.moveToThread(&thread);
        thread.start();
        QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("service"));
        ASSERT_TRUE(connection.isConnected());
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        thread.quit();
        thread.wait();
        bus.terminate();
        bus.waitForFinished(5000);
    }

    QProcess bus;
    QThread thread;
    NotificationService service;
};

} // namespace

TEST_F(Desktop, AnnouncementsGoToTheNotificationServiceAndReplaceEachOther)
{
    CDlgMSN popup;
    popup.CreatePopup();
    EXPECT_FALSE(popup.UsesDesktopNotifications()); // offscreen, not Wayland: the own popup
    popup.UseDesktopNotifications();
    popup.ShowPopup(QStringLiteral("New message [Lunch] from Ann <ann@example.org>.\r\n(utf-8)"));
    service.capabilities = {QStringLiteral("body"), QStringLiteral("body-markup")};
    popup.ShowPopup(QStringLiteral("second & <last>"));
    const QList<Received> calls = service.Calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].appName, QStringLiteral("Vellory"));
    EXPECT_EQ(calls[0].summary, QStringLiteral("Vellory"));
    EXPECT_EQ(calls[0].body, QStringLiteral("New message [Lunch] from Ann <ann@example.org>.\n(utf-8)"));
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_EQ(calls[0].timeout, CDlgMSN::kHoldMs);
    // Where the service reads markup, the text is escaped so it shows as written.
    EXPECT_EQ(calls[1].body, QStringLiteral("second &amp; &lt;last&gt;"));
    EXPECT_EQ(calls[1].replacesId, 41u);
    // The window of its own stays shut.
    QTest::qWait(100);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_FALSE(popup.IsStepping());
}

#include "notifications_test.moc"
