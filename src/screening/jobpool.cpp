/*
 * Each job gets a posting number, runs on a pool thread, and leaves its follow-up in m_done under
 * that number for Collect. The mutex guards the queues and m_running; m_posted and m_collected are
 * changed by the poster alone.
 */
#include "jobpool.h"

#include <algorithm>
#include <utility>
#include <vector>

JobPool::JobPool(int lanes, WorkerPool& pool) : m_pool(pool), m_lanes(std::max(lanes, 1))
{
}

JobPool::~JobPool()
{
    std::unique_lock lock(m_mutex);
    m_finished.wait(lock, [this] { return m_todo.empty() && m_running == 0; });
}

void JobPool::Post(Job work, Job then)
{
    {
        const std::lock_guard lock(m_mutex);
        m_todo.push_back({m_posted, std::move(work), std::move(then)});
        StartWaiting();
    }
    ++m_posted;
}

void JobPool::StartWaiting()
{
    for (; m_running < m_lanes && !m_todo.empty(); ++m_running) {
        m_pool.Run([this, task = std::move(m_todo.front())]() mutable {
            if (task.work)
                task.work();
            // Frees what the job captured before its follow-up can be collected.
            task.work = nullptr;
            // Told under the lock: once it is released, this object may be gone.
            const std::lock_guard lock(m_mutex);
            m_done.emplace(task.number, std::move(task.then));
            --m_running;
            // The lane just freed is passed on from the worker, so waiting jobs start without the
            // poster's help.
            StartWaiting();
            m_finished.notify_all();
        });
        m_todo.pop_front();
    }
}

int JobPool::Collect()
{
    std::vector<Job> due;
    {
        const std::lock_guard lock(m_mutex);
        // Stops at the first gap: with m_collected 3 and jobs 3, 4 and 6 ended, it takes 3 and 4.
        for (auto it = m_done.begin(); it != m_done.end() && it->first == m_collected + due.size();
             it = m_done.erase(it))
            due.push_back(std::move(it->second));
    }
    for (Job& then : due) {
        ++m_collected;
        if (then)
            then();
    }
    return int(due.size());
}

void JobPool::WaitForFinished()
{
    std::unique_lock lock(m_mutex);
    if (Pending() > 0)
        m_finished.wait(lock, [this] { return m_done.count(m_collected) > 0; });
}
