#pragma once

#include "base/workerpool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

// Runs posted jobs on the threads of a WorkerPool, at most `lanes` of them at once, and hands
// each job's follow-up back to the thread that posted it, in posting order whatever order the
// jobs end in. The poster decides when follow-ups run (Collect), so they never race with what
// it does meanwhile. With one lane the jobs themselves run one after the other in posting
// order, never on the poster's thread.
class JobPool {
public:
    using Job = std::function<void()>;

    explicit JobPool(int lanes = 1, WorkerPool& pool = WorkerPool::Shared());
    // Runs what was posted to its end; follow-ups not collected are dropped. Not from a task of
    // the pool: it waits for the pool's threads.
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // `work` runs on a thread of the pool; `then` on the poster's, from Collect, once `work`
    // and the jobs posted before it have run.
    void Post(Job work, Job then);
    // Runs the follow-ups that are due by now, in posting order; gives how many.
    int Collect();
    // Blocks until a follow-up is due, or returns at once when none is pending.
    void WaitForFinished();
    // Jobs posted whose follow-up has not run yet.
    int Pending() const { return int(m_posted - m_collected); }

private:
    struct Task {
        std::uint64_t number;
        Job work;
        Job then;
    };
    // Hands waiting jobs to the pool while lanes are free; with m_mutex held.
    void StartWaiting();

    WorkerPool& m_pool;
    const int m_lanes;
    std::mutex m_mutex;
    std::condition_variable m_finished; // a job ended
    std::deque<Task> m_todo;            // posted, not yet handed to the pool
    int m_running = 0;                  // handed to the pool, not yet ended
    std::map<std::uint64_t, Job> m_done; // follow-ups of ended jobs, by posting number
    std::uint64_t m_posted = 0;    // the poster's counts
    std::uint64_t m_collected = 0;
};
