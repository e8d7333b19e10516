/*
 * Turns file changes in the new and cur directories of attached folders into store notifications
 * for their receivers. The hub's thread reads inotify events into m_untold, a worker task applies
 * them to the folders batch by batch, and the arrivals come back through the event loop to be
 * reported. Rescans run as separate tasks and find what events missed. m_busy, under m_busyMutex,
 * counts the work out per folder, so that Detach and the destructor can wait for it. Attachment
 * numbers let late results of a detached folder be recognised and dropped.
 */
#include "store/inotifyhub.h"

#include "base/log.h"
#include "base/workerpool.h"
#include "store/watchedfolder.h"
#include "store/storenotifyevent.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// The last three flags refuse a path that is no directory, refuse to follow a symbolic link, and
// end events for files already unlinked but still open.
constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_CLOSE_WRITE | IN_DELETE
    | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Both halves of a rename reach the queue together; a few hundred cookies cover any gap
// between two reads.
constexpr qsizetype kRememberedRenames = 512;
// The most events read ahead while a batch is out: the rest wait in the kernel's queue (whose
// overflow a rescan catches up), so that a backlog of events costs no memory here.
constexpr std::size_t kMostUntold = 4096;

} // namespace

// The rescan timer repeats and starts with the first attached folder. The settle timer fires once,
// a second after ScheduleSettle finds something unsettled.
InotifyHub::InotifyHub(int rescanIntervalMs)
{
    m_rescanTimer.setInterval(rescanIntervalMs);
    connect(&m_rescanTimer, &QTimer::timeout, this, &InotifyHub::RescanAll);
    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(1000);
    connect(&m_settleTimer, &QTimer::timeout, this, &InotifyHub::SettleAll);
}

// Returns whether a descriptor is there. A failure is remembered, so it is logged once and not
// retried; the periodic rescans then do the work alone.
bool InotifyHub::EnsureDescriptor()
{
    // Made on the first watch, so a store that is only read (a scan, a check) holds none.
    if (m_fd >= 0 || m_bToldNoInotify)
        return m_fd >= 0;
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        m_bToldNoInotify = true;
        WriteLog("Cannot watch folders for new mail (%s); they are scanned every minute instead\n",
                 QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_pNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, &InotifyHub::ReadEvents);
    return true;
}

