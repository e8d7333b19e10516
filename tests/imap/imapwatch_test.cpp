/*
 * Checks as tables the pause before a reconnect and the length of an IDLE while a message waits
 * for DNS.
 */
#include "imap/imapwatch.h"

#include <gtest/gtest.h>

TEST(ReconnectDelay, DoublesFromOneSecondToFiveMinutesLengthenedByAtMostAQuarter)
{
    // Attempt 2 waits 4000 ms, and jitter 0.5 adds half of a quarter, giving 4500. The cap comes
    // before the jitter: 300000 may grow to 375000.
    const struct {
        int attempt;
        double jitter;
        int ms;
    } cases[] = {
        {0, 0.0, 1000}, {0, 1.0, 1250}, {1, 0.0, 2000}, {2, 0.5, 4500}, {8, 0.0, 256000},
        {9, 0.0, 300000}, {9, 1.0, 375000}, {1000, 0.0, 300000}, {1000, 1.0, 375000},
        {3, -1.0, 8000}, {3, 2.0, 10000}, // a jitter out of its range is taken at its bound
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReconnectDelayMs(c.attempt, c.jitter), c.ms) << c.attempt << " / " << c.jitter;
}

TEST(IdleSeconds, EndsIdleWhenAMessageWaitingForDnsIsDue)
{
    using std::chrono::milliseconds;
    // Rounded up to whole seconds, 2500 ms to 3, and held between 1 and the 60 passed in.
    const struct {
        std::optional<milliseconds> untilRetry;
        int seconds;
    } cases[] = {
        {std::nullopt, 60}, {milliseconds(0), 1}, {milliseconds(1), 1}, {milliseconds(2500), 3},
        {milliseconds(59000), 59}, {milliseconds(60000), 60}, {milliseconds(900000), 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IdleSeconds(60, c.untilRetry), c.seconds) << (c.untilRetry ? c.untilRetry->count() : -1);
}
