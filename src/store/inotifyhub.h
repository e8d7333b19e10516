#pragma once

#include "store/istore.h"
#include "store/watchedfolder.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class QSocketNotifier;

// The one inotify descriptor of a namespace, driven by the Qt event loop. It watches new/
// and cur/ of every folder that has receivers, hands each event to its folder (which decides
// whether a message arrived), pairs the two halves of a rename by their cookie, and scans
// new/ right after a folder's watches are added, after a queue overflow and every
// rescanInterval; arrivals whose completeness cannot be told are looked at again every second
// until they lie still (writecompletion.h). Each arrival goes to the folder's receivers as a StoreNotifyEvent, sent
// synchronously; a receiver may tear the whole store down meanwhile.
//
// What the folder makes of an event looks at the file (its state, its completeness, the header
// of a copy coming back), which for a burst of thousands is much of a second: the events go to
// the folders on a thread of the pool, in batches, one batch at a time and each in the order
// the events came, so that no event overtakes one before it; the arrivals found are reported
// from the event loop in that order once their batch ended. While a batch is out, a few
// thousand events are read ahead and the rest left in the kernel's queue.
//
// A scan of new/ reads every message not reported yet, which in a folder of many thousands
// takes seconds: it runs on a thread of WorkerPool::Shared() (WatchedFolder::Rescan is safe
// there), one at a time per folder, and what it found is reported from the event loop when it
// ends, in the folder's listing order, with its log line. Detach waits for a scan of the
// folder still running.
class InotifyHub : public QObject {
    Q_OBJECT
public:
    explicit InotifyHub(int rescanIntervalMs);
    ~InotifyHub() override;

    void Attach(WatchedFolder* folder);
    void Detach(WatchedFolder* folder);

    void AddReceiver(WatchedFolder* folder, QObject* receiver);
    void RemoveReceiver(WatchedFolder* folder, QObject* receiver);
    bool HasReceivers(WatchedFolder* folder) const;
    // True while a receiver runs: the hub must then be deleted later, not at once.
    bool IsDispatching() const { return m_bDispatching; }

private:
    bool EnsureDescriptor();
    void ReadEvents();
    void RescanAll();
    // Starts the folder's scan, or asks for another once the one running ended.
    void Rescan(WatchedFolder* folder);
    // From the event loop: a scan of the folder ended with `found`.
    void Rescanned(WatchedFolder* folder, quint64 attachment, const StoreResult<QList<StoreMessageId>>& found);
    // Blocks until no scan or batch of `folder` (nullptr: of any folder) runs on a pool thread.
    void WaitForScans(const WatchedFolder* folder);
    // Looks again, a second from now, at the arrivals that wait to lie still.
    void ScheduleSettle();
    void SettleAll();
    // What a folder is told, in the order the events came.
    enum class Kind : quint8 { Created, MovedIn, MovedInside, Removed, Settle };
    struct FolderEvent {
        WatchedFolder* folder;
        quint64 attachment;
        MaildirSub sub;
        Kind kind;
        QByteArray name;
    };
    struct Arrived {
        WatchedFolder* folder;
        quint64 attachment;
        StoreMessageId id;
    };
    void Tell(WatchedFolder* folder, MaildirSub sub, Kind kind, QByteArray name = {});
    // Hands what waits to the folders on a pool thread, unless a batch is out already.
    void StartTelling();
    // Runs on the pool thread: the folder's answer, the arrivals it gives appended.
    static void Apply(const FolderEvent& event, std::vector<Arrived>& arrived);
    // From the event loop: a batch ended with `arrived`.
    void Applied(const std::vector<Arrived>& arrived);
    // False when the hub itself went away while a receiver ran.
    bool Report(WatchedFolder* folder, const QList<StoreMessageId>& ids);

    struct Watch {
        WatchedFolder* folder;
        MaildirSub sub;
    };
    int m_fd = -1;
    bool m_bDispatching = false;
    bool m_bToldWatchLimit = false;
    bool m_bToldNoInotify = false;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    QTimer m_rescanTimer;
    QTimer m_settleTimer;
    QHash<int, Watch> m_watches;
    QHash<WatchedFolder*, QList<QPointer<QObject>>> m_receivers;
    // Each attached folder's attachment number: a scan's result for an earlier attachment (a
    // folder detached meanwhile, maybe another one made at its address) is dropped.
    QHash<WatchedFolder*, quint64> m_attachment;
    quint64 m_attachments = 0;
    QSet<WatchedFolder*> m_scanning;   // a scan started and its result not taken in yet
    QSet<WatchedFolder*> m_scanAgain;  // asked for while it ran
    // The folders whose scan, or a batch of whose events, runs on a pool thread, kept by those
    // threads.
    std::mutex m_busyMutex;
    std::condition_variable m_busyEnded;
    std::multiset<const WatchedFolder*> m_busy;
    // Events not handed to the folders yet, and whether a batch of them is out.
    std::vector<FolderEvent> m_untold;
    bool m_bTelling = false;
    // The folder of each recent rename's first half, by cookie.
    QHash<quint32, WatchedFolder*> m_movedFrom;
    QList<quint32> m_movedFromOrder;
};