// Running tasks use this object, so they are waited for first. The notifier goes before the
// descriptor it listens on is closed.
InotifyHub::~InotifyHub()
{
    WaitForScans(nullptr);
    m_pNotifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

// A folder is registered even if neither watch could be added, since the rescans still cover it.
// The hub keeps the bare pointer, so Detach must be called before the folder is destroyed.
void InotifyHub::Attach(WatchedFolder* folder)
{
    for (const MaildirSub sub : {MaildirSub::New, MaildirSub::Cur}) {
        if (!EnsureDescriptor())
            break;
        const QByteArray dir = folder->Dir() + (sub == MaildirSub::New ? "/new" : "/cur");
        const int wd = ::inotify_add_watch(m_fd, dir.constData(), kWatchMask);
        if (wd >= 0) {
            m_watches.insert(wd, Watch{folder, sub});
        } else if (errno == ENOSPC) {
            // Once: every later folder meets the same limit.
            if (!m_bToldWatchLimit)
                WriteLog("Cannot watch %s: the per-user inotify watch limit (sysctl fs.inotify.max_user_watches) "
                         "is reached; folders without a watch are scanned every minute instead\n",
                         QFile::decodeName(dir));
            m_bToldWatchLimit = true;
        } else {
            WriteLog("Cannot watch %s\n", QFile::decodeName(dir) + QStringLiteral(": ")
                     + QString::fromLocal8Bit(strerror(errno)));
        }
    }
    m_receivers.insert(folder, {});
    // Each attachment gets a new number. If a folder attached as 3 is detached and attached again
    // as 4, a result still under way with 3 no longer matches.
    m_attachment.insert(folder, ++m_attachments);
    if (!m_rescanTimer.isActive())
        m_rescanTimer.start();
    // The scan right after the watches are added finds what arrived before them. It runs
    // from the event loop so that no receiver is called while the store is being set up.
    QTimer::singleShot(0, this, [this, folder] {
        // The folder may have been detached before the event loop got here; until this test the
        // pointer serves only as a key.
        if (m_receivers.contains(folder))
            Rescan(folder);
    });
}

// Blocks until no worker task holds the folder, after which the caller may destroy it. A batch
// releases its folders only at its end, so the wait can include events of other folders.
void InotifyHub::Detach(WatchedFolder* folder)
{
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        if (it->folder == folder) {
            ::inotify_rm_watch(m_fd, it.key());
            // Events the kernel still has queued for this watch then find no entry in ReadEvents
            // and are skipped.
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
    // A later folder may be given the same address. Clearing the entries keeps the second half of
    // an old rename from looking like a move inside that folder.
    for (auto it = m_movedFrom.begin(); it != m_movedFrom.end(); ++it) {
        if (*it == folder)
            *it = nullptr;
    }
    std::erase_if(m_untold, [folder](const FolderEvent& event) { return event.folder == folder; });
    m_receivers.remove(folder);
    m_attachment.remove(folder);
    // Rescanned drops the result of a detached folder without clearing this mark. Left in place,
    // it would block each later scan of the folder once attached again.
    m_scanning.remove(folder);
    m_scanAgain.remove(folder);
    WaitForScans(folder);
    if (m_receivers.isEmpty())
        m_rescanTimer.stop();
}

// A receiver is listed once however often it is added, so it gets one notification per message and
// one RemoveReceiver ends them.
void InotifyHub::AddReceiver(WatchedFolder* folder, QObject* receiver)
{
    auto& list = m_receivers[folder];
    if (!list.contains(receiver))
        list.append(receiver);
}

void InotifyHub::RemoveReceiver(WatchedFolder* folder, QObject* receiver)
{
    const auto it = m_receivers.find(folder);
    if (it != m_receivers.end())
        it->removeAll(receiver);
}

bool InotifyHub::HasReceivers(WatchedFolder* folder) const
{
    const auto it = m_receivers.constFind(folder);
    return it != m_receivers.cend() && !it->isEmpty();
}

// Reads until the kernel's queue is empty or enough events wait here. The limit is tested between
// reads, so one full buffer may go past it.
void InotifyHub::ReadEvents()
{
    alignas(inotify_event) char buf[65536];
    const QPointer<InotifyHub> self(this);
    for (;;) {
        if (m_untold.size() >= kMostUntold) {
            // The notifier would keep firing while unread events remain. Applied switches it on
            // again.
            m_pNotifier->setEnabled(false); // until the batch out is told
            return;
        }
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n <= 0)
            return; // EAGAIN: drained
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Advanced before any continue below, by the fixed part plus the name with its
            // padding.
            off += ssize_t(sizeof(inotify_event) + ev->len);
            // An overflow event belongs to no watch (its wd is -1), so it has to be handled before
            // the lookup.
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: the directories are the truth.
                RescanAll();
                if (!self)
                    return;
                continue;
            }
            const auto watch = m_watches.constFind(ev->wd);
            // Passes over events of removed watches, events about the watched directory itself,
            // which have no name, and subdirectories.
            if (watch == m_watches.cend() || ev->len == 0 || (ev->mask & IN_ISDIR))
                continue;
            WatchedFolder* folder = watch->folder;
            const MaildirSub sub = watch->sub;
            // The name is padded with zero bytes and the copy ends at the first. It must be a
            // copy, as the next read overwrites the buffer.
            const QByteArray name(ev->name);
            if (name.startsWith('.'))
                continue;
            if (ev->mask & IN_MOVED_FROM) {
                m_movedFrom.insert(ev->cookie, folder);
                m_movedFromOrder.append(ev->cookie);
                // The 513th remembered rename pushes out the oldest.
                if (m_movedFromOrder.size() > kRememberedRenames)
                    m_movedFrom.remove(m_movedFromOrder.takeFirst());
                Tell(folder, sub, Kind::Removed, name);
            } else if (ev->mask & IN_DELETE) {
                Tell(folder, sub, Kind::Removed, name);
            } else if (ev->mask & IN_MOVED_TO) {
                // The halves of a rename share a cookie. A move from new to cur of one folder is
                // MovedInside; from folder A to folder B it is Removed for A and MovedIn for B.
                // For a file from an unwatched directory the lookup gives null, so it is MovedIn
                // too.
                const bool inside = m_movedFrom.value(ev->cookie) == folder;
                Tell(folder, sub, inside ? Kind::MovedInside : Kind::MovedIn, name);
            } else if (ev->mask & (IN_CREATE | IN_CLOSE_WRITE)) {
                // A file written in place usually comes through here twice, when created and when
                // closed after writing.
                Tell(folder, sub, Kind::Created, name);
            }
        }
        StartTelling();
    }
}

