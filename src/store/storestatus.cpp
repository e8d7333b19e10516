#include "store/storestatus.h"

#include <QFile>

#include <cerrno>
#include <cstring>

StoreStatus StoreStatus::FromErrno(const QByteArray& path)
{
    // A call that failed without saying why still failed.
    return Failure(errno != 0 ? errno : EIO, path);
}

QString StoreStatus::Text() const
{
    if (Ok())
        return {};
    return QFile::decodeName(m_path) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(m_error));
}
