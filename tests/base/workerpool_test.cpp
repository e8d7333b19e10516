#include "base/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {
// The distinct threads that ran `count` tasks, each holding its thread a moment so that the
// pool has to spread them.
std::set<std::thread::id> ThreadsOfBusyTasks(WorkerPool& pool, int count)
{
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> ended{0};
    for (int i = 0; i < count; ++i) {
        pool.Run([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
            ++ended;
        });
    }
    while (ended < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return seen;
}
} // namespace

TEST(WorkerPool, RunsEveryTaskOnNoMoreThreadsThanItsSizeAndKeepsThem)
{
    WorkerPool pool(3);
    const std::set<std::thread::id> first = ThreadsOfBusyTasks(pool, 30);
    EXPECT_LE(first.size(), 3u);
    EXPECT_FALSE(first.count(std::this_thread::get_id()));
    // Later tasks run on the threads made for the first ones: none is made anew.
    const std::set<std::thread::id> later = ThreadsOfBusyTasks(pool, 30);
    for (const std::thread::id& id : later)
        EXPECT_TRUE(first.count(id));

    pool.Reserve(6);
    EXPECT_EQ(pool.Size(), 6);
    pool.Reserve(2); // never lowered
    EXPECT_EQ(pool.Size(), 6);
    EXPECT_LE(ThreadsOfBusyTasks(pool, 60).size(), 6u);
}

TEST(WorkerPool, TheEndRunsEveryTaskQueued)
{
    std::atomic<int> ran{0};
    {
        WorkerPool pool(2);
        for (int i = 0; i < 100; ++i)
            pool.Run([&] { ++ran; });
    }
    EXPECT_EQ(ran, 100);
}

// Each index once, whoever runs it; from tasks of the pool that fill all its threads too, where
// the caller must not wait for a thread to come free.
TEST(WorkerPool, ForEachCallsEveryIndexOnceEvenFromEveryThreadOfTheFullPool)
{
    WorkerPool pool(4);
    constexpr std::size_t kCount = 500;
    std::vector<std::atomic<int>> calls(kCount);
    pool.ForEach(kCount, 8, [&](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < kCount; ++i)
        ASSERT_EQ(calls[i], 1) << i;

    std::atomic<int> outerEnded{0};
    std::vector<std::atomic<int>> nested(4 * kCount);
    for (std::size_t t = 0; t < 4; ++t) {
        pool.Run([&, t] {
            pool.ForEach(kCount, 8, [&, t](std::size_t i) { ++nested[t * kCount + i]; });
            ++outerEnded;
        });
    }
    while (outerEnded < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t i = 0; i < nested.size(); ++i)
        ASSERT_EQ(nested[i], 1) << i;

    pool.ForEach(0, 8, [](std::size_t) { ADD_FAILURE() << "nothing to call"; });
}

TEST(PoolThreads, OnePerCoreAndOnADiskAtLeastSixteen)
{
    struct Case {
        int cores;
        SyncCost cost;
        int threads;
    };
    for (const Case& c : {Case{1, SyncCost::None, 2}, Case{15, SyncCost::None, 15}, Case{200, SyncCost::None, 64},
                          Case{1, SyncCost::Disk, 16}, Case{15, SyncCost::Disk, 16},
                          Case{32, SyncCost::Disk, 32}}) {
        EXPECT_EQ(PoolThreads(c.cores, c.cost), c.threads) << c.cores;
    }
}