void InotifyHub::Tell(WatchedFolder* folder, MaildirSub sub, Kind kind, QByteArray name)
{
    m_untold.push_back(FolderEvent{folder, m_attachment.value(folder), sub, kind, std::move(name)});
}

// Only one batch is out at a time, which keeps the events in order. What arrives meanwhile gathers
// in m_untold until Applied calls this again.
void InotifyHub::StartTelling()
{
    if (m_bTelling || m_untold.empty())
        return;
    m_bTelling = true;
    std::vector<FolderEvent> batch;
    batch.swap(m_untold);
    {
        // Counted before the task is queued, so that a Detach right after this already waits for
        // it. There is one entry per event, not per folder.
        const std::lock_guard lock(m_busyMutex);
        for (const FolderEvent& event : batch)
            m_busy.insert(event.folder);
    }
    WorkerPool::Shared().Run([this, batch = std::move(batch)] {
        std::vector<Arrived> arrived;
        for (const FolderEvent& event : batch)
            Apply(event, arrived);
        // Posted before the hub may go, as a scan's result is.
        QMetaObject::invokeMethod(
            this, [this, arrived = std::move(arrived)] { Applied(arrived); }, Qt::QueuedConnection);
        const std::lock_guard lock(m_busyMutex);
        // Erasing by iterator takes away one entry; erasing by key would take them all. With two
        // events and a rescan out for a folder there are three entries, and the end of the batch
        // must leave the rescan's.
        for (const FolderEvent& event : batch)
            m_busy.erase(m_busy.find(event.folder));
        // Notified while the lock is held: the waiter may go on to destroy the hub, so m_busyEnded
        // must not be touched after the unlock.
        m_busyEnded.notify_all();
    });
}

// Runs on a worker thread, so it works only on the folder and the caller's list and leaves the
// hub's maps alone. An empty id means there is nothing to report; Settle may yield several.
void InotifyHub::Apply(const FolderEvent& event, std::vector<Arrived>& arrived)
{
    std::optional<StoreMessageId> id;
    switch (event.kind) {
    case Kind::Created:
        id = event.folder->OnCreated(event.sub, event.name);
        break;
    case Kind::MovedIn:
    case Kind::MovedInside:
        id = event.folder->OnMovedIn(event.sub, event.name, event.kind == Kind::MovedInside);
        break;
    case Kind::Removed:
        event.folder->OnRemoved(event.sub, event.name);
        break;
    case Kind::Settle:
        for (const StoreMessageId settled : event.folder->Settle())
            arrived.push_back({event.folder, event.attachment, settled});
        break;
    }
    if (id)
        arrived.push_back({event.folder, event.attachment, *id});
}

void InotifyHub::Applied(const std::vector<Arrived>& arrived)
{
    m_bTelling = false;
    // The next batch is looked at while this one's arrivals are reported.
    StartTelling();
    if (m_pNotifier)
        m_pNotifier->setEnabled(true);
    for (const Arrived& one : arrived) {
        const auto current = m_attachment.constFind(one.folder);
        if (current == m_attachment.cend() || *current != one.attachment)
            continue; // detached meanwhile
        // False means a receiver destroyed the hub, so no member may be used from here on.
        if (!Report(one.folder, {one.id}))
            return;
    }
    ScheduleSettle();
}

// Does not restart a running timer, so steady new mail cannot keep putting the settling off. Each
// batch and each current scan ends here, which repeats the check while a folder has something
// unsettled.
void InotifyHub::ScheduleSettle()
{
    if (m_settleTimer.isActive())
        return;
    for (WatchedFolder* folder : m_receivers.keys()) {
        if (folder->HasUnsettled()) {
            m_settleTimer.start();
            return;
        }
    }
}

