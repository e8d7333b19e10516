/*
 * Checks how retry minutes from the settings become a schedule of waits, and how RetryQueue
 * applies it to messages that got no answer or failed. Put files a message under its folder and id
 * and reports the wait. When that is over, the queue's timer calls the callback, which must Put
 * the message again or Remove it. That timer needs a running event loop, so the timed test pumps
 * events itself.
 */
#include "screening/retryqueue.h"

#include "rbl/rblsettings.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

#include <gtest/gtest.h>

using std::chrono::milliseconds;

namespace {

std::vector<milliseconds> Ms(std::initializer_list<qint64> values)
{
    std::vector<milliseconds> out;
    for (const qint64 v : values)
        out.push_back(milliseconds(v));
    return out;
}

// A failed write ends only this helper, as ASSERT_TRUE merely returns from it; the calling test
// goes on.
void UseRetryMinutes(const char* text)
{
    ASSERT_TRUE(WriteSettingText(Settings::kRBL, Settings::kRetryMinutes, QString::fromLatin1(text)));
}

// Folders are only keys here: the queue never looks into one.
IStoreFolder* const kFolder = reinterpret_cast<IStoreFolder*>(std::uintptr_t(0x1000));

// Runs the event loop until `done` or the time is up.
bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    // Asked once more, so a condition met in the last round still counts after the time is up.
    return done();
}

} // namespace

TEST(RetrySchedule, ReadsMinutesAndFallsBackToTheDefault)
{
    // Entries are minutes: "0.5" gives 0.5 * 60000 = 30000 ms. In " 3 ;;x;-1;0;4;" the blanks
    // around 3 are ignored and the empty, non-numeric, negative and zero entries dropped, leaving
    // 3 and 4. With no usable entry the schedule is 1, 5 and 15 minutes.
    const struct {
        const char* setting;
        std::vector<milliseconds> schedule;
    } cases[] = {
        {"1;5;15;", Ms({60000, 300000, 900000})},
        {"0.5;2", Ms({30000, 120000})},
        {" 3 ;;x;-1;0;4;", Ms({180000, 240000})},
        {"99999;", Ms({1440 * 60000})}, // a day at most
        {"", Ms({60000, 300000, 900000})},
        {"off;never", Ms({60000, 300000, 900000})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RetrySchedule(QString::fromLatin1(c.setting)), c.schedule) << c.setting;
}

TEST(RetrySchedule, WaitsFollowTheEntriesThenStayAtTheLast)
{
    const std::vector<milliseconds> schedule = Ms({10, 20, 30});
    // Tries count from 1, so try 2 waits the second entry; 4 and 50 stay at the third, and 0 is
    // treated like 1.
    const struct { int tries; qint64 wait; } cases[] = {{1, 10}, {2, 20}, {3, 30}, {4, 30}, {50, 30}, {0, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(RetryWait(schedule, c.tries), milliseconds(c.wait)) << c.tries;
    EXPECT_EQ(WaitText(milliseconds(60000)), QStringLiteral("1 minute"));
    EXPECT_EQ(WaitText(milliseconds(300000)), QStringLiteral("5 minutes"));
    EXPECT_EQ(WaitText(milliseconds(3000)), QStringLiteral("0.05 minutes"));
}

// Messages without answers get one try per entry and then a last one; failures go on at the
// last entry's interval; every due message is retried by the queue's own timer.
TEST(RetryQueue, RetriesByTheScheduleUntilTheLastTry)
{
    UseRetryMinutes("0.001;0.002;"); // 60 ms, 120 ms
    std::vector<std::pair<StoreMessageId, bool>> tries;
    // The callback needs the queue it is handed to, so it goes through this pointer, set before
    // the first Put and before events are processed.
    RetryQueue* self = nullptr;
    RetryQueue queue([&](IStoreFolder* folder, StoreMessageId id, bool lastTry) {
        tries.emplace_back(id, lastTry);
        if (id == 1 && !lastTry)
            self->Put(folder, id, RetryQueue::Why::NoAnswer);
        else if (id == 2 && tries.size() < 6)
            self->Put(folder, id, RetryQueue::Why::Failed, QStringLiteral("No space left on device"));
        else
            self->Remove(folder, id);
    });
    self = &queue;

    EXPECT_EQ(queue.Put(kFolder, 1, RetryQueue::Why::NoAnswer).wait, milliseconds(60));
    EXPECT_FALSE(queue.IsLastTry(kFolder, 1));
    const RetryQueue::Next failed = queue.Put(kFolder, 2, RetryQueue::Why::Failed, QStringLiteral("No space left on device"));
    EXPECT_TRUE(failed.newFailure);
    EXPECT_EQ(queue.Size(), 2);
    ASSERT_TRUE(WaitFor([&] { return queue.Size() == 0; }, 10000));

    std::vector<bool> ofOne;
    int ofTwo = 0;
    for (const auto& [id, lastTry] : tries) {
        if (id == 1)
            ofOne.push_back(lastTry);
        else
            ofTwo += !lastTry;
    }
    // Tried after 60 ms and 120 ms; the second retry is the last.
    EXPECT_EQ(ofOne, (std::vector<bool>{false, true}));
    // At most two of the six or more tries belong to message 1, so at least four are message 2's.
    // Counting only those without the last-try flag shows that failures do not run out of tries.
    EXPECT_GE(ofTwo, 4);
}

TEST(RetryQueue, AFailureIsNewOnlyWhenItsReasonChanges)
{
    UseRetryMinutes("10;");
    RetryQueue queue([](IStoreFolder*, StoreMessageId, bool) {});
    const QString full = QStringLiteral("No space left on device");
    EXPECT_TRUE(queue.Put(kFolder, 7, RetryQueue::Why::Failed, full).newFailure);
    EXPECT_FALSE(queue.Put(kFolder, 7, RetryQueue::Why::Failed, full).newFailure);
    // Only the latest reason is compared.
    EXPECT_TRUE(queue.Put(kFolder, 7, RetryQueue::Why::Failed, QStringLiteral("Permission denied")).newFailure);
    // A repeated failure with a one-entry schedule still waits 10 * 60000 ms.
    EXPECT_EQ(queue.Put(kFolder, 7, RetryQueue::Why::Failed, full).wait, milliseconds(600000));
    queue.Remove(kFolder, 7);
    EXPECT_EQ(queue.Size(), 0);
    queue.Put(kFolder, 8, RetryQueue::Why::NoAnswer);
    EXPECT_TRUE(queue.IsLastTry(kFolder, 8)); // one entry: the next try is the last
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0);
    EXPECT_FALSE(queue.IsLastTry(kFolder, 8));
}
