#include "scanpipeline.h"

#include "base/log.h"
#include "jobpool.h"
#include "rbl/rblcheck.h"
#include "settings/settings.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

void ScanTally::Count(ScreeningVerdict::Outcome outcome)
{
    ++screened;
    switch (outcome) {
    case ScreeningVerdict::Outcome::Unreadable: ++failed; break;
    case ScreeningVerdict::Outcome::AlreadyMarked: ++alreadyMarked; break;
    case ScreeningVerdict::Outcome::Spam: ++spam; break;
    case ScreeningVerdict::Outcome::NotSpam: break;
    case ScreeningVerdict::Outcome::WaitsForDns: ++waiting; break;
    }
}

QString ScanTally::WaitingLine() const
{
    if (waiting == 0)
        return {};
    return QStringLiteral("%1 messages wait for DNS and will be screened again.").arg(waiting);
}

QString ScanTally::Summary() const
{
    return QStringLiteral("Screened %1 messages: %2 spam, %3 already marked, %4 failed.")
        .arg(screened).arg(spam).arg(alreadyMarked).arg(failed);
}

void OrderedLogBlocks::Put(std::size_t number, QByteArray block)
{
    Hold(number, std::move(block));
    Flush();
}

void OrderedLogBlocks::Hold(std::size_t number, QByteArray block)
{
    if (number != m_written + m_readyCount) {
        m_waiting.emplace(number, std::move(block));
        return;
    }
    m_ready += block;
    ++m_readyCount;
    for (auto it = m_waiting.begin(); it != m_waiting.end() && it->first == m_written + m_readyCount;
         it = m_waiting.erase(it)) {
        m_ready += it->second;
        ++m_readyCount;
    }
}

void OrderedLogBlocks::Flush()
{
    m_written += std::exchange(m_readyCount, 0);
    if (!m_ready.isEmpty())
        AppendToLogFile(std::exchange(m_ready, {}));
}

namespace {

// How many judged messages are committed together: their syncs overlap.
constexpr std::size_t kCommitBatch = 64;
// Messages read in one job; their checks start together, before the answers that came
// meanwhile are taken in.
constexpr std::size_t kReadJobSize = 8;
// Batches committed side by side: a batch's syncs mostly wait on the disk, and another
// batch's writing goes on meanwhile.
constexpr int kCommitLanes = 6;
// Batches handed to the commit threads and not yet back: one for each, and the next ready.
constexpr int kBatchesAhead = kCommitLanes + 1;
// Messages are read and judged up to their RBL check on the pool's threads, kReadJobSize in one
// job, this many jobs at once: the reading and header decoding would otherwise take most of the
// scan's thread.
constexpr int kReadLanes = 3;
// Read jobs not yet back: enough to keep the readers busy while their results are taken in.
constexpr int kReadsAhead = 2 * kReadLanes;
// While reads or commits are on their way, a turn waits for DNS answers no longer than this,
// so that what they hand back is taken in soon after it is done.
constexpr std::chrono::milliseconds kTurnWhileWorking{2};

// One message of the scan between its reading and its log block.
struct PendingMessage {
    std::size_t number = 0;
    ScanItem item;
    OpenedMessage opened;
    JudgementStart start;
    // Set when the reading already decided the outcome (unreadable, or left alone as marked).
    std::optional<ScreeningVerdict::Outcome> readOutcome;
    QByteArray log;
};

using ReadJob = std::vector<std::shared_ptr<PendingMessage>>;

// A message's screening up to its RBL check. Uses only the message, the store and the
// settings, so it may run on any thread.
void ReadForScreening(PendingMessage& p)
{
    p.opened = OpenForScreening(p.item.folder, p.item.id);
    if (!p.opened.headers) {
        p.readOutcome = ScreeningVerdict::Outcome::Unreadable;
        return;
    }
    if (!RescreenTakes(*p.opened.headers, Rescreen::UnmarkedToo)) {
        p.readOutcome = ScreeningVerdict::Outcome::AlreadyMarked;
        return;
    }
    const LogRedirect redirect(&p.log);
    p.start = StartJudgement(*p.opened.headers);
    if (p.start.verdict.outcome == ScreeningVerdict::Outcome::AlreadyMarked)
        p.readOutcome = ScreeningVerdict::Outcome::AlreadyMarked;
}

// Judged messages committed together, beside their messages.
struct CommitBatch {
    std::vector<JudgedMessage> judged;
    std::vector<std::shared_ptr<PendingMessage>> pending;
};

// The RBL checks, the rest of the judging and the log run on the caller's thread. The reading
// of messages up to their check, and their commits (writing, syncing and moving the files), run
// on the pool's threads meanwhile, so that neither the header decoding nor a batch's syncs
// hold up the DNS lookups. A folder's tables may be used from several threads (MaildirFolder
// guards them); a message and its log block belong to one thread at a time: a reader or a
// commit thread between posting and Collect. Both job lanes hand their work back in the order
// it was posted, so the checks start in scan order.
class ScanRun {
public:
    ScanRun(IStoreNamespace* storeNamespace, IStoreFolder* spamFolder, RBLChecker& rbl,
            const std::function<void(const ScanTally&)>& progress)
        : m_namespace(storeNamespace), m_spamFolder(spamFolder), m_rbl(rbl), m_progress(progress)
    {
    }

