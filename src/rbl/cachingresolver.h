#pragma once

#include "dnsresolver.h"
#include "querywindow.h"

#include <QHash>
#include <QPair>
#include <QString>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// The lookups of every check in flight, made through one channel as a caching resolver makes
// them: a question (name and type) asked while the same one is on its way waits for that
// answer instead of being sent again; an answer is kept as long as its TTL allows (negative
// answers by their SOA record, see AnswerLifetime) and given again from memory meanwhile; and
// only so many questions are on the wire at once, the rest wait their turn by their priority
// (the smallest first; equal ones in the order asked). How many is found as the answers come
// (QueryWindow, capped by SetMaxInFlight) and kept within what the receive buffer holds
// (DnsResolver::AnswerRoom): a small resolver drops what it cannot hold (dnsmasq about 250
// outstanding UDP queries), and a dropped question costs its full time-out. A question whose
// try timed out waits for its second try at its old place in the queue, so that the second
// tries of a lost burst go out at the window's pace, not all at once.
//
// Setting VELLORY_FIXED_QUERY_WINDOW in the environment holds the window at its cap, for
// benchmarks that compare fixed windows with the adaptive one.
//
// Each lookup names an owner, held weakly: once the owner is gone its callback is never run,
// and a question still waiting its turn that nobody alive wants any more is not sent at all.
class CachingResolver {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Owner = std::weak_ptr<const void>;
    // Smaller goes first: (the asking check's place in start order, the question's place in
    // that check). A question wanted by several waits at the best of their priorities.
    using Priority = std::pair<quint64, quint64>;
    // Told when the question goes on the wire: at once when it is already there, never when
    // its answer is kept.
    using Sent = std::function<void()>;

    // Answers taken from the resolver are kept by this many at most, those nearest their end
    // going first; a long scan never grows without bound.
    static constexpr int kMaxKept = 20000;

    // `clock` times what is kept (tests move it on).
    explicit CachingResolver(Clock clock);
    ~CachingResolver(); // lookups still open end without their callbacks
    CachingResolver(const CachingResolver&) = delete;
    CachingResolver& operator=(const CachingResolver&) = delete;

    // As DnsResolver::Configure; a new channel forgets every kept answer.
    void Configure(const QString& serverSetting);
    // Drops every kept answer.
    void ForgetAnswers();
    // The most questions on the wire at once; at least 1. Takes effect as questions end.
    void SetMaxInFlight(int count);

    // The answer to (name, type): from memory at once when it is kept, else when the server's
    // answer comes (from Step), as DnsResolver::Query gives it. `sent` (may be empty) is told
    // when the question goes out.
    void Lookup(const QString& name, int type, Owner owner, DnsResolver::Callback callback,
                Priority priority = {0, 0}, Sent sent = {});

    // As DnsResolver::Step.
    void Step(std::chrono::steady_clock::time_point until);
    // As DnsResolver's, for a caller that waits in its own event loop; NextWake also tells
    // when the pace lets the next held-back question go.
    std::vector<std::pair<int, short>> Sockets() const { return m_resolver.Sockets(); }
    std::chrono::steady_clock::time_point NextWake() const;
    // Nothing on the wire and nothing waiting to be sent.
    bool Idle() const { return m_resolver.Pending() == 0 && m_queue.empty(); }
    // Questions waiting their turn, not yet sent.
    int Waiting() const { return int(m_queue.size()); }
    // How many questions may be on the wire now: the window, within the receive buffer.
    int MaxInFlight() const { return std::min(m_window.Size(), m_resolver.AnswerRoom()); }
    const QueryWindow& Window() const { return m_window; }

private:
    using Key = QPair<QString, int>;
    using Expiry = std::multimap<std::chrono::steady_clock::time_point, Key>;
    // Priority, then the order asked.
    using Queue = std::map<std::pair<Priority, quint64>, Key>;
    struct Waiter {
        Owner owner;
        DnsResolver::Callback callback;
    };
    struct Entry {
        enum State { Queued, Asked, Kept } state = Queued;
        std::vector<Waiter> waiters; // while Queued or Asked
        std::vector<Sent> sent;      // while Queued
        Queue::iterator place;       // while Queued
        Queue::key_type order;       // its place in the queue, kept for a second try
        int attempt = 0;             // the try that is or goes on the wire
        DnsResolver::Reply reply{};  // while Kept
        Expiry::iterator expiry;     // while Kept
    };

    void Send(const Key& key);
    void OnReply(const Key& key, const DnsResolver::Reply& reply);
    // What the reply tells the window of the server's pace.
    void Measure(QueryWindow::Ticket ticket, const DnsResolver::Reply& reply);
    void NoteShrink();
    void SendQueued();
    void Forget(QHash<Key, Entry>::iterator it);

    Clock m_clock;
    QHash<Key, Entry> m_entries;
    Expiry m_expiry;        // kept entries by the end of their lifetime
    Queue m_queue;           // Queued entries
    quint64 m_asked = 0;     // questions queued so far: the order asked
    QueryWindow m_window;
    int m_secondTries = 0; // for the closing diagnostic
    bool m_reconfiguring = false;
    bool m_destroying = false;
    DnsResolver m_resolver; // last: its destructor ends the queries while the rest still exists
};
