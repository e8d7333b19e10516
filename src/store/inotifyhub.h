#pragma once

#include "store/istore.h"
#include "store/watchedfolder.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// The one inotify descriptor of a namespace, driven by the Qt event loop. It watches new/
// and cur/ of every folder that has receivers, hands each event to its folder (which decides
// whether a message arrived), pairs the two halves of a rename by their cookie, and scans
// new/ right after a folder's watches are added, after a queue overflow and every
// rescanInterval; arrivals whose completeness cannot be told are looked at again every second
// until they lie still (writecompletion.h). Each arrival goes to the folder's receivers as a StoreNotifyEvent, sent
// synchronously; a receiver may tear the whole store down meanwhile.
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
    void Rescan(WatchedFolder* folder);
    // Looks again, a second from now, at the arrivals that wait to lie still.
    void ScheduleSettle();
    void SettleAll();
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
    // The folder of each recent rename's first half, by cookie.
    QHash<quint32, WatchedFolder*> m_movedFrom;
    QList<quint32> m_movedFromOrder;
};
