#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Threads of their own that run posted jobs, each job on one of them, and hand each job's
// follow-up back to the thread that posted it, in posting order whatever order the jobs end
// in. The poster decides when follow-ups run (Collect), so they never race with what it does
// meanwhile. With one thread the jobs themselves run one after the other in posting order.
class JobPool {
public:
    using Job = std::function<void()>;

    explicit JobPool(int threads = 1);
    ~JobPool(); // runs what was posted to its end; follow-ups not collected are dropped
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
    void Serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;     // a job posted, or the end
    std::condition_variable m_finished; // a job ended
    std::deque<Task> m_todo;
    std::map<std::uint64_t, Job> m_done; // follow-ups of ended jobs, by posting number
    bool m_stopping = false;
    std::uint64_t m_posted = 0;    // the poster's counts
    std::uint64_t m_collected = 0;
    std::vector<std::thread> m_threads; // last: they start once the rest exists
};
