/*
 * One thread takes tasks from m_todo, runs them and puts their follow-ups into m_done, which
 * Collect empties on the poster's thread. The mutex guards both queues and m_stopping, while
 * m_pending belongs to the poster alone.
 */
#include "jobthread.h"

#include <utility>

JobThread::JobThread() : m_thread([this] { Serve(); }) {}

JobThread::~JobThread()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_posted.notify_one();
    m_thread.join();
}

void JobThread::Post(Job work, Job then)
{
    {
        const std::lock_guard lock(m_mutex);
        m_todo.push_back({std::move(work), std::move(then)});
    }
    ++m_pending;
    m_posted.notify_one();
}

int JobThread::Collect()
{
    std::deque<Job> done;
    {
        const std::lock_guard lock(m_mutex);
        // Swapping keeps the lock short and lets the follow-ups run without it, so they may call
        // Post.
        done.swap(m_done);
    }
    for (Job& then : done) {
        --m_pending;
        if (then)
            then();
    }
    return int(done.size());
}

void JobThread::WaitForFinished()
{
    std::unique_lock lock(m_mutex);
    if (m_pending > 0)
        m_finished.wait(lock, [this] { return !m_done.empty(); });
}

void JobThread::Serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // The wait also ends on m_stopping, but only an empty queue ends the loop, so the
        // destructor's join waits for all posted work.
        m_posted.wait(lock, [this] { return m_stopping || !m_todo.empty(); });
        if (m_todo.empty())
            return; // stopping, and everything posted has run
        Task task = std::move(m_todo.front());
        m_todo.pop_front();
        lock.unlock();
        if (task.work)
            task.work();
        lock.lock();
        m_done.push_back(std::move(task.then));
        m_finished.notify_one();
    }
}
