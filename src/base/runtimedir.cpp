/*
 * Picks a base folder, creates the private one inside it, then checks what stands there; failures
 * write *error, which must not be null, and success leaves it untouched.
 */
#include "runtimedir.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString PrivateRuntimeDirectory(QString* error)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString base = runtime.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                             : runtime;
    if (base.isEmpty()) {
        *error = QStringLiteral("no run-time or cache folder");
        return {};
    }
    QDir().mkpath(base);
    const QString dir = base + QStringLiteral("/vellory");
    const QByteArray path = QFile::encodeName(dir);
    // EEXIST passes because the checks below judge an existing folder like a new one.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = dir + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    // lstat does not follow a symbolic link, so a link fails S_ISDIR. Mode 0750 leaves 050 under
    // the mask and is refused.
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 077) != 0) {
        *error = dir + QStringLiteral(": not a private folder of this user");
        return {};
    }
    return dir;
}
