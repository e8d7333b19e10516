#include "store/maildirlock.h"

#include "base/runtimedir.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How old a lock file that names no process must be before it counts as a killed holder's.
constexpr qint64 kUnnamedLockStaleMs = 2000;

} // namespace

MaildirLock::MaildirLock(const QString& maildirPath)
{
    QString canonical = QFileInfo(maildirPath).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QDir(maildirPath).absolutePath();
    QString error; // HolderText says that no private folder could be made
    const QString dir = PrivateRuntimeDirectory(&error);
    if (dir.isEmpty())
        return;
    // Named after the canonical path; hashed, since a path can outgrow a file name.
    const QByteArray hash = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex();
    m_strPath = dir + QStringLiteral("/maildir-") + QString::fromLatin1(hash.left(32)) + QStringLiteral(".lock");
    m_pLock = std::make_unique<QLockFile>(m_strPath);
    m_pLock->setStaleLockTime(0); // only a lock whose process is gone is stale
}

MaildirLock::~MaildirLock()
{
    m_pLock.reset(); // the lock file goes before the flock that vouches for it (m_holderFd)
}

MaildirLock::Holder MaildirLock::TakeHolderLock()
{
    if (m_holderFd.get() < 0)
        m_holderFd = Fd(::open(QFile::encodeName(m_strPath + QStringLiteral(".held")).constData(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (m_holderFd.get() < 0)
        return Holder::Unknown;
    return ::flock(m_holderFd.get(), LOCK_EX | LOCK_NB) == 0 ? Holder::Ours : Holder::Elsewhere;
}

bool MaildirLock::TryLock()
{
    if (!m_pLock)
        return false;
    switch (TakeHolderLock()) {
    case Holder::Elsewhere:
        m_heldElsewhere = true;
        return false;
    case Holder::Ours:
        // Whoever the lock file names is gone, even where its process id belongs to another
        // process by now, and so is a holder killed before it wrote its id into the file.
        if (m_pLock->tryLock(0))
            return true;
        return m_pLock->error() == QLockFile::LockFailedError && m_pLock->removeStaleLockFile() && m_pLock->tryLock(0);
    case Holder::Unknown:
        break;
    }
    if (m_pLock->tryLock(0))
        return true;
    // Without the flock file: a holder killed between making the lock file and writing its
    // process into it leaves a file that names no process, which would lock the Maildir for
    // good: it is stale once it is older than writing a process id takes.
    qint64 pid = 0;
    QString host;
    QString app;
    const QFileInfo file(m_strPath);
    if (m_pLock->error() != QLockFile::LockFailedError || m_pLock->getLockInfo(&pid, &host, &app)
        || !file.exists() || file.lastModified().msecsTo(QDateTime::currentDateTime()) < kUnnamedLockStaleMs)
        return false;
    return m_pLock->removeStaleLockFile() && m_pLock->tryLock(0);
}

QString MaildirLock::HolderText() const
{
    if (!m_pLock)
        return QStringLiteral("no private folder for the lock could be made");
    qint64 pid = 0;
    QString host;
    QString app;
    if ((m_heldElsewhere || m_pLock->error() == QLockFile::LockFailedError) && m_pLock->getLockInfo(&pid, &host, &app))
        return QStringLiteral("process %1 on %2").arg(pid).arg(host);
    return QStringLiteral("the lock file %1 cannot be made").arg(m_strPath);
}
