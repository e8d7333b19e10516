#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A thread of its own that runs jobs one after the other, in the order they were posted, and
// hands each one's follow-up back to the thread that posted it. The poster decides when
// follow-ups run (Collect), so they never race with what it does meanwhile.
class JobThread {
public:
    using Job = std::function<void()>;

    JobThread();
    ~JobThread(); // runs what was posted to its end; follow-ups not collected are dropped
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // `work` runs on the thread; `then` on the poster's, from Collect, once `work` has run.
    void Post(Job work, Job then);
    // Runs the follow-ups of the jobs finished by now, in posting order; gives how many.
    int Collect();
    // Blocks until a finished job awaits Collect, or returns at once when none is pending.
    void WaitForFinished();
    // Jobs posted whose follow-up has not run yet.
    int Pending() const { return m_pending; }

private:
    struct Task {
        Job work;
        Job then;
    };
    void Serve();

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::condition_variable m_finished;
    std::deque<Task> m_todo;
    std::deque<Job> m_done; // follow-ups of finished jobs
    bool m_stopping = false;
    int m_pending = 0; // the poster's count
    std::thread m_thread; // last: it starts once the rest exists
};
