#include "store/maildirlock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// $XDG_RUNTIME_DIR/vellory, else a private folder in the cache directory; made 0700 and
// refused when it belongs to someone else or others may write it.
QString PrivateLockDir()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString base = runtime.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) : runtime;
    const QString dir = base + QStringLiteral("/vellory");
    QDir().mkpath(base);
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    struct stat st {};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 0077) != 0)
        return {};
    return dir;
}

} // namespace

MaildirLock::MaildirLock(const QString& maildirPath)
{
    QString canonical = QFileInfo(maildirPath).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QDir(maildirPath).absolutePath();
    const QString dir = PrivateLockDir();
    if (dir.isEmpty())
        return;
    // Named after the canonical path; hashed, since a path can outgrow a file name.
    const QByteArray hash = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex();
    m_strPath = dir + QStringLiteral("/maildir-") + QString::fromLatin1(hash.left(32)) + QStringLiteral(".lock");
    m_pLock = std::make_unique<QLockFile>(m_strPath);
    m_pLock->setStaleLockTime(0); // only a lock whose process is gone is stale
}

MaildirLock::~MaildirLock() = default;

bool MaildirLock::TryLock()
{
    return m_pLock && m_pLock->tryLock(0);
}

QString MaildirLock::HolderText() const
{
    if (!m_pLock)
        return QStringLiteral("no private folder for the lock could be made");
    qint64 pid = 0;
    QString host;
    QString app;
    if (m_pLock->error() == QLockFile::LockFailedError && m_pLock->getLockInfo(&pid, &host, &app))
        return QStringLiteral("process %1 on %2").arg(pid).arg(host);
    return QStringLiteral("the lock file %1 cannot be made").arg(m_strPath);
}
