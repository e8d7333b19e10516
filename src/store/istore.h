#pragma once

#include "store/storestatus.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

class QObject;

// The store and MIME interfaces the screening pipeline and the folder watcher program
// against. Every object returned is owned by exactly one caller (std::unique_ptr) or, where a
// raw pointer is returned, by the object that returned it; nothing is reference counted.
// Failures are results (nullptr, std::nullopt, a StoreStatus that tells the errno and the
// path), never exceptions.

using StoreMessageId = quint32; // per folder; see IStoreFolder
using StoreFolderId = quint32;

inline constexpr StoreFolderId kRootFolderId = 0; // the parent of the top-level folders
inline constexpr int kNotSpecialFolder = -1;

// Special-folder types of the folder record. The Inbox is the store's root maildir and is
// reached with OpenSpecialFolder, not through the enumeration.
enum SpecialFolderType : int {
    kSpecialInbox = 0,
    kSpecialOutbox = 1,
    kSpecialSent = 2,
    kSpecialDeleted = 3,
    kSpecialDrafts = 4,
    kSpecialJunk = 5,
};

struct FolderProps {
    StoreFolderId id = 0;
    int specialType = kNotSpecialFolder;
    QString name;
};

// A maildir's two sub-folders that hold messages.
enum class MaildirSub { New, Cur };

// GetProp flag: every instance of the field, each unfolded to one line, in header order
// (top first), joined with "\n". Used with "received".
inline constexpr quint32 kPropAllInstances = 0x20;
// The mark header every screened message gains; the store tells marked mail from new by it.
inline constexpr char kMarkHeader[] = "X-Quenmark-Spam";
// CopyMoveMessages flag.
inline constexpr quint32 kCopyMoveMove = 0x1;
// The header set of the root body.
inline constexpr int kRootBody = 0;
using MimeBodyHandle = int;

// The root body's header fields.
class IMimePropertySet {
public:
    virtual ~IMimePropertySet() = default;

    // Names: a header field name matched without regard to case ("From", "subject",
    // "Message-ID", "X-Quenmark-Spam", "received"...), or "par:<field>:<parameter>" for a
    // parameter of a structured field ("par:content-type:charset"; quoted and RFC 2231 forms
    // decoded). The value is unfolded, encoded words decoded, raw 8-bit bytes that are not
    // UTF-8 decoded with the message's charset parameter when iconv knows it, else as
    // ISO-8859-1; surrounding blanks trimmed.
    // flags 0: the first instance that is not empty, else the (empty) first instance, so a
    // message marked once with an empty value and later with a real one reads as marked.
    // flags kPropAllInstances: every instance, top first, joined with "\n".
    // std::nullopt when the field (or the parameter) is absent.
    virtual std::optional<QString> GetProp(const QString& name, quint32 flags) const = 0;

    // Adds one instance of the field at the end of the header block; the file changes only
    // on the message's Commit. Line breaks and NULs in the value become blanks, so a value
    // can never start a field of its own. False for an empty or malformed name.
    virtual bool AppendProp(const QString& name, quint32 flags, const QString& value) = 0;
};

// One message file, read when opened.
class IMimeMessage {
public:
    virtual ~IMimeMessage() = default;

    // Only kRootBody exists.
    virtual std::optional<MimeBodyHandle> GetBody(int location) = 0;
    // The body's header set; owned by the message, valid while the message lives.
    virtual IMimePropertySet* BindToObject(MimeBodyHandle body) = 0;

    // Writes the appended fields into the stored message without ever losing or damaging it:
    // every byte of the original is kept, the new lines go before the blank line that ends
    // the header block in the message's own line end, the flags after ":2," are kept, and a
    // message the mail client renamed meanwhile is followed (one deleted or moved away
    // meanwhile is left alone: the user's action wins). flags is accepted and not examined.
    // Done when the marked message is in the folder afterwards; otherwise the failure (ENOENT:
    // the message left the folder), and the message is where it was, unmarked.
    virtual StoreStatus Commit(quint32 flags) = 0;
};

// A maildir folder (the Inbox or a top-level ".Name" folder).
//
// Message ids are 32-bit and per folder: assigned on first sight to the message's unique
// base name (the file name before ":2,", with the size fields and this program's marker left
// out, so a message keeps its id when the mail client changes its flags, moves it from new/
// to cur/, or when it is marked). Ids of messages that left the folder are forgotten.
class IStoreFolder {
public:
    virtual ~IStoreFolder() = default;

