#pragma once

#include "store/istore.h"
#include "store/maildirfiles.h"
#include "store/watchedfolder.h"

#include <QHash>
#include <QSet>

#include <mutex>

class InotifyHub;

// One maildir folder: its id table and what its watch has seen of each message. The tables
// may be used from several threads at once (a scan opens messages on its reading threads while
// it commits and moves others on its commit threads); the messages themselves belong to one
// thread each. The inotify hub delivers the folder's events to it as a WatchedFolder.
class MaildirFolder : public IStoreFolder, public WatchedFolder {
public:
    MaildirFolder(FolderProps props, QString path, InotifyHub* hub);
    ~MaildirFolder() override;

    FolderProps Props() const override { return m_props; }
    QString Path() const override { return m_strPath; }
    std::unique_ptr<IMimeMessage> OpenMessage(StoreMessageId id) override;
    std::optional<QString> MessageFile(StoreMessageId id) override;
    QList<StoreMessageId> MessageIds(MaildirSub sub, StoreStatus* failure = nullptr) override;
    bool RegisterNotification(QObject* receiver) override;
    void UnregisterNotification(QObject* receiver) override;

    QByteArray Dir() const override { return m_dir; }
    IStoreFolder* StoreFolder() override { return this; }
    // Where the message of that id lies now.
    std::optional<MessageLocation> Locate(StoreMessageId id);
    void NoteGone(StoreMessageId id);
    // The message of that id now lies at `loc` (its marked copy replaced it), so that finding
    // it again needs no listing of the folder.
    void NoteMoved(StoreMessageId id, const MessageLocation& loc);

    // The watch's events, as the hub sees them (watchedfolder.h).
    std::optional<StoreMessageId> OnMovedIn(MaildirSub sub, const QByteArray& name, bool renamedInside) override;
    std::optional<StoreMessageId> OnCreated(MaildirSub sub, const QByteArray& name) override;
    void OnRemoved(MaildirSub sub, const QByteArray& name) override;
    bool HasUnsettled() const override;
    QList<StoreMessageId> Settle() override;
    StoreResult<QList<StoreMessageId>> Rescan() override;

private:
    struct Seen {
        StoreMessageId id = 0;
        MessageLocation loc;
        bool present = false;  // loc held the message at the last event or listing
        bool reported = false; // reported, or found marked by a rescan
        // This program moved it out of the folder (NoteGone) and it has not been seen here
        // since: an event still queued for the name it left, or a lookup of its id, needs no
        // search of the folder.
        bool left = false;
        // It lies at `where` now.
        void At(const MessageLocation& where)
        {
            loc = where;
            present = true;
            left = false;
        }
    };
    Seen& Entry(const QByteArray& identity); // with m_mutex held
    // Message identities (MessageIdentity), except that a file named like this program's copy
    // which is none (its content tells: see TellForeignNames, IsCopyArrival) is a message of its
    // own, its whole stripped base its identity. With m_mutex held.
    static QByteArray WholeIdentity(const QByteArray& name);
    QByteArray IdentityOf(const QByteArray& name) const;
    // Among names of one listing that share an identity, those named like copies that are
    // neither the marked copy of another nor the original of one are foreign.
    void TellForeignNames(const QList<MessageLocation>& listing);
    // Whether a file that arrived under a copy's name is this program's copy: it carries the
    // mark, and is the message's other file there (if any) plus mark lines.
    bool IsCopyArrival(const MessageLocation& loc) const;
    // A message that arrived at `loc`, reported once it is complete (writecompletion.h): one
    // still being written waits for its writer's close, one whose writing cannot be told for
    // Settle.
    std::optional<StoreMessageId> Arrival(const MessageLocation& loc);

    FolderProps m_props;
    QString m_strPath;
    QByteArray m_dir;
    InotifyHub* m_pHub; // not owned: the namespace's
    StoreMessageId m_nextId = 1;
    mutable std::mutex m_mutex; // guards the tables below
    QHash<QByteArray, Seen> m_seen;             // by message identity
    QHash<StoreMessageId, QByteArray> m_identities;
    QSet<QByteArray> m_unsettled; // "<sub>/<name>" of arrivals waiting to lie still
    QSet<QByteArray> m_foreign;   // whole identities of files named like copies that are none
};
