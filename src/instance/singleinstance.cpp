/*
 * Makes this process the running instance or passes its request to the one that already listens,
 * in one-line messages over a local socket. ClaimInstance is the client side and, when nobody
 * answers, sets up the server; OnNewConnection and OnReadyRead then serve later starts from the
 * event loop. The lock is held for the whole of ClaimInstance, so that connecting, clearing a dead
 * socket and listening are one step as seen by other starts.
 */
#include "singleinstance.h"

#include "settings/settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Three requests, then the two replies (kDone, kHeadless). The line end is part of each message,
// since both sides wait for a complete line.
const QByteArray kShow = "show\n";
const QByteArray kClose = "close\n";
const QByteArray kProbe = "probe\n";
const QByteArray kDone = "done\n";
const QByteArray kHeadless = "headless\n";
constexpr int kConnectMs = 1000;
// A Close on the other side stops the watch and the mail client first.
constexpr int kReplyMs = 30000;
// Shorter than kReplyMs: a start that queues behind one waiting for a slow Close gives up after
// this time and returns Failed.
constexpr int kLockMs = 10000;
// Bytes a message may have; the longest, "headless\n", takes 9.
constexpr int kMaxRequest = 16;

// "instance-" and a digest of the settings file's absolute path: a socket path must stay
// short (108 bytes), whatever the path.
QString InstanceName()
{
    const QByteArray path = QFile::encodeName(QFileInfo(SettingsPath()).absoluteFilePath());
    return QStringLiteral("instance-")
           + QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(16));
}

QByteArray RequestLine(SingleInstance::Request request)
{
    switch (request) {
    case SingleInstance::Request::Show: return kShow;
    case SingleInstance::Request::Close: return kClose;
    case SingleInstance::Request::Probe: return kProbe;
    }
    return kProbe;
}

} // namespace

SingleInstance::SingleInstance(QString directory, Role role, QObject* parent)
    : QObject(parent), m_strDir(std::move(directory)), m_role(role)
{
    // On failure the folder stays empty and the reason is in m_strError; ClaimInstance then
    // returns Failed.
    if (m_strDir.isEmpty())
        m_strDir = PrivateRuntimeDirectory(&m_strError);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::SocketPath() const
{
    return m_strDir + QLatin1Char('/') + InstanceName();
}

SingleInstance::Claim SingleInstance::ClaimInstance(Request request, bool takeOver)
{
    if (m_strDir.isEmpty())
        return Claim::Failed;
    QLockFile lock(SocketPath() + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockMs)) {
        m_strError = QStringLiteral("another start holds %1").arg(lock.fileName());
        return Claim::Failed;
    }
    QLocalSocket peer;
    peer.connectToServer(SocketPath());
    if (peer.waitForConnected(kConnectMs)) {
        peer.write(RequestLine(request));
        peer.waitForBytesWritten(kConnectMs);
        // The reply, or the end of a process that closed itself.
        while (!peer.canReadLine() && peer.state() == QLocalSocket::ConnectedState
               && peer.waitForReadyRead(kReplyMs)) {
        }
        // When the peer closed or the wait ran out there is no line: the flag becomes false and
        // the result is still Delivered.
        m_runningHeadless = peer.canReadLine() && peer.readLine(kMaxRequest + 1) == kHeadless;
        return Claim::Delivered;
    }
    // A refused connection means that the socket file is there but nobody listens on it. Other
    // errors, such as a missing file, remove nothing.
    const bool stale = peer.error() == QLocalSocket::ConnectionRefusedError;
    // Comes before the removal, so a mere look leaves the socket file alone.
    if (!takeOver)
        return Claim::NoneRunning;
    if (stale)
        QLocalServer::removeServer(SocketPath());
    m_pServer = new QLocalServer(this);
    // Has to be set before listen(), which creates the socket with these access rights.
    m_pServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_pServer->listen(SocketPath())) {
        m_strError = SocketPath() + QStringLiteral(": ") + m_pServer->errorString();
        delete m_pServer;
        m_pServer = nullptr;
        return Claim::Failed;
    }
    connect(m_pServer, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
    return Claim::Listening;
}

void SingleInstance::OnNewConnection()
{
    while (QLocalSocket* socket = m_pServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        // Data that came in before readyRead was connected would raise no signal, so the socket is
        // looked at once by hand.
        OnReadyRead(socket);
    }
}

void SingleInstance::OnReadyRead(QLocalSocket* socket)
{
    if (!socket->canReadLine()) {
        // An incomplete line waits for the next readyRead, but more than 16 bytes without a line
        // end drop the connection.
        if (socket->bytesAvailable() > kMaxRequest)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequest + 1);
    if (line == kShow || line == kClose || line == kProbe) {
        // A headless instance has no window to show.
        if (line == kClose || (line == kShow && m_role == Role::Tray))
            Q_EMIT RequestReceived(line == kClose ? Request::Close : Request::Show);
        // Written after the emit, so directly connected slots have finished when the sender reads
        // it. A Probe, or a Show sent to a headless instance, is answered without any emit.
        socket->write(m_role == Role::Headless ? kHeadless : kDone);
        // Tries to send the reply now rather than from the event loop, which a Close may just have
        // told to end.
        socket->flush();
    }
    // An unknown line ends here as well, without a reply.
    socket->disconnectFromServer();
}
