#pragma once

#include "store/istore.h"
#include "store/maildirfiles.h"

#include <QHash>

#include <mutex>

class InotifyHub;

// One maildir folder: its id table and what its watch has seen of each message. The tables
// may be used from several threads at once (a scan opens messages on its reading threads while
// it commits and moves others on its commit threads); the messages themselves belong to one
// thread each.
class MaildirFolder : public IStoreFolder {
public:
    MaildirFolder(FolderProps props, QString path, InotifyHub* hub);
    ~MaildirFolder() override;

    FolderProps Props() const override { return m_props; }
    QString Path() const override { return m_strPath; }
    std::unique_ptr<IMimeMessage> OpenMessage(StoreMessageId id) override;
    std::optional<QString> MessageFile(StoreMessageId id) override;
    QList<StoreMessageId> MessageIds(MaildirSub sub) override;
    bool RegisterNotification(QObject* receiver) override;
    void UnregisterNotification(QObject* receiver) override;

    QByteArray Dir() const { return m_dir; }
    // Where the message of that id lies now.
    std::optional<MessageLocation> Locate(StoreMessageId id);
    void NoteGone(StoreMessageId id);
    // The message of that id now lies at `loc` (its marked copy replaced it), so that finding
    // it again needs no listing of the folder.
    void NoteMoved(StoreMessageId id, const MessageLocation& loc);

    // The watch's events, as the hub sees them. Each returns the id of a message that arrived.
    // `renamedInside`: the other half of this rename was in this folder.
    std::optional<StoreMessageId> OnMovedIn(MaildirSub sub, const QByteArray& name, bool renamedInside);
    std::optional<StoreMessageId> OnCreated(MaildirSub sub, const QByteArray& name, bool writeDone);
    void OnRemoved(MaildirSub sub, const QByteArray& name);
    // The ids of messages in new/ that carry no mark and were not reported yet; forgets the
    // messages that left.
    QList<StoreMessageId> Rescan();

private:
    struct Seen {
        StoreMessageId id = 0;
        MessageLocation loc;
        bool present = false;  // loc held the message at the last event or listing
        bool reported = false; // reported, or found marked by a rescan
    };
    Seen& Entry(const QByteArray& identity); // with m_mutex held
    std::optional<StoreMessageId> Arrival(const MessageLocation& loc);

    FolderProps m_props;
    QString m_strPath;
    QByteArray m_dir;
    InotifyHub* m_pHub; // not owned: the namespace's
    StoreMessageId m_nextId = 1;
    std::mutex m_mutex; // guards m_nextId, m_seen and m_identities
    QHash<QByteArray, Seen> m_seen;             // by message identity
    QHash<StoreMessageId, QByteArray> m_identities;
};
