/*
 * Reads and stores the account's password through QtKeychain jobs that report back by signal.
 * MakeJob gives both kinds of job the same service and key, so a read finds what a store wrote,
 * and JobError words their failures. ObtainSecret is the blocking way in: it leaves the file and
 * command sources to FetchSecret and otherwise spins a local event loop until the read job has
 * answered.
 */
#include "secretservice.h"

#include <QEventLoop>

#include <qt6keychain/keychain.h>

namespace {

const QString kService = QStringLiteral("vellory-imap");

QString EntryName(const ImapSettings& s) { return s.user + QLatin1Char('@') + s.host; }

// For failed jobs only: the default branch would word NoError as a failure too.
QString JobError(const QKeychain::Job& job, const ImapSettings& s)
{
    const QString otherSources = QStringLiteral("set [IMAP] PasswordCommand, or hand the password over as the systemd "
                                                "credential %1")
                                     .arg(QLatin1String(kCredentialName));
    switch (job.error()) {
    case QKeychain::EntryNotFound:
        return QStringLiteral("no password: the Secret Service holds none for %1; store it there, or %2")
            .arg(EntryName(s), otherSources);
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        return QStringLiteral("the Secret Service refused the password of %1: %2").arg(EntryName(s), job.errorString());
    default:
        // No Secret Service (no session bus, no keyring running) comes here too.
        return QStringLiteral("no password from the Secret Service for %1 (%2); %3")
            .arg(EntryName(s), job.errorString(), otherSources);
    }
}

// The job is a child of `context` and deletes itself after finishing, so a caller must not keep
// the pointer once it has started the job.
template <typename Job>
Job* MakeJob(const ImapSettings& settings, QObject* context)
{
    auto* job = new Job(kService, context);
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    job->setKey(EntryName(settings));
    return job;
}

} // namespace

void ReadSecretServicePassword(const ImapSettings& settings, QObject* context, std::function<void(Secret)> done)
{
    auto* job = MakeJob<QKeychain::ReadPasswordJob>(settings, context);
    // `settings` is captured by value because the caller's object may be gone when the job
    // finishes. With `context` as receiver, the connection ends when that object is deleted.
    QObject::connect(job, &QKeychain::Job::finished, context, [settings, done = std::move(done)](QKeychain::Job* finished) {
        auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
        Secret s;
        s.source = QStringLiteral("the Secret Service");
        if (read->error() != QKeychain::NoError)
            s.error = JobError(*read, settings);
        else
            s.value = read->binaryData();
        // An empty password becomes an error, so the receiver can rely on `error` alone.
        if (s.error.isEmpty() && s.value.isEmpty())
            s.error = QStringLiteral("the Secret Service holds an empty password for %1").arg(EntryName(settings));
        done(s);
        // `done` received its own Secret. If it kept that one, the overwrite here detaches first
        // and leaves the kept bytes intact.
        Forget(s);
    });
    job->start();
}

void StoreSecretServicePassword(const ImapSettings& settings, const QByteArray& secret, QObject* context,
                                std::function<void(QString)> done)
{
    auto* job = MakeJob<QKeychain::WritePasswordJob>(settings, context);
    job->setBinaryData(secret);
    QObject::connect(job, &QKeychain::Job::finished, context, [settings, done = std::move(done)](QKeychain::Job* finished) {
        done(finished->error() == QKeychain::NoError ? QString() : JobError(*finished, settings));
    });
    job->start();
}

Secret ObtainSecret(const ImapSettings& settings)
{
    if (ChooseSecretSource(settings) != SecretSource::SecretService)
        return FetchSecret(settings);
    Secret secret;
    QEventLoop loop;
    // Capturing by reference works because exec() below holds this frame until the callback has
    // run and quit the loop.
    ReadSecretServicePassword(settings, &loop, [&](Secret s) {
        secret = std::move(s);
        loop.quit();
    });
    loop.exec();
    return secret;
}
