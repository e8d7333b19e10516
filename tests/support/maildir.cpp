/*
 * Builds Maildir++ trees on disk, puts messages into them and reads them back. Paths all start
 * from m_root through FolderPath and FilePath. Messages are written under tmp/ first and then
 * appear in their final directory by a rename or a hard link, so a reader of new/ or cur/ never
 * meets a half-written file. Writing methods report failure as an empty string. The constructor
 * makes the Inbox alone, so another folder needs MakeFolder before a delivery to it.
 */
#include "support/maildir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtest {

namespace {

void MakeMaildirDirs(const QString& path)
{
    // The empty suffix comes first because mkdir makes no parents. Results are ignored, so
    // directories that already exist are left as they are.
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        ::mkdir(QFile::encodeName(path + QLatin1String(sub)).constData(), 0700);
}

bool WriteNew(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // NewOnly makes the open fail when the file exists. The flush brings write errors to light
    // here, before the file is moved into place.
    return f.open(QIODevice::WriteOnly | QIODevice::NewOnly) && f.write(bytes) == bytes.size() && f.flush();
}

} // namespace

Maildir::Maildir(QString root)
    : m_root(root.isEmpty() ? qEnvironmentVariable("MAILDIR") : std::move(root))
{
    // Makes missing parents too, which the mkdir calls of MakeMaildirDirs cannot.
    QDir().mkpath(m_root);
    MakeMaildirDirs(m_root);
}

QString Maildir::FolderPath(const QString& folder) const
{
    if (folder.isEmpty() || folder == QLatin1String("Inbox"))
        return m_root;
    // Subfolders are not nested: "Work.Sub" becomes the single directory ".Work.Sub" directly
    // under the root.
    return m_root + QStringLiteral("/.") + folder;
}

QString Maildir::MakeFolder(const QString& folder)
{
    const QString path = FolderPath(folder);
    MakeMaildirDirs(path);
    QFile marker(path + QStringLiteral("/maildirfolder"));
    marker.open(QIODevice::WriteOnly);
    return path;
}

QString Maildir::UniqueBase()
{
    static std::atomic<int> counter{0};
    // At 1700000000123 ms the name starts "1700000000.M123000P": whole seconds, then the remaining
    // 123 ms as microseconds. The counter, shared by all Maildir objects of the process, separates
    // names made within the same millisecond.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Zero-padded, so that byte order of names is the order of delivery within a second.
    return QStringLiteral("%1.M%2P%3Q%4.vtest")
        .arg(now / 1000)
        .arg(now % 1000 * 1000, 6, 10, QLatin1Char('0'))
        .arg(::getpid())
        .arg(++counter, 6, 10, QLatin1Char('0'));
}

QString Maildir::Place(const QString& folder, const QString& sub, const QString& fileName, const QByteArray& message)
{
    // The tmp/ name is a fresh one, so a caller's fixed fileName cannot collide there.
    const QString tmp = FilePath(folder, QStringLiteral("tmp"), UniqueBase());
    if (!WriteNew(tmp, message))
        return {};
    const QString target = FilePath(folder, sub, fileName);
    // A plain rename would silently replace an existing message; with RENAME_NOREPLACE the call
    // fails instead.
    if (::renameat2(AT_FDCWD, QFile::encodeName(tmp).constData(), AT_FDCWD, QFile::encodeName(target).constData(),
                    RENAME_NOREPLACE) != 0) {
        QFile::remove(tmp);
        return {};
    }
    return fileName;
}

QString Maildir::Deliver(const QByteArray& message, const QString& folder, const QString& fileName)
{
    const QString name = fileName.isEmpty() ? UniqueBase() + QStringLiteral(",S=%1").arg(message.size()) : fileName;
    return Place(folder, QStringLiteral("new"), name, message);
}

QString Maildir::DeliverByLink(const QByteArray& message, const QString& folder)
{
    const QString name = UniqueBase() + QStringLiteral(",S=%1").arg(message.size());
    const QString tmp = FilePath(folder, QStringLiteral("tmp"), name);
    if (!WriteNew(tmp, message))
        return {};
    // link also fails when the name is taken. The tmp/ name goes either way: after success the
    // file lives on through its name in new/.
    const bool linked = ::link(QFile::encodeName(tmp).constData(),
                               QFile::encodeName(FilePath(folder, QStringLiteral("new"), name)).constData()) == 0;
    QFile::remove(tmp);
    return linked ? name : QString();
}

QStringList Maildir::Files(const QString& folder, const QString& sub) const
{
    QStringList names = QDir(FolderPath(folder) + QLatin1Char('/') + sub).entryList(QDir::Files | QDir::System);
    // Sorted on the encoded names, since QString compares UTF-16 units, whose order can differ
    // from that of the bytes on disk.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QFile::encodeName(a) < QFile::encodeName(b);
    });
    return names;
}

QByteArray Maildir::Read(const QString& folder, const QString& sub, const QString& fileName) const
{
    QFile f(FilePath(folder, sub, fileName));
    // A file that cannot be opened gives the same empty result as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString Maildir::FilePath(const QString& folder, const QString& sub, const QString& fileName) const
{
    return FolderPath(folder) + QLatin1Char('/') + sub + QLatin1Char('/') + fileName;
}

QByteArray Maildir::Message(const QString& subject, const QByteArray& lineEnd, const QByteArray& extraHeaders)
{
    QByteArray m;
    m += "Received: from relay.example.net (relay.example.net [192.0.2.10])" + lineEnd;
    m += "\tby mx.example.org; Fri, 18 Dec 2026 10:00:00 +0000" + lineEnd;
    m += "From: Sender <sender@example.net>" + lineEnd;
    m += "To: user@example.org" + lineEnd;
    m += "Subject: " + subject.toUtf8() + lineEnd;
    m += "Message-ID: <" + QByteArray::number(qHash(subject)) + "@example.net>" + lineEnd;
    m += "Content-Type: text/plain; charset=us-ascii" + lineEnd;
    // These must end with their own line end, or the next one would merely finish the last header
    // and leave no blank line before the body.
    m += extraHeaders;
    m += lineEnd;
    m += "Body line one." + lineEnd + "Body line two." + lineEnd;
    return m;
}

} // namespace vtest
