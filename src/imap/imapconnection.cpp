/*
 * Runs an IMAP session on a second thread and hands its results back as signals. ImapConnection
 * posts each request to the Worker's event loop, where the blocking network calls take place, and
 * the Worker's signals return through queued connections. The session belongs to the Worker alone
 * and is touched on its thread only. Open first settles where the secret comes from, since one of
 * the sources must be read on the caller's thread.
 */
#include "imapconnection.h"

#include "passwordsource.h"
#include "secretservice.h"

// The object on the connection's thread: every slot runs there, one at a time.
class ImapConnection::Worker : public QObject {
    Q_OBJECT
public:
    // With no secret given, it is fetched here.
    void Open(const ImapSettings& settings, Secret secret)
    {
        // The old session goes first, so a failure further down leaves none behind and ListFolders
        // then answers "not logged in".
        m_session.reset();
        if (secret.value.isEmpty())
            secret = FetchSecret(settings);
        if (!secret.error.isEmpty()) {
            Q_EMIT Failed(secret.error);
            return;
        }
        m_session = std::make_unique<ImapSession>(settings);
        QString error = m_session->Connect();
        if (error.isEmpty())
            error = m_session->Login(secret.value);
        // Done whether or not the login worked, and before either signal is sent.
        Forget(secret);
        if (!error.isEmpty()) {
            m_session.reset();
            Q_EMIT Failed(error);
            return;
        }
        Q_EMIT LoggedIn(m_session->Security());
    }

    void ListFolders()
    {
        if (!m_session) {
            Q_EMIT Failed(QStringLiteral("not logged in"));
            return;
        }
        QList<ImapFolder> folders;
        const QString error = m_session->ListFolders(&folders);
        if (!error.isEmpty())
            Q_EMIT Failed(error);
        else
            Q_EMIT FoldersListed(folders);
    }

    void Close() { m_session.reset(); }

Q_SIGNALS:
    void LoggedIn(const QString& security);
    void FoldersListed(const QList<ImapFolder>& folders);
    void Failed(const QString& reason);

private:
    std::unique_ptr<ImapSession> m_session;
};

ImapConnection::ImapConnection(QObject* parent)
    : QObject(parent)
    , m_worker(new Worker)
{
    // A queued signal stores copies of its arguments, for which Qt must know the type at run time.
    qRegisterMetaType<QList<ImapFolder>>();
    // Qt moves only objects without a parent, so the worker is created without one and deleted
    // through the thread's finished signal instead.
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &Worker::LoggedIn, this, &ImapConnection::LoggedIn, Qt::QueuedConnection);
    connect(m_worker, &Worker::FoldersListed, this, &ImapConnection::FoldersListed, Qt::QueuedConnection);
    connect(m_worker, &Worker::Failed, this, &ImapConnection::Failed, Qt::QueuedConnection);
    m_thread.setObjectName(QStringLiteral("imap"));
    m_thread.start();
}

ImapConnection::~ImapConnection()
{
    // The worker is deleted as the thread finishes, and its session logs out then.
    m_thread.quit();
    // Destroying a QThread that still runs aborts the program, and m_thread is destroyed right
    // after this body.
    m_thread.wait();
}

void ImapConnection::Open(const ImapSettings& settings, const QByteArray& typedSecret)
{
    // The settings are captured by value because the request runs after Open has returned, when
    // the caller's object may be gone.
    auto open = [this, settings](Secret secret) {
        QMetaObject::invokeMethod(
            m_worker, [w = m_worker, settings, secret]() mutable { w->Open(settings, std::move(secret)); },
            Qt::QueuedConnection);
    };
    if (!typedSecret.isEmpty()) {
        open(Secret{typedSecret, QString(), QStringLiteral("the password typed")});
        return;
    }
    if (ChooseSecretSource(settings) != SecretSource::SecretService) {
        // An empty secret tells the worker to fetch it itself, on its own thread.
        open(Secret());
        return;
    }
    // QtKeychain answers through this thread's event loop; the connection's thread blocks in
    // the network and has none to spare.
    ReadSecretServicePassword(settings, this, [this, open](Secret secret) {
        // A failed read is reported straight from here; the worker never hears of the request.
        if (secret.error.isEmpty())
            open(std::move(secret));
        else
            Q_EMIT Failed(secret.error);
    });
}

void ImapConnection::ListFolders()
{
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->ListFolders(); }, Qt::QueuedConnection);
}

void ImapConnection::Close()
{
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->Close(); }, Qt::QueuedConnection);
}

#include "imapconnection.moc"
