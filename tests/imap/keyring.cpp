/*
 * Runs a session bus and a GNOME Keyring as child processes and stores passwords there through the
 * program's own code. The bus starts first and its address goes into the environment, from which
 * the keyring takes it.
 */
#include "keyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include "imap/secretservice.h"

namespace vtest {

PrivateKeyring::~PrivateKeyring()
{
    // The keyring goes before the bus it is connected to. Each gets 5 s to end by itself before it
    // is killed.
    for (QProcess* p : {&m_keyring, &m_bus}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
            p->waitForFinished(5000);
        }
    }
}

bool PrivateKeyring::Start()
{
    // --nofork keeps the daemon our direct child, so that the destructor can stop it.
    m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                QStringLiteral("--print-address")});
    if (!m_bus.waitForReadyRead(10000))
        return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.readLine().trimmed());

    // --unlock reads the login keyring's password from stdin and creates the keyring.
    m_keyring.setProcessChannelMode(QProcess::ForwardedChannels);
    m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                    {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock")});
    if (!m_keyring.waitForStarted(10000))
        return false;
    m_keyring.write("keyring-password");
    m_keyring.waitForBytesWritten(10000);
    // The end of input tells the daemon that the password is complete.
    m_keyring.closeWriteChannel();

    QDBusConnection bus = QDBusConnection::sessionBus();
    QElapsedTimer t;
    t.start();
    // A started process need not have claimed its name yet, so this polls until it has, for at
    // most 10 s.
    while (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
        if (t.elapsed() > 10000 || m_keyring.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(20);
    }
    return true;
}

QString PrivateKeyring::Store(const ImapSettings& account, const QByteArray& secret)
{
    QEventLoop loop;
    // Stays in place when the timer ends the loop first.
    QString error = QStringLiteral("no answer");
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // a bound, far beyond any real answer
    StoreSecretServicePassword(account, secret, &loop, [&](const QString& e) {
        error = e;
        loop.quit();
    });
    loop.exec();
    return error;
}

} // namespace vtest
