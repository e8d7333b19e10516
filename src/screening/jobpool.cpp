#include "jobpool.h"

#include <algorithm>
#include <utility>

JobPool::JobPool(int threads)
{
    for (int i = 0; i < std::max(threads, 1); ++i)
        m_threads.emplace_back([this] { Serve(); });
}

JobPool::~JobPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void JobPool::Post(Job work, Job then)
{
    {
        const std::lock_guard lock(m_mutex);
        m_todo.push_back({m_posted, std::move(work), std::move(then)});
    }
    ++m_posted;
    m_wake.notify_one();
}

int JobPool::Collect()
{
    std::vector<Job> due;
    {
        const std::lock_guard lock(m_mutex);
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

void JobPool::Serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_todo.empty(); });
        if (m_todo.empty())
            return; // stopping, and everything posted has run
        Task task = std::move(m_todo.front());
        m_todo.pop_front();
        lock.unlock();
        if (task.work)
            task.work();
        lock.lock();
        m_done.emplace(task.number, std::move(task.then));
        m_finished.notify_one();
    }
}
