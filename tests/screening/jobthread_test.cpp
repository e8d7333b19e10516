/*
 * Posts jobs that record their number and thread, then drives them with WaitForFinished and
 * Collect on the posting thread. Work and follow-ups must both keep posting order, but only work
 * may leave that thread. A second check ends the JobThread with work still queued.
 */
#include "screening/jobthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

TEST(JobThread, RunsWorkInOrderElsewhereAndFollowUpsOnlyFromCollect)
{
    const std::thread::id poster = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> worked;
    std::vector<int> followed;
    bool workOnPoster = false;
    bool followUpElsewhere = false;
    JobThread jobs;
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
    // Holds even if some work has already ended, since a job stays pending until Collect has dealt
    // with its follow-up.
    EXPECT_EQ(jobs.Pending(), 50);
    EXPECT_TRUE(followed.empty()); // nothing runs on the poster's thread by itself

    while (jobs.Pending() > 0) {
        jobs.WaitForFinished();
        EXPECT_GT(jobs.Collect(), 0);
    }
    std::vector<int> inOrder(50);
    for (int i = 0; i < 50; ++i)
        inOrder[std::size_t(i)] = i;
    EXPECT_EQ(worked, inOrder);
    EXPECT_EQ(followed, inOrder);
    EXPECT_FALSE(workOnPoster);
    EXPECT_FALSE(followUpElsewhere);

    // Nothing pending: waiting returns at once, collecting finds nothing.
    jobs.WaitForFinished();
    EXPECT_EQ(jobs.Collect(), 0);
}

TEST(JobThread, AFollowUpMayPostMoreAndTheEndRunsWhatWasPosted)
{
    std::atomic<int> ran{0};
    {
        JobThread jobs;
        jobs.Post([&] { ++ran; }, [&] { jobs.Post([&] { ++ran; }, nullptr); });
        jobs.WaitForFinished();
        EXPECT_EQ(jobs.Collect(), 1);
        // The job posted inside the follow-up counts as pending although its own follow-up is
        // null.
        EXPECT_EQ(jobs.Pending(), 1);
        for (int i = 0; i < 10; ++i)
            jobs.Post([&] { ++ran; }, [] { ADD_FAILURE() << "a follow-up not collected must not run"; });
    }
    // 1 first job + 1 from its follow-up + 10 from the loop; the closing scope must finish them
    // before this read.
    EXPECT_EQ(ran, 12);
}
