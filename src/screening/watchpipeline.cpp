#include "watchpipeline.h"

#include "announcer.h"
#include "base/log.h"
#include "rbl/rblcheck.h"
#include "scanpipeline.h"
#include "settings/settings.h"
#include "store/folderwatcher.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>

namespace {

// As --scan's: messages read in one job, the readers and the commit threads, and how many
// jobs each has on its way at most.
constexpr std::size_t kReadJobSize = 8;
constexpr int kReadThreads = 3;
constexpr int kReadsAhead = 2 * kReadThreads;
constexpr std::size_t kCommitBatch = 64;
constexpr int kCommitThreads = 6;
constexpr int kBatchesAhead = kCommitThreads + 1;
// Messages between their reading and their end at once: what the watch holds in memory
// however large the backlog.
constexpr std::size_t kWindow = std::size_t(kDefaultScanWindow);

} // namespace

struct WatchPipeline::Message {
    IStoreFolder* folder = nullptr;
    StoreMessageId id = 0;
    bool lastTry = false;
    std::optional<Rescreen> rule;
    OpenedMessage opened;
    JudgementStart start;
    std::optional<ScreeningVerdict> verdict; // once judged, or once its reading ended it
    bool ended = false;   // its screening ended: it waits only for those before it
    bool dropped = false; // forgotten by Drop
    QByteArray lines;  // all its lines, logged when its screening ends with the mark written
    QByteArray health; // those of the zones and the resolver, logged whatever becomes of it
};

namespace {

// The screening of one message up to its RBL check; uses only the message, its folder and the
// settings, so it runs on a reading thread. Sets `verdict` when that already ends it.
template <typename M>
void ReadForCheck(M& m)
{
    m.opened = OpenForScreening(m.folder, m.id);
    if (!m.opened.headers) {
        ScreeningVerdict unreadable;
        unreadable.error = m.opened.error;
        m.verdict = unreadable;
        return;
    }
    if (m.rule && !RescreenTakes(*m.opened.headers, *m.rule)) {
        ScreeningVerdict left;
        left.outcome = ScreeningVerdict::Outcome::AlreadyMarked;
        m.verdict = left;
        return;
    }
    const LogRedirect redirect(&m.lines);
    m.start = StartJudgement(*m.opened.headers);
    if (m.start.verdict.outcome == ScreeningVerdict::Outcome::AlreadyMarked)
        m.verdict = m.start.verdict;
}

} // namespace

WatchPipeline::WatchPipeline(const FolderWatcher& watcher, RBLChecker& rbl, Announcer* announcer, Settled settled)
    : m_watcher(watcher), m_rbl(rbl), m_pAnnouncer(announcer), m_settled(std::move(settled)),
      m_driver(rbl, [this] { Admit(); }), m_reads(kReadThreads), m_commits(kCommitThreads)
{
}

WatchPipeline::~WatchPipeline() { Drop(); }

void WatchPipeline::Screen(IStoreFolder* folder, StoreMessageId id, bool lastTry, std::optional<Rescreen> rule)
{
    const Request request{folder, id, lastTry, rule};
    QSet<StoreMessageId>& onTheWay = m_onTheWay[folder];
    if (onTheWay.contains(id)) {
        // Screened again once this screening ended, as one after the other would.
        m_again.insert_or_assign({folder, id}, request);
        return;
    }
    onTheWay.insert(id);
    m_waiting.push_back(request);
    ScheduleRead();
}

void WatchPipeline::Soon(bool& due, void (WatchPipeline::*step)())
{
    if (std::exchange(due, true))
        return;
    QTimer::singleShot(0, this, [this, &due, step] {
        due = false;
        (this->*step)();
    });
}

void WatchPipeline::ScheduleRead()
{
    // Arrivals reported in one go are read together: the hub hands them over one by one.
    Soon(m_readDue, &WatchPipeline::Read);
}