    virtual FolderProps Props() const = 0;
    // The maildir's directory (holding cur/ new/ tmp/).
    virtual QString Path() const = 0;

    // nullptr when no message of that id is in the folder now (`failure`, when given, then ENOENT
    // naming the folder) or it cannot be read (`failure` the reason). The message is released
    // before the folder.
    virtual std::unique_ptr<IMimeMessage> OpenMessage(StoreMessageId id, StoreStatus* failure = nullptr) = 0;

    // The file that holds the message of that id now (in new/ or cur/), for naming it in a
    // report; std::nullopt when it is not in the folder.
    virtual std::optional<QString> MessageFile(StoreMessageId id) = 0;

    // The messages lying in new/ or cur/ now, in byte order of their file names: the start-up
    // catch-up and the one-off scan walk these. Ids are assigned to names seen for the first
    // time. A sub-folder that cannot be listed is no empty folder: `failure` (when given)
    // receives why, and the list is empty.
    virtual QList<StoreMessageId> MessageIds(MaildirSub sub, StoreStatus* failure = nullptr) = 0;

    // From registration on, `receiver` gets a StoreNotifyEvent (storenotifyevent.h, type
    // 2674, sent synchronously from the Qt event loop) for each message that arrives in the
    // folder: a delivery into new/ or a move into new/ or cur/ from outside the folder. Not
    // for a rename inside the folder nor for this program's own marked copies. The folder
    // also scans new/ right after its watch is added (from the event loop, never inside this
    // call), after an event queue overflow and every 60 s, and reports the messages there
    // that carry no mark at all and were not reported yet; a message is reported once while
    // it stays in the folder. Receivers are not owned; unregister before destroying one.
    virtual bool RegisterNotification(QObject* receiver) = 0;
    virtual void UnregisterNotification(QObject* receiver) = 0;
};

// The store: the Inbox and the top-level folders of one Maildir++ tree.
class IStoreNamespace {
public:
    virtual ~IStoreNamespace() = default;

    // The subfolders of `parent`, in byte order of their names. Only kRootFolderId has
    // subfolders: the ".Name" maildirs whose Name holds no further ".".
    virtual QList<FolderProps> EnumerateSubFolders(StoreFolderId parent) = 0;

    // kSpecialInbox only.
    virtual std::unique_ptr<IStoreFolder> OpenSpecialFolder(int specialType) = 0;
    // nullptr when there is no such folder (`failure`, when given, then ENOENT) or its new/
    // cannot be read (`failure` the reason).
    virtual std::unique_ptr<IStoreFolder> OpenFolder(StoreFolderId id, StoreStatus* failure = nullptr) = 0;
    // A top-level folder ".Name" with cur/ new/ tmp/ (mode 0700) and "maildirfolder"; an
    // existing one is completed, not replaced. The new folder's id, or why it could not be made
    // (EINVAL for a name that is not one top-level folder's).
    virtual StoreResult<StoreFolderId> CreateFolder(StoreFolderId parent, const QString& name) = 0;

    // Moves (flags kCopyMoveMove; a copy is not offered and fails with EINVAL) each message
    // into the target's same sub-folder under the same file name but for what belongs to the
    // source folder (a sync tool's ",U=" field; keyword letters, which are carried by name), or
    // a new unique one when a file of that base name lies in the target already; never replaces
    // a file. Done when every message moved, else the first failure. The moves of one call share
    // their directory syncs.
    virtual StoreStatus CopyMoveMessages(IStoreFolder* source, IStoreFolder* target,
                                         const QList<StoreMessageId>& ids, quint32 flags) = 0;

    // Commit(flags) of each message of this store, with the same result and guarantee for
    // each as its own Commit; the writes are made together, so their syncs overlap. With a
    // `target` folder of this store, each marked copy is written into the target's same
    // sub-folder instead, and the original is removed only once the copy is durable there: the
    // mark and the move in one step, so that the message is either marked in the target or
    // unmarked where it was, whatever fails and wherever the process dies. nullptr: each
    // message's own folder. Element i tells messages[i]; EINVAL for a message of another store.
    virtual QList<StoreStatus> CommitMessages(const QList<IMimeMessage*>& messages, quint32 flags,
                                              IStoreFolder* target) = 0;
};
