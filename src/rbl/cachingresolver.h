#pragma once

#include "dnsresolver.h"

#include <QHash>
#include <QPair>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// The lookups of every check in flight, made through one channel as a caching resolver makes
// them: a question (name and type) asked while the same one is on its way waits for that
// answer instead of being sent again; an answer is kept as long as its TTL allows (negative
// answers by their SOA record, see AnswerLifetime) and given again from memory meanwhile; and
// at most a set number of questions are on the wire at once, the rest wait their turn in the
// order asked. A small resolver drops what it cannot hold (dnsmasq about 250 outstanding UDP
// queries), and a dropped question costs its full time-out.
//
// Each lookup names an owner, held weakly: once the owner is gone its callback is never run,
// and a question still waiting its turn that nobody alive wants any more is not sent at all.
class CachingResolver {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Owner = std::weak_ptr<const void>;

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
    // Questions on the wire at once; at least 1. Takes effect as questions end.
    void SetMaxInFlight(int count);

    // The answer to (name, type): from memory at once when it is kept, else when the server's
    // answer comes (from Step), as DnsResolver::Query gives it.
    void Lookup(const QString& name, int type, Owner owner, DnsResolver::Callback callback);

    // As DnsResolver::Step.
    void Step(std::chrono::steady_clock::time_point until) { m_resolver.Step(until); }
    // Nothing on the wire and nothing waiting to be sent.
    bool Idle() const { return m_resolver.Pending() == 0 && m_queue.empty(); }

private:
    using Key = QPair<QString, int>;
    using Expiry = std::multimap<std::chrono::steady_clock::time_point, Key>;
    struct Waiter {
        Owner owner;
        DnsResolver::Callback callback;
    };
    struct Entry {
        enum State { Queued, Asked, Kept } state = Queued;
        std::vector<Waiter> waiters; // while Queued or Asked
        DnsResolver::Reply reply{};  // while Kept
        Expiry::iterator expiry;     // while Kept
    };

    void Send(const Key& key);
    void OnReply(const Key& key, const DnsResolver::Reply& reply);
    void SendQueued();
    void Forget(QHash<Key, Entry>::iterator it);

    Clock m_clock;
    QHash<Key, Entry> m_entries;
    Expiry m_expiry;        // kept entries by the end of their lifetime
    std::deque<Key> m_queue; // Queued entries in the order asked
    int m_maxInFlight = 1;
    int m_inFlight = 0;
    bool m_reconfiguring = false;
    bool m_destroying = false;
    DnsResolver m_resolver; // last: its destructor ends the queries while the rest still exists
};
