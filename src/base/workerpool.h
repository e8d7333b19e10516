#pragma once

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads that run queued tasks, in queuing order, each on one of them. A thread is made when a
// task finds none idle, up to the pool's size, and then kept: work handed out many times a
// second (a scan's reading, its commits, the syncs of each commit) costs no thread start and
// end each time, which on a machine of many cores costs more than the work (every end of a
// thread flushes the address space's mappings on each core).
class WorkerPool {
public:
    using Task = std::function<void()>;

    explicit WorkerPool(int threads);
    ~WorkerPool(); // runs every task queued, then ends the threads
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process's pool: PoolThreads for a memory file system at first, so that only work on
    // the CPU is sized; a user of a folder on a disk raises it (Reserve). Never destroyed: its
    // idle threads end with the process.
    static WorkerPool& Shared();

    // The most threads it runs at once.
    int Size() const;
    // Raises the size to `threads` (never lowers it).
    void Reserve(int threads);

    void Run(Task task);

    // body(i) for every i below `count`, on the caller's thread and on up to `lanes - 1`
    // threads of the pool as they come free; returns once every call has returned. Safe from a
    // task of the pool itself: the caller waits only for calls already running elsewhere, never
    // for a thread to come free.
    void ForEach(std::size_t count, std::size_t lanes, const std::function<void(std::size_t)>& body);

private:
    void Serve();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // a task queued, or the end
    std::deque<Task> m_todo;
    int m_size = 1;
    int m_idle = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// How the file system of a folder takes a sync.
enum class SyncCost {
    None, // held in memory (tmpfs, ramfs): a sync returns at once
    Disk, // a sync waits for the device
};
SyncCost SyncCostOf(const QByteArray& path);

// Threads for `cores` processors and a store of that sync cost: one per core for the reading
// and decoding; on a disk at least enough for a few batches' syncs to wait side by side, since
// a commit's thread mostly waits for its syncs and the file system folds syncs that wait
// together into one journal commit. Pure.
int PoolThreads(int cores, SyncCost cost);
// The processors this process may run on.
int UsableCores();
