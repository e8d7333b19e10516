/*
 * Only works out paths: it loads nothing, and the installed path is returned without checking that
 * it exists.
 */
#include "privatelibrary.h"

#include <QFile>
#include <QFileInfo>

#include <climits>
#include <unistd.h>

QString PrivateLibraryPath(const QString& executableDir, QLatin1StringView fileName)
{
    const QString beside = executableDir + u'/' + fileName;
    if (QFileInfo::exists(beside))
        return beside;
    return QStringLiteral(VELLORY_PRIVATE_LIB_DIR) + u'/' + fileName;
}

QString ExecutableDirectory()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink truncates silently, so a completely filled buffer counts as a cut path.
    if (n <= 0 || size_t(n) == sizeof path)
        return {};
    return QFileInfo(QFile::decodeName(QByteArray(path, n))).absolutePath();
}
