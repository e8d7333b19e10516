#include "rbl/querywindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Drives a window with a clock of its own: questions go out, answers come back after `rtt`.
struct Driver {
    QueryWindow window;
    QueryWindow::Time now{std::chrono::hours(1)};
    std::vector<QueryWindow::Ticket> out; // on the wire, oldest first

    explicit Driver(int cap) : window(cap) {}

    void Send(int n)
    {
        for (int i = 0; i < n; ++i)
            out.push_back(window.Sent(now));
    }
    void Fill() { Send(window.Size() - window.InFlight()); }
    // The oldest question's answer, `after` from now; refilled behind it as a scan does.
    void Answer(std::chrono::microseconds after = 1ms, bool retried = false, bool refill = true)
    {
        now += after;
        window.Answered(out.front(), now, retried);
        out.erase(out.begin());
        if (refill)
            Fill();
    }
    // Two questions out, the second answered in 1 ms; the first still unanswered `after`.
    void FirstStillOutAt(std::chrono::milliseconds after)
    {
        Send(2);
        window.Answered(out[1], now + 1ms, false);
        window.CheckLate(now + after);
    }
    // Full windows, each answered in time.
    void Rounds(int rounds)
    {
        for (int r = 0; r < rounds; ++r) {
            Fill();
            for (int n = window.Size(); n > 0; --n)
                Answer();
        }
    }
};

struct Case {
    const char* name;
    int cap;
    std::function<void(Driver&)> script;
    int size;   // the window afterwards
    int losses; // halvings
};

} // namespace

TEST(QueryWindowTest, FindsThePaceTheAnswersAllow)
{
    const Case cases[] = {
        {"starts at 128", 1000, [](Driver&) {}, 128, 0},
        {"a cap below the start", 5, [](Driver&) {}, 5, 0},
        {"a cap of 0 is 1", 0, [](Driver&) {}, 1, 0},
        {"doubles each full round", 1000, [](Driver& d) { d.Rounds(2); }, 512, 0},
        {"stops at the cap", 300, [](Driver& d) { d.Rounds(2); }, 300, 0},
        {"does not grow while less than half used", 1000,
         [](Driver& d) {
             d.Send(10);
             for (int i = 0; i < 10; ++i)
                 d.Answer(1ms, false, false);
         },
         128, 0},
        {"a retried answer halves", 1000,
         [](Driver& d) {
             d.Fill();
             d.Answer(1ms, true);
         },
         64, 1},
        {"one burst halves once", 1000,
         [](Driver& d) {
             d.Fill();
             for (int i = 0; i < 10; ++i)
                 d.Answer(1ms, true, false);
         },
         64, 1},
        {"a later loss halves again, not below the minimum", 1000,
         [](Driver& d) {
             for (int i = 0; i < 5; ++i) {
                 d.Fill();
                 d.Answer(1ms, true);
                 while (!d.out.empty())
                     d.Answer(1ms, false, false);
             }
         },
         QueryWindow::kMinimum, 5},
        {"after a loss one step per full round", 1000,
         [](Driver& d) {
             d.Send(1);
             d.Answer(1ms, true, false);
             d.Rounds(3); // 64 answers, 65, 66
         },
         67, 1},
        {"a timeout while others are answered halves", 1000,
         [](Driver& d) {
             d.Send(2);
             d.now += 1ms;
             d.window.Answered(d.out[1], d.now, false);
             d.window.TimedOut(d.out[0], d.now + 2400ms);
         },
         64, 1},
        {"a server that answers nothing leaves it", 1000,
         [](Driver& d) {
             d.Fill();
             for (const QueryWindow::Ticket t : d.out)
                 d.window.TimedOut(t, d.now + 2400ms);
         },
         128, 0},
        {"late long after the answers take: lost", 1000, [](Driver& d) { d.FirstStillOutAt(20ms); }, 64, 1},
        {"late, then answered on its first try: the halving undone", 1000,
         [](Driver& d) {
             d.FirstStillOutAt(20ms);
             d.window.Answered(d.out[0], d.now + 21ms, false);
         },
         128, 0},
        {"late, then a loss that was no guess: stays halved", 1000,
         [](Driver& d) {
             d.FirstStillOutAt(20ms);
             d.Send(1);
             d.window.Answered(d.out[2], d.now + 21ms, true);
             d.window.Answered(d.out[0], d.now + 22ms, false);
         },
         32, 2},
        {"within the answers' time and the margin: not late", 1000, [](Driver& d) { d.FirstStillOutAt(5ms); }, 128,
         0},
        {"nothing is late before the first answer", 1000,
         [](Driver& d) {
             d.Send(2);
             d.window.CheckLate(d.now + 1s);
         },
         128, 0},
        {"halves from the window the lost question went out with", 1000,
         [](Driver& d) {
             d.Send(1);
             const QueryWindow::Ticket lost = d.out.front();
             d.out.clear();
             d.Rounds(2); // 256, 512
             d.window.Answered(lost, d.now, true);
         },
         64, 1},
        {"no growth until the lost burst is settled", 1000,
         [](Driver& d) {
             d.Send(1);
             const QueryWindow::Ticket lost = d.out.front();
             d.out.clear();
             d.window.CheckLate(d.now); // not yet known how long answers take
             d.Send(1);
             d.Answer(1ms, true, false); // a loss: 16, the first question still out
             d.Rounds(2);
             d.window.Answered(lost, d.now, false);
         },
         64, 1},
        {"fixed: stays at the cap", 200,
         [](Driver& d) {
             d.window.Fix(true);
             d.Fill();
             d.Answer(1ms, true);
         },
         200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d(c.cap);
        c.script(d);
        EXPECT_EQ(d.window.Size(), c.size);
        EXPECT_EQ(d.window.Losses(), c.losses);
    }
}

// A smaller cap takes effect at once, a larger one leaves the window to grow into it; before
// its first question the window starts afresh within the cap it is given.
TEST(QueryWindowTest, ACapChangeKeepsTheWindowWithinIt)
{
    QueryWindow w(1);
    EXPECT_EQ(w.Size(), 1);
    w.SetCap(1000);
    EXPECT_EQ(w.Size(), QueryWindow::kStart);
    w.Sent(QueryWindow::Time{});
    w.SetCap(10);
    EXPECT_EQ(w.Size(), 10);
    w.SetCap(1000);
    EXPECT_EQ(w.Size(), 10);
    EXPECT_EQ(w.Cap(), 1000);
}

// Unpaced until the round trip is known; then a burst of kBurst, and after it twice the window
// per round trip: with 128 questions and answers in 10 ms, one every 39 µs.
TEST(QueryWindowTest, QuestionsArePacedOnceTheRoundTripIsKnown)
{
    Driver d(1000);
    EXPECT_EQ(d.window.Allowance(d.now), std::numeric_limits<int>::max());
    d.Send(1);
    d.Answer(10ms, false, false);
    ASSERT_EQ(d.window.Size(), QueryWindow::kStart);
    EXPECT_EQ(d.window.Allowance(d.now), QueryWindow::kBurst);
    d.Send(QueryWindow::kBurst);
    EXPECT_EQ(d.window.Allowance(d.now), 0);
    EXPECT_EQ(d.window.Allowance(d.now + 35us), 0);
    EXPECT_EQ(d.window.Allowance(d.now + 45us), 1);
    EXPECT_GT(d.window.NextAllowed(), d.now);
    EXPECT_EQ(d.window.Allowance(d.now + 10ms), QueryWindow::kBurst); // never more than a burst
    d.window.Fix(true);
    EXPECT_EQ(d.window.Allowance(d.now), std::numeric_limits<int>::max());
}
