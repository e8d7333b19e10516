#pragma once

#include "store/istore.h"

#include <QHash>
#include <QString>

#include <memory>

class InotifyHub;

// A Maildir++ tree: the Inbox is the root maildir, the top-level folders its ".Name"
// maildirs. Folder ids are given out on first sight of a name and kept for the namespace's
// life; the Inbox is always kInboxFolderId.
class MaildirNamespace : public IStoreNamespace {
public:
    static constexpr StoreFolderId kInboxFolderId = 1;
    static constexpr int kRescanIntervalMs = 60000;

    explicit MaildirNamespace(QString maildirPath, int rescanIntervalMs = kRescanIntervalMs);
    ~MaildirNamespace() override;

    QList<FolderProps> EnumerateSubFolders(StoreFolderId parent) override;
    std::unique_ptr<IStoreFolder> OpenSpecialFolder(int specialType) override;
    std::unique_ptr<IStoreFolder> OpenFolder(StoreFolderId id, StoreStatus* failure = nullptr) override;
    StoreResult<StoreFolderId> CreateFolder(StoreFolderId parent, const QString& name) override;
    StoreStatus CopyMoveMessages(IStoreFolder* source, IStoreFolder* target, const QList<StoreMessageId>& ids,
                                 quint32 flags) override;
    QList<StoreStatus> CommitMessages(const QList<IMimeMessage*>& messages, quint32 flags,
                                      IStoreFolder* target) override;

private:
    StoreFolderId IdOf(const QString& name);
    QString FolderPath(const QString& name) const;

    QString m_strRoot;
    std::unique_ptr<InotifyHub> m_pHub;
    QHash<QString, StoreFolderId> m_ids;
    QHash<StoreFolderId, QString> m_names;
    StoreFolderId m_nextId = kInboxFolderId + 1;
};

// The special-folder type a top-level folder of that name has (kNotSpecialFolder for most).
int SpecialTypeOfFolderName(const QString& name);
