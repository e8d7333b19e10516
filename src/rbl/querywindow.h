#pragma once

#include <QtGlobal>

#include <chrono>
#include <limits>
#include <map>
#include <optional>

// How many DNS questions may be on the wire at once, found from the resolver's own pace the
// way TCP finds a path's: the window starts small, grows for each answer that comes in time
// while it is at least half used (by one per answer, doubling each round trip, up to half the
// size that last lost a question; then by one per round trip), and halves when a question is
// lost. A resolver that drops what it cannot hold (a small router, dnsmasq beyond its
// outstanding queries) so costs a few retries, not one per burst. It never exceeds its cap nor
// goes below kMinimum (nor the cap).
//
// A question counts as lost when it needed a second try, when it timed out while the server
// answered others sent after it, or when it has waited far longer than the answers take while
// the server answers (CheckLate: a loss is seen then, long before its try times out). A server that answers nothing at all leaves the window as it is: silence says nothing
// of its capacity. The window halves from what it was when the lost question went out (it may
// have grown since, before the loss was seen), and all questions sent before a loss count as
// the same loss, so one burst halves the window once. A late question that is then answered on
// its first try was not lost after all (a loaded machine or server held it up): the halving it
// caused is undone, as TCP undoes a reduction a spurious retransmission caused, unless a loss
// that was no guess came since.
//
// Pure logic over the times it is given; the caller reports each question sent and how it ended.
class QueryWindow {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Ticket = quint64;

    // Below the 150 queries a dnsmasq (the resolver of most home routers) holds by default, so
    // that the first burst overflows none of them; a resolver that holds fewer is overshot by
    // no more than the last doubling of a smaller start would overshoot it. A start of 32,
    // growing by half each round trip, took six round trips to the 400 questions a scan keeps
    // on the wire against a resolver 50 ms away, an eighth of a 10,000-message scan's time.
    static constexpr int kStart = 128;
    static constexpr int kMinimum = 8;
    // A question is late, and taken for lost, once it has waited the smoothed round trip, four
    // times its variation and this much more (the jitter of a loaded loopback resolver).
    static constexpr std::chrono::milliseconds kLateMargin{5};

    explicit QueryWindow(int cap);

    // At least 1; a smaller cap than the window shrinks it at once. Before the first question
    // the window starts afresh at kStart within the cap.
    void SetCap(int cap);
    // The window no longer moves: it stays at the cap (for measurements of fixed windows).
    void Fix(bool fixed);

    int Size() const { return m_size; }
    int Cap() const { return m_cap; }
    int InFlight() const { return int(m_sent.size()); }
    // How many times a loss halved the window (halvings undone not counted).
    int Losses() const { return m_losses; }
    // Questions sent so far.
    Ticket SentCount() const { return m_next; }

    // Questions are also paced: once the round trip is known, at most kBurst go out at once
    // and then twice the window per round trip, so that the bursts a growing window would send
    // as a batch of answers comes in do not overflow the server's socket. How many may go now.
    int Allowance(Time now);
    // When the next one may go, while Allowance gives 0.
    Time NextAllowed() const;
    static constexpr int kBurst = 16;

    Ticket Sent(Time now);
    // The server's answer (any rcode) to the question; `retried`: it took more than one try.
    // True when the window shrank.
    bool Answered(Ticket ticket, Time now, bool retried);
    // No answer after every try. True when the window shrank.
    bool TimedOut(Ticket ticket, Time now);
    // The question ended without telling anything of the server (cancelled, channel closed).
    void Dropped(Ticket ticket);
    // To be called once every answer that had come was taken in (an answer still in the
    // socket is not late): a question that has waited far longer than answers take counts as
    // lost. Nothing is late before the first answer. True when the window shrank.
    bool CheckLate(Time now);

private:
    bool Lost(Ticket ticket, int sizeWhenSent);
    std::chrono::microseconds LateAfter() const;

    int m_cap;
    int m_size;
    int m_threshold = std::numeric_limits<int>::max(); // slow start below it
    int m_credit = 0; // answers toward the next step above the threshold
    int m_losses = 0;
    bool m_fixed = false;
    Ticket m_next = 0;
    Ticket m_recoverFrom = 0; // questions sent before it belong to the last loss
    struct Out {
        Time sent;
        int size; // the window when it went out
    };
    std::map<Ticket, Out> m_sent; // questions on the wire
    // The late question the last halving was blamed on, and the window before it.
    struct Suspect {
        Ticket ticket;
        int size, threshold;
    };
    std::optional<Suspect> m_suspect;
    Time m_lastAnswer{};
    bool m_answered = false;
    std::chrono::microseconds m_srtt{0}, m_rttvar{0};
    double m_tokens = kBurst; // questions that may go out now
    Time m_tokensAt{};        // when m_tokens was reckoned
};