    ScanTally Run(const std::vector<ScanItem>& work, int window)
    {
        const std::size_t open = std::size_t(std::max(window, 1));
        std::size_t next = 0;
        while (next < work.size() || m_reads.Pending() > 0 || m_rbl.ChecksInFlight() > 0 || !m_batch.judged.empty()
               || m_commits.Pending() > 0 || !m_admitting.empty()) {
            // One turn reads the settings file once, for every step it takes (the snapshots of
            // the steps lie within this one).
            const SettingsSnapshot turn;
            // Counted up to the last block written, so one slow check holds at most a window
            // of finished messages back, never the whole scan.
            const auto startable = [&] { return next < work.size() && next - m_log.Written() < open; };
            // Read only so far ahead of the checks that a reader is never waited for: a message
            // read holds its head until its commit.
            const auto readable = [&] {
                return startable() && m_reads.Pending() < kReadsAhead
                    && m_admitting.size() < std::size_t(kReadsAhead) * kReadJobSize;
            };
            while (readable()) {
                ReadJob job;
                for (; job.size() < kReadJobSize && startable(); ++next) {
                    job.push_back(std::make_shared<PendingMessage>());
                    job.back()->number = next;
                    job.back()->item = work[next];
                }
                Read(std::move(job));
            }
            // The messages read in one job read the settings as the turn that posted it does.
            m_reads.Collect();
            Admit();
            // The blocks of the messages each step ended go out together, before anything waits.
            m_log.Flush();
            if (m_rbl.ChecksInFlight() > 0) {
                // Answers are taken in between the starts: while a window's worth of messages
                // is started, a fast server answers more than the socket holds, and a dropped
                // answer costs its query's whole time-out. With nothing else to do a turn
                // waits for the next answer, but not long while reads or commits are to be
                // taken in.
                const auto now = std::chrono::steady_clock::now();
                const SettingsSnapshot settings;
                m_rbl.Run(1, readable() || (!m_admitting.empty() && m_rbl.Admits()) ? now
                             : m_reads.Pending() > 0 || m_commits.Pending() > 0
                                 ? now + kTurnWhileWorking
                                 : std::chrono::steady_clock::time_point::max());
                m_log.Flush();
            }
            const bool checksDone = m_rbl.ChecksInFlight() == 0 && m_reads.Pending() == 0;
            while ((m_batch.judged.size() >= kCommitBatch || (checksDone && !m_batch.judged.empty()))
                   && m_commits.Pending() < kBatchesAhead)
                Commit();
            const int committed = m_commits.Collect();
            m_log.Flush();
            if (committed > 0 || m_rbl.ChecksInFlight() > 0 || readable() || !m_admitting.empty())
                continue;
            // Nothing else can move on while the readers or the commits hold the window's
            // oldest messages.
            if (m_reads.Pending() > 0)
                m_reads.WaitForFinished();
            else
                m_commits.WaitForFinished();
        }
        return m_tally;
    }

private:
    void Read(ReadJob job)
    {
        const auto shared = std::make_shared<ReadJob>(std::move(job));
        m_reads.Post(
            [shared, held = SettingsSnapshot::Hand()] {
                const SettingsSnapshot settings(held);
                for (const std::shared_ptr<PendingMessage>& p : *shared)
                    ReadForScreening(*p);
            },
            [this, shared] {
                const SettingsSnapshot settings;
                for (const std::shared_ptr<PendingMessage>& p : *shared)
                    Start(p);
            });
    }

    void Start(const std::shared_ptr<PendingMessage>& p)
    {
        if (p->readOutcome)
            Done(*p, *p->readOutcome, p->opened.error);
        else if (p->start.received)
            m_admitting.push_back(p);
        else
            Judged(p, RBLOutcome{});
    }

