#include "screening/jobpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {
// 0, 1, ..., count - 1: the posting order of `count` jobs.
std::vector<int> Sequence(int count)
{
    std::vector<int> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}
} // namespace

TEST(JobPool, OneThreadRunsWorkInOrderElsewhereAndFollowUpsOnlyFromCollect)
{
    const std::thread::id poster = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> worked;
    std::vector<int> followed;
    bool workOnPoster = false;
    bool followUpElsewhere = false;
    JobPool jobs;
    for (int i = 0; i < 50; ++i) {
        jobs.Post(
            [&, i] {
                const std::lock_guard lock(mutex);
                worked.push_back(i);
                workOnPoster |= std::this_thread::get_id() == poster;
            },
            [&, i] {
                followed.push_back(i);
                followUpElsewhere |= std::this_thread::get_id() != poster;
            });
    }
    EXPECT_EQ(jobs.Pending(), 50);
    EXPECT_TRUE(followed.empty()); // nothing runs on the poster's thread by itself

    while (jobs.Pending() > 0) {
        jobs.WaitForFinished();
        EXPECT_GT(jobs.Collect(), 0);
    }
    EXPECT_EQ(worked, Sequence(50));
    EXPECT_EQ(followed, Sequence(50));
    EXPECT_FALSE(workOnPoster);
    EXPECT_FALSE(followUpElsewhere);

    // Nothing pending: waiting returns at once, collecting finds nothing.
    jobs.WaitForFinished();
    EXPECT_EQ(jobs.Collect(), 0);
}

TEST(JobPool, AFollowUpMayPostMoreAndTheEndRunsWhatWasPosted)
{
    std::atomic<int> ran{0};
    {
        JobPool jobs(3);
        jobs.Post([&] { ++ran; }, [&] { jobs.Post([&] { ++ran; }, nullptr); });
        jobs.WaitForFinished();
        EXPECT_EQ(jobs.Collect(), 1);
        EXPECT_EQ(jobs.Pending(), 1);
        for (int i = 0; i < 10; ++i)
            jobs.Post([&] { ++ran; }, [] { ADD_FAILURE() << "a follow-up not collected must not run"; });
    }
    EXPECT_EQ(ran, 12);
}

// Jobs of several threads end in any order; their follow-ups still come in posting order, and
// one is due only once every job before it has ended.
TEST(JobPool, FollowUpsOfJobsEndingOutOfOrderComeInPostingOrder)
{
    JobPool jobs(4);
    std::atomic<bool> releaseFirst{false};
    std::atomic<int> ended{0};
    std::vector<int> followed;
    jobs.Post([&] {
        while (!releaseFirst)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ended;
    }, [&] { followed.push_back(0); });
    for (int i = 1; i < 20; ++i)
        jobs.Post([&] { ++ended; }, [&, i] { followed.push_back(i); });
    while (ended < 19)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(jobs.Collect(), 0); // the first job holds every later follow-up back
    releaseFirst = true;
    while (jobs.Pending() > 0) {
        jobs.WaitForFinished();
        jobs.Collect();
    }
    EXPECT_EQ(followed, Sequence(20));
}
