#pragma once

#include "store/istore.h"
#include "store/messagelocation.h"
#include "store/storestatus.h"

#include <QByteArray>
#include <QList>

#include <optional>

// A folder as the inotify hub sees it (inotifyhub.h): the hub hands each event of the folder's
// new/ and cur/ to it, and the folder decides whether a message arrived. The hub knows folders
// only through this, so that the store's folder may own a place in the hub without the hub
// knowing the folder. The hub makes the On... calls and Settle from a thread of the pool, one at
// a time and in the order of the events, while the folder's other users go on: the folder
// guards what they share.
class WatchedFolder {
public:
    virtual ~WatchedFolder() = default;

    // The folder's directory (the one holding new/ and cur/).
    virtual QByteArray Dir() const = 0;
    // The store's folder that the new-message notifications of this one name.
    virtual IStoreFolder* StoreFolder() = 0;
    // Each returns the id of a message that arrived. `renamedInside`: the other half of this
    // rename was in this folder.
    virtual std::optional<StoreMessageId> OnMovedIn(MaildirSub sub, const QByteArray& name, bool renamedInside) = 0;
    // A file made in the folder (IN_CREATE) or closed by a writer (IN_CLOSE_WRITE).
    virtual std::optional<StoreMessageId> OnCreated(MaildirSub sub, const QByteArray& name) = 0;
    virtual void OnRemoved(MaildirSub sub, const QByteArray& name) = 0;
    // Whether files of unknown completeness wait to lie still (writecompletion.h).
    virtual bool HasUnsettled() const = 0;
    // The ids of those that now lie still, reported as they arrive.
    virtual QList<StoreMessageId> Settle() = 0;
    // The ids of messages in new/ that carry no mark and were not reported yet (and are
    // complete: none that is still being written); forgets the messages that left. A folder
    // that cannot be listed is a failure, and nothing is forgotten. Runs on a pool thread
    // while the hub's other calls go on from its own: the folder guards what they share.
    virtual StoreResult<QList<StoreMessageId>> Rescan() = 0;
};