    // Starts the checks of read messages, in scan order, while the checker admits them.
    void Admit()
    {
        const SettingsSnapshot settings;
        while (!m_admitting.empty() && m_rbl.Admits()) {
            const std::shared_ptr<PendingMessage> p = std::move(m_admitting.front());
            m_admitting.pop_front();
            m_rbl.StartCheck(*p->start.received, [this, p](const RBLOutcome& o) { Judged(p, o); });
            // The check holds what it needs of the fields: the message waits for it without them.
            p->start.received.reset();
        }
    }

    void Judged(const std::shared_ptr<PendingMessage>& p, const RBLOutcome& rbl)
    {
        p->log += rbl.log;
        JudgedMessage j;
        {
            const LogRedirect redirect(&p->log);
            j.verdict = EndJudgement(std::move(p->start), rbl);
        }
        if (j.verdict.outcome == ScreeningVerdict::Outcome::WaitsForDns) {
            // Not decided: its lines wait for the scan that decides it; what was learned of the
            // zones is logged now.
            const QString file = p->item.folder->MessageFile(p->item.id).value_or(p->item.folder->Path());
            p->log = rbl.healthLog
                + FormatLogLine(QStringLiteral("[Retry] %s\n"),
                                NoAnswerText(file, j.verdict.unanswered) + QStringLiteral("; screened again by a later scan"));
            Done(*p, j.verdict.outcome, 0);
            return;
        }
        j.opened = std::move(p->opened);
        j.folder = p->item.folder;
        j.id = p->item.id;
        j.log = &p->log;
        m_batch.judged.push_back(std::move(j));
        m_batch.pending.push_back(p);
    }

    // Hands the oldest judged messages, a batch's worth at most, to a commit thread. Messages
    // judged while every commit thread was busy wait for the next ones: a batch of all of them
    // would keep one thread busy while the others idle.
    void Commit()
    {
        const auto batch = std::make_shared<CommitBatch>();
        const auto take = [n = std::min(kCommitBatch, m_batch.judged.size())](auto& from, auto& to) {
            to.assign(std::make_move_iterator(from.begin()), std::make_move_iterator(from.begin() + n));
            from.erase(from.begin(), from.begin() + n);
        };
        take(m_batch.judged, batch->judged);
        take(m_batch.pending, batch->pending);
        m_commits.Post([this, batch] { CompleteScreenings(batch->judged, m_namespace, m_spamFolder, nullptr); },
                       [this, batch] {
                           for (std::size_t i = 0; i < batch->judged.size(); ++i) {
                               const ScreeningVerdict& v = batch->judged[i].verdict;
                               if (!v.committed) {
                                   // A scan tries once: the failure goes into the message's lines.
                                   const LogRedirect redirect(&batch->pending[i]->log);
                                   WriteLog(QStringLiteral("[Store] %s\n"), v.stored.Text());
                               }
                               Done(*batch->pending[i], RescreenOutcome(v), v.error);
                           }
                       });
    }

    void Done(PendingMessage& p, ScreeningVerdict::Outcome outcome, int error)
    {
        p.opened = {};
        m_tally.Count(outcome);
        if (outcome == ScreeningVerdict::Outcome::Unreadable)
            m_tally.failures << FailureText(p.item.folder->MessageFile(p.item.id).value_or(p.item.folder->Path()), error);
        m_log.Hold(p.number, std::move(p.log));
        if (m_progress)
            m_progress(m_tally);
    }

    IStoreNamespace* m_namespace;
    IStoreFolder* m_spamFolder;
    RBLChecker& m_rbl;
    const std::function<void(const ScanTally&)> m_progress;
    ScanTally m_tally;
    OrderedLogBlocks m_log;
    CommitBatch m_batch; // judged, awaiting their commit
    std::deque<std::shared_ptr<PendingMessage>> m_admitting; // read, their checks not yet started
    // Last: their jobs end before the rest goes.
    JobPool m_reads{kReadLanes};
    JobPool m_commits{kCommitLanes};
};

} // namespace

ScanTally ScanMessages(const std::vector<ScanItem>& work, IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                       RBLChecker& rbl, int window, const std::function<void(const ScanTally&)>& progress)
{
    if (!work.empty())
        WorkerPool::Shared().Reserve(PoolThreads(UsableCores(), SyncCostOf(QFile::encodeName(work.front().folder->Path()))));
    return ScanRun(storeNamespace, spamFolder, rbl, progress).Run(work, window);
}