void WatchPipeline::Post(Lane& lane, JobPool::Job work, JobPool::Job then)
{
    const std::uint64_t number = ++lane.posted;
    lane.pool.Post(
        [this, &lane, number, work = std::move(work)] {
            work();
            QMetaObject::invokeMethod(this, [this, &lane, number] { CollectUpTo(lane, number); }, Qt::QueuedConnection);
        },
        [&lane, then = std::move(then)] {
            ++lane.collected;
            then();
        });
}

void WatchPipeline::CollectUpTo(Lane& lane, std::uint64_t number)
{
    lane.pool.Collect();
    if (lane.collected < number)
        QMetaObject::invokeMethod(this, [this, &lane, number] { CollectUpTo(lane, number); }, Qt::QueuedConnection);
}

void WatchPipeline::RunToEnd(Lane& lane)
{
    while (lane.pool.Pending() > 0) {
        lane.pool.WaitForFinished();
        lane.pool.Collect();
    }
}

void WatchPipeline::Read()
{
    while (!m_dropping && !m_waiting.empty() && m_order.size() < kWindow && m_reads.pool.Pending() < kReadsAhead) {
        auto job = std::make_shared<std::vector<MessagePtr>>();
        while (job->size() < kReadJobSize && !m_waiting.empty() && m_order.size() < kWindow) {
            const Request r = m_waiting.front();
            m_waiting.pop_front();
            auto m = std::make_shared<Message>();
            m->folder = r.folder;
            m->id = r.id;
            m->lastTry = r.lastTry;
            m->rule = r.rule;
            m_order.push_back(m);
            job->push_back(std::move(m));
        }
        Post(
            m_reads,
            [job] {
                // The messages of one job read the settings once.
                const SettingsSnapshot settings;
                for (const MessagePtr& m : *job)
                    ReadForCheck(*m);
            },
            [this, job] {
                const SettingsSnapshot settings;
                for (const MessagePtr& m : *job)
                    Started(m);
                Admit();
                Ended();
            });
    }
}

void WatchPipeline::Started(const MessagePtr& m)
{
    if (m_dropping)
        return; // Drop forgets it
    if (m->verdict)
        Finish(m, *m->verdict);
    else if (m->start.received)
        m_admitting.push_back(m);
    else
        Judged(m, RBLOutcome{});
}

void WatchPipeline::Admit()
{
    bool started = false;
    const SettingsSnapshot settings;
    while (!m_dropping && !m_admitting.empty() && m_rbl.Admits()) {
        const MessagePtr m = std::move(m_admitting.front());
        m_admitting.pop_front();
        m_rbl.StartCheck(*m->start.received,
                         [this, m, life = std::weak_ptr<const void>(m_life)](const RBLOutcome& o) {
                             if (!life.expired() && !m->dropped)
                                 Judged(m, o);
                         },
                         m->lastTry);
        started = true;
    }
    if (started)
        m_driver.Kick();
}

void WatchPipeline::Judged(const MessagePtr& m, const RBLOutcome& rbl)
{
    m->lines += rbl.log;
    m->health = rbl.healthLog;
    ScreeningVerdict v;
    {
        const LogRedirect redirect(&m->lines);
        v = EndJudgement(std::move(m->start), rbl);
    }
    if (v.outcome == ScreeningVerdict::Outcome::WaitsForDns) {
        Finish(m, std::move(v));
        Ended();
        return;
    }
    m->verdict = std::move(v);
    m_judged.push_back(m);
    ScheduleCommit();
}

void WatchPipeline::ScheduleCommit()
{
    // The messages judged in one turn of the channel are committed together.
    Soon(m_commitDue, &WatchPipeline::Commit);
}

