/*
 * Checks how long a message waits between tries, against a clock moved by hand so that no real
 * time passes. Put records a try without answers and returns the wait, Due and IsLastTry answer
 * for one folder and UID, and UntilNext gives the nearest end of a wait over all of them.
 */
#include "imap/imapretries.h"
#include "rbl/rblsettings.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    ImapRetries::Clock Function()
    {
        // Captures this, so the ManualClock must outlive the ImapRetries that uses it and must not
        // be moved.
        return [this] { return now; };
    }
};

} // namespace

TEST(ImapRetries, WaitsEachEntryOfRetryMinutesThenGivesALastTry)
{
    ASSERT_TRUE(WriteSettingText(QString::fromLatin1(Settings::kRBL), QString::fromLatin1(Settings::kRetryMinutes),
                                 QStringLiteral("1;5;")));
    ManualClock clock;
    ImapRetries retries(clock.Function());
    const QString inbox = QStringLiteral("INBOX");
    EXPECT_TRUE(retries.Due(inbox, 7));
    EXPECT_FALSE(retries.IsLastTry(inbox, 7));
    // No value means that nothing waits; 0ms, as in the loop below, means that a wait has already
    // ended.
    EXPECT_EQ(retries.UntilNext(), std::nullopt);

    // Each try without answers waits the next entry; after the last entry comes the last try.
    const struct {
        std::chrono::milliseconds wait;
        // With "1;5;" the waits are 1, 5 and again 5 minutes: the last entry repeats, and the last
        // try stays the last.
        bool lastTryNext;
    } tries[] = {{1min, false}, {5min, true}, {5min, true}};
    for (const auto& t : tries) {
        EXPECT_EQ(retries.Put(inbox, 7), t.wait);
        EXPECT_FALSE(retries.Due(inbox, 7));
        EXPECT_EQ(retries.UntilNext(), t.wait);
        // One millisecond short of the wait, to pin the exact moment the message becomes due.
        clock.now += t.wait - 1ms;
        EXPECT_FALSE(retries.Due(inbox, 7));
        clock.now += 1ms;
        EXPECT_TRUE(retries.Due(inbox, 7));
        EXPECT_EQ(retries.UntilNext(), 0ms);
        EXPECT_EQ(retries.IsLastTry(inbox, 7), t.lastTryNext);
    }
    // A message of the same UID in another folder is another message.
    EXPECT_TRUE(retries.Due(QStringLiteral("Lists"), 7));
    EXPECT_FALSE(retries.IsLastTry(QStringLiteral("Lists"), 7));

    retries.Remove(inbox, 7);
    EXPECT_TRUE(retries.Due(inbox, 7));
    EXPECT_FALSE(retries.IsLastTry(inbox, 7));
    EXPECT_EQ(retries.UntilNext(), std::nullopt);
}

TEST(ImapRetries, ARenumberedFolderForgetsItsOwnAndTheEarliestWaitCounts)
{
    ManualClock clock;
    ImapRetries retries(clock.Function()); // the default waits: 1, 5, 15 minutes
    const QString inbox = QStringLiteral("INBOX");
    const QString lists = QStringLiteral("Lists");
    retries.Put(inbox, 1);
    // The second Put moves INBOX's message on to the 5 minute wait, counted from the same moment.
    retries.Put(inbox, 1);
    clock.now += 2min;
    retries.Put(lists, 3);
    // After 2 minutes INBOX has 5 - 2 = 3 left and Lists its first 1, so the smaller counts; once
    // Lists is forgotten, 3 remain.
    EXPECT_EQ(retries.UntilNext(), 1min);
    retries.ForgetFolder(lists);
    EXPECT_TRUE(retries.Due(lists, 3));
    EXPECT_EQ(retries.UntilNext(), 3min);
    EXPECT_FALSE(retries.Due(inbox, 1));
}
