#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vtest {

// A Maildir++ tree on disk for tests: the Inbox at the root (cur/ new/ tmp/) and top-level
// folders ".Name". Folder names below: empty or "Inbox" for the root, else the Name of
// ".Name" (dots allowed, for subfolders such as "Work.Sub"). Sub-folders: "new", "cur", "tmp".
class Maildir {
public:
    // At `root` (made if missing); by default $MAILDIR, which the test main points into the
    // test's own temporary folder.
    explicit Maildir(QString root = {});

    QString Root() const { return m_root; }
    QString FolderPath(const QString& folder) const;
    // Makes ".Name" with cur/ new/ tmp/ and "maildirfolder"; returns its path.
    QString MakeFolder(const QString& folder);

    // A fresh unique base name, "<time>.M<n>P<pid>Q<counter>.vtest".
    static QString UniqueBase();

    // Delivers as a mail server does: written to tmp/, then renamed into new/. Returns the
    // file name in new/ ("<unique base>,S=<size>" unless `fileName` is given).
    QString Deliver(const QByteArray& message, const QString& folder = {}, const QString& fileName = {});
    // The same, but the last step is a hard link into new/ and an unlink of the tmp/ file.
    QString DeliverByLink(const QByteArray& message, const QString& folder = {});
    // Puts a file at folder/sub/fileName through tmp/ (e.g. into cur/ with flags ":2,S").
    QString Place(const QString& folder, const QString& sub, const QString& fileName, const QByteArray& message);

    // File names in folder/sub, in byte order; hidden names left out.
    QStringList Files(const QString& folder, const QString& sub) const;
    QByteArray Read(const QString& folder, const QString& sub, const QString& fileName) const;
    QString FilePath(const QString& folder, const QString& sub, const QString& fileName) const;

    // A small well-formed message with the given subject and line end.
    static QByteArray Message(const QString& subject, const QByteArray& lineEnd = "\n",
                              const QByteArray& extraHeaders = {});

private:
    QString m_root;
};

} // namespace vtest
