#pragma once

#include "store/istore.h"
#include "store/messagelocation.h"
#include "store/storestatus.h"
#include "store/messagetable.h"
#include "store/watchedfolder.h"

#include <QHash>
#include <QSet>

#include <initializer_list>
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
    std::unique_ptr<IMimeMessage> OpenMessage(StoreMessageId id, StoreStatus* failure = nullptr) override;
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
    // Message identities (MessageIdentity), except that a file named like this program's copy
    // which is none (its content tells: see TellForeignNames, IsCopyArrival) is a message of its
    // own, its whole stripped base its identity. With m_mutex held.
    static QByteArray WholeIdentity(const QByteArray& name);
    QByteArray IdentityOf(const QByteArray& name) const;
    // Among names of one listing that share an identity, those named like copies that are
    // neither the marked copy of another nor the original of one are foreign.
    struct Listed {
        MaildirSub sub;
        const QList<QByteArray>* names;
    };
    void TellForeignNames(std::initializer_list<Listed> listing);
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
    mutable std::mutex m_mutex; // guards the tables below
    MessageTable m_table;       // what the listings and the watch have seen of each message
    QSet<QByteArray> m_unsettled; // "<sub>/<name>" of arrivals waiting to lie still
    QSet<QByteArray> m_foreign;   // whole identities of files named like copies that are none
};
