#pragma once

#include "jobpool.h"
#include "rbl/rbleventdriver.h"
#include "screenmessage.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <utility>
#include <vector>

class Announcer;
class FolderWatcher;
class RBLChecker;
struct RBLOutcome;

// The screening of a watch's messages, many side by side as --scan screens its work, driven
// from the event loop of the thread that owns the watch and never waiting there: each message
// is read and judged up to its RBL check on a reading thread, its check runs on the owner's
// event loop (RBLEventDriver), and its mark and its move into Spam are made together with other
// judged messages' on a commit thread (CompleteScreenings). Each message ends exactly as
// ScreenMessage (or RescreenMessage) would end it on its own: the same verdict, mark and log
// lines, its lines together; the messages are logged, announced and handed on (`settled`) in
// the order they were put in, whatever order their screenings end in.
//
// The watcher's folders are used from the reading and commit threads while messages are on
// their way (MaildirFolder guards its tables): Drop before they go.
class WatchPipeline : public QObject {
    Q_OBJECT
public:
    // Told of each message's end, right after its lines went to the log; what it logs follows
    // them in the same write.
    using Settled = std::function<void(IStoreFolder* folder, StoreMessageId id, const ScreeningVerdict& v)>;

    // None is owned; `announcer` may be null (nothing is announced).
    WatchPipeline(const FolderWatcher& watcher, RBLChecker& rbl, Announcer* announcer, Settled settled);
    ~WatchPipeline() override; // Drop

    // Screens message `id` of `folder` as ScreenMessage does (`rule` empty: an arrival, any
    // message without a non-empty mark), or as RescreenMessage does by `rule`. A message
    // already on its way is screened again once that screening ended.
    void Screen(IStoreFolder* folder, StoreMessageId id, bool lastTry, std::optional<Rescreen> rule = std::nullopt);

    // Before the watcher's folders go: waits for the reading and commit threads, ends what they
    // finished, and forgets every other message on its way, left as it was (unmarked, so that
    // the next watch's start screens it). No completion of a forgotten message runs.
    void Drop();

    // Messages put in whose end has not been handed on yet.
    int InFlight() const { return int(m_waiting.size() + m_order.size()); }

private:
    struct Request {
        IStoreFolder* folder;
        StoreMessageId id;
        bool lastTry;
        std::optional<Rescreen> rule;
    };
    struct Message;
    using MessagePtr = std::shared_ptr<Message>;

    // Runs `step` from the event loop once the present event is handled, however often asked
    // meanwhile (`due` tells it is asked).
    void Soon(bool& due, void (WatchPipeline::*step)());
    void ScheduleRead();
    void Read();
    void Started(const MessagePtr& m);
    void Admit();
    void Judged(const MessagePtr& m, const RBLOutcome& rbl);
    void ScheduleCommit();
    void Commit();
    // Its screening ended; Ended, once the ends of one go are in, hands them on.
    void Finish(const MessagePtr& m, ScreeningVerdict v);
    void Ended();
    void ReleaseEnded();
    // Logs, announces and hands on the ended messages at the front of the order.
    void Release();
    // A pool whose follow-ups are collected from this object's event loop: each job, once
    // done, asks for a Collect there.
    struct Lane {
        explicit Lane(int threads) : pool(threads) {}
        JobPool pool;
        std::uint64_t posted = 0;    // jobs posted
        std::uint64_t collected = 0; // of those, whose follow-up ran
    };
    void Post(Lane& lane, JobPool::Job work, JobPool::Job then);
    // Collects, until the follow-up of job `number` has run: the job asks before the pool
    // counts it done.
    void CollectUpTo(Lane& lane, std::uint64_t number);
    // Blocks until every job of the lane ran, running their follow-ups.
    static void RunToEnd(Lane& lane);

    const FolderWatcher& m_watcher;
    RBLChecker& m_rbl;
    Announcer* m_pAnnouncer;
    Settled m_settled;
    std::deque<Request> m_waiting;     // put in, not read yet: beyond the window
    std::deque<MessagePtr> m_order;    // read or on their way, in the order put in
    std::deque<MessagePtr> m_admitting; // read, their checks not started yet
    std::vector<MessagePtr> m_judged;  // awaiting their commit
    // Every message put in and not handed on, by folder: a backlog of many thousands waits
    // here, at a few bytes each.
    QHash<IStoreFolder*, QSet<StoreMessageId>> m_onTheWay;
    // The request that came meanwhile for such a message (rare: a message reported again).
    std::map<std::pair<IStoreFolder*, StoreMessageId>, Request> m_again;
    // Replaced at each Drop: the completion of a check started before ends unheard, also when
    // the checker outlives this pipeline.
    std::shared_ptr<const void> m_life = std::make_shared<int>();
    bool m_readDue = false;
    bool m_commitDue = false;
    bool m_releaseDue = false;
    bool m_dropping = false;
    RBLEventDriver m_driver;
    // Last: their jobs end before the rest goes.
    Lane m_reads;
    Lane m_commits;
};
