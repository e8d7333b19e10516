#include "workerpool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <linux/magic.h>
#include <sched.h>
#include <sys/vfs.h>

WorkerPool::WorkerPool(int threads) : m_size(std::max(threads, 1))
{
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

WorkerPool& WorkerPool::Shared()
{
    static WorkerPool* const pool = new WorkerPool(PoolThreads(UsableCores(), SyncCost::None));
    return *pool;
}

int WorkerPool::Size() const
{
    const std::lock_guard lock(m_mutex);
    return m_size;
}

void WorkerPool::Reserve(int threads)
{
    const std::lock_guard lock(m_mutex);
    m_size = std::max(m_size, threads);
}

void WorkerPool::Run(Task task)
{
    {
        const std::lock_guard lock(m_mutex);
        m_todo.push_back(std::move(task));
        // A task queued while each thread is busy gets one more, up to the size.
        if (m_idle < int(m_todo.size()) && int(m_threads.size()) < m_size)
            m_threads.emplace_back([this] { Serve(); });
    }
    m_wake.notify_one();
}

void WorkerPool::ForEach(std::size_t count, std::size_t lanes, const std::function<void(std::size_t)>& body)
{
    // Shared with the helpers, of which some may start only after the last call ended: they
    // then find nothing left and touch nothing of the caller's.
    struct Calls {
        std::size_t count = 0;
        const std::function<void(std::size_t)>* body = nullptr;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> ended{0};
        std::mutex mutex;
        std::condition_variable allEnded;
    };
    const auto calls = std::make_shared<Calls>();
    calls->count = count;
    calls->body = &body;
    const auto some = [calls] {
        for (std::size_t i; (i = calls->next++) < calls->count;) {
            (*calls->body)(i);
            if (++calls->ended == calls->count) {
                const std::lock_guard lock(calls->mutex);
                calls->allEnded.notify_all();
            }
        }
    };
    for (std::size_t helper = 1; helper < std::min(lanes, count); ++helper)
        Run(some);
    some();
    std::unique_lock lock(calls->mutex);
    calls->allEnded.wait(lock, [&calls] { return calls->ended == calls->count; });
}

void WorkerPool::Serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_todo.empty(); });
        --m_idle;
        if (m_todo.empty())
            return; // stopping, and everything queued has run
        Task task = std::move(m_todo.front());
        m_todo.pop_front();
        lock.unlock();
        task();
        task = nullptr; // what it holds goes before the next task is waited for
        lock.lock();
    }
}

SyncCost SyncCostOf(const QByteArray& path)
{
    struct statfs fs {};
    if (::statfs(path.constData(), &fs) != 0)
        return SyncCost::Disk;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC ? SyncCost::None : SyncCost::Disk;
}

int PoolThreads(int cores, SyncCost cost)
{
    // Syncs kept waiting side by side on a disk, however few the cores: enough for the file
    // system to fold several into each journal commit. More do not help: they queue for the
    // journal and the directories' locks (measured on ext4 over virtio: 15 threads rewrote
    // faster than 47, at two thirds of the memory).
    constexpr int kSyncsInFlight = 16;
    const int cpu = std::clamp(cores, 2, 64);
    return cost == SyncCost::None ? cpu : std::max(cpu, kSyncsInFlight);
}

int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(CPU_COUNT(&set), 1);
    return int(std::max(std::thread::hardware_concurrency(), 1u));
}