// Settling is queued as an event of its own, without a name. Apply does not look at its sub, so
// New merely fills the field.
void InotifyHub::SettleAll()
{
    // In line with the events: an arrival that lies still now is reported after those before.
    for (WatchedFolder* folder : m_receivers.keys()) {
        if (folder->HasUnsettled())
            Tell(folder, MaildirSub::New, Kind::Settle);
    }
    StartTelling();
}

void InotifyHub::RescanAll()
{
    const QPointer<InotifyHub> self(this);
    for (WatchedFolder* folder : m_receivers.keys()) {
        if (!self)
            return;
        if (m_receivers.contains(folder))
            Rescan(folder);
    }
}

// At most one scan per folder is out. Requests during it are merged into one more: three calls
// while a scan runs lead to a single further scan, needed because the running one may already have
// passed the changed place.
void InotifyHub::Rescan(WatchedFolder* folder)
{
    if (m_scanning.contains(folder)) {
        m_scanAgain.insert(folder);
        return;
    }
    m_scanning.insert(folder);
    {
        const std::lock_guard lock(m_busyMutex);
        m_busy.insert(folder);
    }
    const quint64 attachment = m_attachment.value(folder);
    WorkerPool::Shared().Run([this, folder, attachment] {
        // This may run at the same time as a batch for the same folder, since the two are separate
        // tasks.
        const StoreResult<QList<StoreMessageId>> found = folder->Rescan();
        // Posted before the hub may go: it waits for this thread first, and a posted call
        // whose object is gone is dropped.
        QMetaObject::invokeMethod(
            this, [this, folder, attachment, found] { Rescanned(folder, attachment, found); }, Qt::QueuedConnection);
        const std::lock_guard lock(m_busyMutex);
        m_busy.erase(m_busy.find(folder));
        m_busyEnded.notify_all();
    });
}

// Null waits for all folders. Event batches count as well as scans. Results are posted, not waited
// for, so blocking the hub's thread here does not hold up the workers.
void InotifyHub::WaitForScans(const WatchedFolder* folder)
{
    std::unique_lock lock(m_busyMutex);
    m_busyEnded.wait(lock, [this, folder] { return folder ? m_busy.count(folder) == 0 : m_busy.empty(); });
}

void InotifyHub::Rescanned(WatchedFolder* folder, quint64 attachment, const StoreResult<QList<StoreMessageId>>& found)
{
    const auto current = m_attachment.constFind(folder);
    if (current == m_attachment.cend() || *current != attachment)
        return; // detached meanwhile
    // Cleared only after the attachment test: a stale result must not remove the mark of a scan
    // that the new attachment has started.
    m_scanning.remove(folder);
    if (!found.status)
        WriteLog("Cannot scan a folder for new mail: %s\n", found.status.Text());
    else if (!Report(folder, *found.value))
        return; // the hub went away
    ScheduleSettle();
    // The remove both asks for and uses up the repeat request. A receiver may have detached the
    // folder during Report, hence the second test.
    if (m_scanAgain.remove(folder) && m_receivers.contains(folder))
        Rescan(folder);
}

// Sends each id to each receiver synchronously, so a receiver may detach the folder, change the
// list or destroy the hub in the middle. Returns false only when the hub is gone; a detached
// folder ends the reporting with true.
bool InotifyHub::Report(WatchedFolder* folder, const QList<StoreMessageId>& ids)
{
    const QPointer<InotifyHub> self(this);
    for (const StoreMessageId id : ids) {
        // Looked up anew for each id, as the receivers of the previous one may have changed the
        // map. The list is copied for the same reason.
        const auto it = m_receivers.constFind(folder);
        if (it == m_receivers.cend())
            return true; // the folder went away meanwhile
        const QList<QPointer<QObject>> receivers = *it;
        for (const QPointer<QObject>& receiver : receivers) {
            if (!receiver)
                continue;
            StoreNotifyEvent event(id, folder->StoreFolder());
            m_bDispatching = true;
            QCoreApplication::sendEvent(receiver, &event);
            // Tested before m_bDispatching is reset, since that would write to a destroyed hub.
            if (!self)
                return false;
            m_bDispatching = false;
            if (!m_receivers.contains(folder))
                return true;
        }
    }
    return true;
}
