#include "scanpipeline.h"

#include "log.h"
#include "jobpool.h"
#include "rbl/rblcheck.h"
#include "settings/settings.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

void ScanTally::Count(ScreeningVerdict::Outcome outcome)
{
    ++screened;
    switch (outcome) {
    case ScreeningVerdict::Outcome::Unreadable: ++failed; break;
    case ScreeningVerdict::Outcome::AlreadyMarked: ++alreadyMarked; break;
    case ScreeningVerdict::Outcome::Spam: ++spam; break;
    case ScreeningVerdict::Outcome::NotSpam: break;
    }
}

QString ScanTally::Summary() const
{
    return QStringLiteral("Screened %1 messages: %2 spam, %3 already marked, %4 failed.")
        .arg(screened).arg(spam).arg(alreadyMarked).arg(failed);
}

void OrderedLogBlocks::Put(std::size_t number, QByteArray block)
{
    if (number != m_written) {
        m_waiting.emplace(number, std::move(block));
        return;
    }
    QByteArray out = std::move(block);
    ++m_written;
    for (auto it = m_waiting.begin(); it != m_waiting.end() && it->first == m_written; it = m_waiting.erase(it)) {
        out += it->second;
        ++m_written;
    }
    if (!out.isEmpty())
        AppendToLogFile(out);
}

namespace {

// How many judged messages are committed together: their syncs overlap.
constexpr std::size_t kCommitBatch = 64;
// Messages started in one turn, before the answers that came meanwhile are taken in.
constexpr std::size_t kStartsPerTurn = 8;
// Batches committed side by side: a batch's syncs mostly wait on the disk, and another
// batch's writing goes on meanwhile.
constexpr int kCommitThreads = 6;
// Batches handed to the commit threads and not yet back: one for each, and the next ready.
constexpr int kBatchesAhead = kCommitThreads + 1;
// While a batch is being committed, a turn waits for DNS answers no longer than this, so that
// the batch's messages are taken in soon after it is done.
constexpr std::chrono::milliseconds kTurnWhileCommitting{2};

// One message of the scan between its reading and its log block.
struct PendingMessage {
    std::size_t number = 0;
    ScanItem item;
    OpenedMessage opened;
    JudgementStart start;
    QByteArray log;
};

// Judged messages committed together, beside their messages.
struct CommitBatch {
    std::vector<JudgedMessage> judged;
    std::vector<std::shared_ptr<PendingMessage>> pending;
};

// The messages are read, judged and logged on the caller's thread; their commits (writing,
// syncing and moving the files) run on threads of their own meanwhile, so that a batch's
// syncs never hold up the reading and the DNS lookups of the messages after it. A folder's
// tables may be used from several threads (MaildirFolder guards them); a message and its log
// block belong to one thread at a time: a commit thread between Commit and Collect. The
// batches come back in the order they were handed over.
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
        while (next < work.size() || m_rbl.ChecksInFlight() > 0 || !m_batch.judged.empty() || m_commits.Pending() > 0) {
            // Counted up to the last block written, so one slow check holds at most a window
            // of finished messages back, never the whole scan.
            const auto startable = [&] { return next < work.size() && next - m_log.Written() < open; };
            {
                // The messages started in one turn read the settings once.
                const SettingsSnapshot settings;
                for (std::size_t k = 0; k < kStartsPerTurn && startable(); ++k, ++next)
                    Start(next, work[next]);
            }
            if (m_rbl.ChecksInFlight() > 0) {
                // Answers are taken in between the starts: while a window's worth of messages
                // is read, a fast server answers more than the socket holds, and a dropped
                // answer costs its query's whole time-out. With nothing else to do a turn
                // waits for the next answer, but not long while commits are to be taken in.
                const auto now = std::chrono::steady_clock::now();
                const SettingsSnapshot settings;
                m_rbl.Run(1, startable() ? now
                             : m_commits.Pending() > 0 ? now + kTurnWhileCommitting
                                                       : std::chrono::steady_clock::time_point::max());
            }
            if ((m_batch.judged.size() >= kCommitBatch || m_rbl.ChecksInFlight() == 0) && m_commits.Pending() < kBatchesAhead)
                Commit();
            // Nothing else can move on while the commits hold the window's oldest messages.
            if (m_commits.Collect() == 0 && m_rbl.ChecksInFlight() == 0 && !startable())
                m_commits.WaitForFinished();
        }
        return m_tally;
    }

private:
    void Start(std::size_t number, const ScanItem& item)
    {
        auto p = std::make_shared<PendingMessage>();
        p->number = number;
        p->item = item;
        p->opened = OpenForScreening(item.folder, item.id);
        if (!p->opened.headers) {
            Done(*p, ScreeningVerdict::Outcome::Unreadable);
            return;
        }
        if (!RescreenTakes(*p->opened.headers, Rescreen::UnmarkedToo)) {
            Done(*p, ScreeningVerdict::Outcome::AlreadyMarked);
            return;
        }
        {
            const LogRedirect redirect(&p->log);
            p->start = StartJudgement(*p->opened.headers);
        }
        if (p->start.verdict.outcome == ScreeningVerdict::Outcome::AlreadyMarked) {
            Done(*p, ScreeningVerdict::Outcome::AlreadyMarked);
        } else if (p->start.received) {
            m_rbl.StartCheck(*p->start.received, [this, p](const RBLOutcome& o) { Judged(p, o); });
        } else {
            Judged(p, RBLOutcome{});
        }
    }

    void Judged(const std::shared_ptr<PendingMessage>& p, const RBLOutcome& rbl)
    {
        p->log += rbl.log;
        JudgedMessage j;
        {
            const LogRedirect redirect(&p->log);
            j.verdict = rbl.checked ? EndJudgement(std::move(p->start), rbl.verdict == 1, rbl.resultText)
                                    : EndJudgement(std::move(p->start), false, QString());
        }
        j.opened = std::move(p->opened);
        j.folder = p->item.folder;
        j.id = p->item.id;
        j.log = &p->log;
        m_batch.judged.push_back(std::move(j));
        m_batch.pending.push_back(p);
    }

    void Commit()
    {
        if (m_batch.judged.empty())
            return;
        const auto batch = std::make_shared<CommitBatch>(std::move(m_batch));
        m_batch = {};
        m_commits.Post([this, batch] { CompleteScreenings(batch->judged, m_namespace, m_spamFolder, nullptr); },
                       [this, batch] {
                           for (std::size_t i = 0; i < batch->judged.size(); ++i)
                               Done(*batch->pending[i], RescreenOutcome(batch->judged[i].verdict));
                       });
    }

    void Done(PendingMessage& p, ScreeningVerdict::Outcome outcome)
    {
        p.opened = {};
        m_tally.Count(outcome);
        m_log.Put(p.number, std::move(p.log));
        if (m_progress)
            m_progress(m_tally);
    }

    IStoreNamespace* m_namespace;
    IStoreFolder* m_spamFolder;
    RBLChecker& m_rbl;
    const std::function<void(const ScanTally&)>& m_progress;
    ScanTally m_tally;
    OrderedLogBlocks m_log;
    CommitBatch m_batch; // judged, awaiting their commit
    JobPool m_commits{kCommitThreads}; // last: its jobs end before the rest goes
};

} // namespace

ScanTally ScanMessages(const std::vector<ScanItem>& work, IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                       RBLChecker& rbl, int window, const std::function<void(const ScanTally&)>& progress)
{
    return ScanRun(storeNamespace, spamFolder, rbl, progress).Run(work, window);
}
