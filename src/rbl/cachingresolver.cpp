/*
 * Answers DNS questions from memory or through one resolver, with a queue in between. Lookup finds
 * or creates a question's entry, and SendQueued moves entries from the queue to the wire as far as
 * the window and its pace allow. A reply passes through Measure, which informs the window, and
 * then OnReply, which requeues, keeps or drops the entry and runs the waiting callbacks. Step
 * drives the resolver and sends what was held back, so it has to be called until Idle is true.
 */
#include "cachingresolver.h"

#include "dnsanswer.h"
#include "rbllogging.h"

#include <ares.h>

#include <thread>

#include <algorithm>

CachingResolver::CachingResolver(Clock clock) : m_clock(std::move(clock)), m_window(1)
{
    m_window.Fix(qEnvironmentVariableIsSet("VELLORY_FIXED_QUERY_WINDOW"));
}

CachingResolver::~CachingResolver()
{
    // Queries still open end in m_resolver's destructor, after this body; the flag makes OnReply
    // return before it touches an entry or runs a callback.
    m_destroying = true;
    if (m_window.SentCount() > 0)
        qCInfo(lcRbl, "query window %d at the end: %llu questions sent, %d second tries, %d halvings",
               m_window.Size(), static_cast<unsigned long long>(m_window.SentCount()), m_secondTries, m_window.Losses());
}

void CachingResolver::Configure(const QString& serverSetting)
{
    // The queries a new channel ends are answered while the old one is torn down: nothing may
    // be sent until it is gone.
    m_reconfiguring = true;
    const bool changed = m_resolver.Configure(serverSetting);
    m_reconfiguring = false;
    if (changed)
        ForgetAnswers();
    SendQueued();
}

void CachingResolver::ForgetAnswers()
{
    // Queued and Asked entries stay, because their waiters still need an answer. m_expiry refers
    // to Kept entries alone, so it can be emptied whole.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->state == Entry::Kept)
            it = m_entries.erase(it);
        else
            ++it;
    }
    m_expiry.clear();
}

void CachingResolver::SetMaxInFlight(int count) { m_window.SetCap(count); }

void CachingResolver::Lookup(const QString& name, int type, Owner owner, DnsResolver::Callback callback,
                             Priority priority, Sent sent)
{
    const Key key(name, type);
    auto it = m_entries.find(key);
    if (it != m_entries.end() && it->state == Entry::Kept) {
        // An answer kept at second 100 for 60 seconds is given until just before 160; from 160 on
        // it is forgotten and asked again.
        if (m_clock() < it->expiry->first) {
            // A copy, since the callback may look up another name and so change m_entries under
            // the iterator.
            const DnsResolver::Reply reply = it->reply;
            callback(reply);
            return;
        }
        Forget(it);
        it = m_entries.end();
    }
    if (it == m_entries.end()) {
        it = m_entries.insert(key, Entry{});
        // The running number makes the queue key unique, so emplace cannot meet an equal one.
        it->order = {priority, m_asked++};
        it->place = m_queue.emplace(it->order, key).first;
    } else if (priority < it->order.first) {
        // A more urgent asker moves the question up (for its second try if it is on the wire).
        it->order.first = priority;
        if (it->state == Entry::Queued) {
            // A map key cannot change in place, so the question is taken out and put back. Its
            // number stays: {{5, 0}, 12} becomes {{2, 0}, 12}.
            m_queue.erase(it->place);
            it->place = m_queue.emplace(it->order, key).first;
        }
    }
    // The waiter must be in the list before SendQueued runs, which drops a question without a
    // living owner.
    it->waiters.push_back({std::move(owner), std::move(callback)});
    if (it->state == Entry::Queued) {
        if (sent)
            it->sent.push_back(std::move(sent));
        SendQueued();
    } else if (sent) {
        sent();
    }
}

void CachingResolver::Send(const Key& key)
{
    Entry& entry = m_entries[key];
    entry.state = Entry::Asked;
    // Moved out so that a second try does not tell the same askers again.
    const std::vector<Sent> sent = std::move(entry.sent);
    entry.sent.clear();
    const QueryWindow::Ticket ticket = m_window.Sent(std::chrono::steady_clock::now());
    for (const Sent& s : sent)
        s();
    const int attempt = entry.attempt;
    m_resolver.Query(
        key.first, key.second,
        [this, key, ticket, attempt](const DnsResolver::Reply& reply) {
            // Measure goes first: it settles the ticket before OnReply sends further questions.
            Measure(ticket, reply);
            OnReply(key, reply);
        },
        attempt);
}