void WatchPipeline::Commit()
{
    struct Batch {
        std::vector<JudgedMessage> judged;
        std::vector<MessagePtr> messages;
    };
    while (!m_judged.empty() && m_commits.pool.Pending() < kBatchesAhead) {
        auto batch = std::make_shared<Batch>();
        const std::size_t n = std::min(kCommitBatch, m_judged.size());
        for (std::size_t i = 0; i < n; ++i) {
            const MessagePtr& m = m_judged[i];
            JudgedMessage j;
            j.opened = std::move(m->opened);
            j.verdict = *m->verdict;
            j.folder = m->folder;
            j.id = m->id;
            j.log = &m->lines;
            batch->judged.push_back(std::move(j));
            batch->messages.push_back(m);
        }
        m_judged.erase(m_judged.begin(), m_judged.begin() + qsizetype(n));
        IStoreNamespace* const storeNamespace = m_watcher.Namespace();
        IStoreFolder* const spamFolder = m_watcher.SpamFolder();
        Post(
            m_commits,
            [batch, storeNamespace, spamFolder] {
                // Announced from the owner's thread, in order: no announcer here.
                CompleteScreenings(batch->judged, storeNamespace, spamFolder, nullptr);
            },
            [this, batch] {
                for (std::size_t i = 0; i < batch->judged.size(); ++i)
                    Finish(batch->messages[i], std::move(batch->judged[i].verdict));
                Ended();
                Commit();
            });
    }
}

void WatchPipeline::Finish(const MessagePtr& m, ScreeningVerdict v)
{
    m->opened = {};
    m->verdict = std::move(v);
    m->ended = true;
}

void WatchPipeline::Ended()
{
    // The checks that time out together end in one turn of the channel, a window's worth at
    // once: their log lines go out, and their ends are handed on, in one go after it.
    Soon(m_releaseDue, &WatchPipeline::ReleaseEnded);
}

void WatchPipeline::ReleaseEnded()
{
    Release();
    if (!m_dropping)
        ScheduleRead(); // room in the window
}

void WatchPipeline::Release()
{
    // The ends of a turn read the retry waits once, not once per message.
    const SettingsSnapshot settings;
    QByteArray out;
    {
        const LogRedirect redirect(&out);
        while (!m_order.empty() && (m_order.front()->ended || m_order.front()->dropped)) {
            const MessagePtr m = std::move(m_order.front());
            m_order.pop_front();
            const auto again = m_again.find({m->folder, m->id});
            if (again != m_again.end() && !m->dropped) {
                m_waiting.push_back(again->second);
                m_again.erase(again);
            } else {
                if (again != m_again.end())
                    m_again.erase(again);
                const auto folder = m_onTheWay.find(m->folder);
                if (folder != m_onTheWay.end() && folder->remove(m->id) && folder->isEmpty())
                    m_onTheWay.erase(folder);
            }
            if (m->dropped)
                continue;
            const ScreeningVerdict& v = *m->verdict;
            // As ScreenMessage: a screening that did not end with the mark written logs only
            // what was learned of the zones; its caller says why it is tried again.
            WriteLogLines(v.committed ? m->lines : m->health);
            if (v.outcome == ScreeningVerdict::Outcome::NotSpam && v.notify && m_pAnnouncer)
                m_pAnnouncer->ShowPopup(v.notificationText);
            if (m_settled)
                m_settled(m->folder, m->id, v);
        }
    }
    if (!out.isEmpty())
        AppendToLogFile(out);
}

void WatchPipeline::Drop()
{
    m_dropping = true;
    // What the readers hold is forgotten; what the commit threads write ends as usual.
    RunToEnd(m_reads);
    // Commit posts no more than the threads take: what it leaves is posted as batches end.
    while (!m_judged.empty() || m_commits.pool.Pending() > 0) {
        Commit();
        RunToEnd(m_commits);
    }
    for (const MessagePtr& m : m_order) {
        if (!m->ended) {
            m->dropped = true;
            m->opened = {};
        }
    }
    m_life = std::make_shared<int>();
    m_admitting.clear();
    m_judged.clear();
    Release();
    m_waiting.clear();
    m_onTheWay.clear();
    m_again.clear();
    m_dropping = false;
}