void CachingResolver::Measure(QueryWindow::Ticket ticket, const DnsResolver::Reply& reply)
{
    const auto now = std::chrono::steady_clock::now();
    bool shrank = false;
    switch (reply.status) {
    case ARES_ETIMEOUT:
        shrank = m_window.TimedOut(ticket, now);
        break;
    // Error replies count as answers too: they show that the question was not lost.
    case ARES_SUCCESS:
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
        // A second try of ours is a question of its own: the loss of its first one counted
        // when that timed out.
        shrank = m_window.Answered(ticket, now, reply.timeouts > 0);
        break;
    default: // cancelled, the channel gone, nothing sent: says nothing of the server
        m_window.Dropped(ticket);
        break;
    }
    if (shrank && !m_destroying)
        NoteShrink();
}

void CachingResolver::NoteShrink()
{
    qCInfo(lcRbl, "query window %d after a lost answer (%d on the wire, %d waiting)", m_window.Size(),
           m_window.InFlight(), int(m_queue.size()));
}

void CachingResolver::Step(std::chrono::steady_clock::time_point until)
{
    using Clock = std::chrono::steady_clock;
    // Questions held back by the pace wake the turn up when the next may go.
    const bool paced = !m_queue.empty() && m_window.InFlight() < MaxInFlight();
    if (paced)
        until = std::min(until, m_window.NextAllowed());
    // With nothing on the wire there is no reply to wait for, so the thread sleeps until the pace
    // allows a question; with nothing held back either, it does not wait.
    if (m_resolver.Pending() > 0)
        m_resolver.Step(until);
    else if (paced)
        std::this_thread::sleep_until(until);
    if (m_window.CheckLate(Clock::now()))
        NoteShrink();
    SendQueued();
}

std::chrono::steady_clock::time_point CachingResolver::NextWake() const
{
    // The pace matters only while the window has room; when it is full, a query has to end first.
    const bool paced = !m_queue.empty() && m_window.InFlight() < MaxInFlight();
    const auto timeout = m_resolver.NextTimeout();
    return paced ? std::min(timeout, m_window.NextAllowed()) : timeout;
}

void CachingResolver::OnReply(const Key& key, const DnsResolver::Reply& reply)
{
    if (m_destroying)
        return;
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    // Attempts count from 0: if kTries were 2, the first time-out (0 + 1 < 2) would requeue the
    // question and the second would go to the waiters.
    if (reply.status == ARES_ETIMEOUT && it->attempt + 1 < DnsResolver::kTries && !m_reconfiguring) {
        ++it->attempt;
        ++m_secondTries;
        it->state = Entry::Queued;
        it->place = m_queue.emplace(it->order, key).first;
        SendQueued();
        return;
    }
    // Taken out first, because the entry may be erased below and callbacks may change the table
    // while this list is walked.
    std::vector<Waiter> waiters = std::move(it->waiters);
    it->waiters.clear();
    // Without a lifetime the waiters still get the reply, but the next Lookup asks anew.
    if (const std::optional<std::chrono::seconds> lifetime = AnswerLifetime(reply.status, reply.answer)) {
        it->state = Entry::Kept;
        it->reply = reply;
        it->expiry = m_expiry.emplace(m_clock() + *lifetime, key);
        // The entry dropped may be the one just added, if its end is nearest, so the iterator is
        // not used after this.
        while (m_expiry.size() > size_t(kMaxKept))
            Forget(m_entries.find(m_expiry.begin()->second));
    } else {
        m_entries.erase(it);
    }
    // The callbacks first: a follow-up they ask may take the slot this answer freed, ahead of
    // what waits.
    for (const Waiter& w : waiters) {
        if (!w.owner.expired())
            w.callback(reply);
    }
    SendQueued();
}

void CachingResolver::SendQueued()
{
    const auto now = std::chrono::steady_clock::now();
    while (!m_reconfiguring && m_window.InFlight() < MaxInFlight() && !m_queue.empty() && m_window.Allowance(now) > 0) {
        // Copied, as erasing the queue's element would destroy the original.
        const Key key = m_queue.begin()->second;
        m_queue.erase(m_queue.begin());
        const auto it = m_entries.find(key);
        if (it == m_entries.end() || it->state != Entry::Queued)
            continue;
        if (std::none_of(it->waiters.begin(), it->waiters.end(), [](const Waiter& w) { return !w.owner.expired(); })) {
            m_entries.erase(it);
            continue;
        }
        Send(key);
    }
}

void CachingResolver::Forget(QHash<Key, Entry>::iterator it)
{
    // Valid for Kept entries only, as expiry is set in no other state. It is used before the entry
    // that holds it is erased.
    m_expiry.erase(it->expiry);
    m_entries.erase(it);
}
