#include "cachingresolver.h"

#include "dnsanswer.h"

#include <algorithm>

CachingResolver::CachingResolver(Clock clock) : m_clock(std::move(clock)) {}

CachingResolver::~CachingResolver() { m_destroying = true; }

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
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->state == Entry::Kept)
            it = m_entries.erase(it);
        else
            ++it;
    }
    m_expiry.clear();
}

void CachingResolver::SetMaxInFlight(int count) { m_maxInFlight = std::max(1, count); }

void CachingResolver::Lookup(const QString& name, int type, Owner owner, DnsResolver::Callback callback,
                             Priority priority, Sent sent)
{
    const Key key(name, type);
    auto it = m_entries.find(key);
    if (it != m_entries.end() && it->state == Entry::Kept) {
        if (m_clock() < it->expiry->first) {
            const DnsResolver::Reply reply = it->reply;
            callback(reply);
            return;
        }
        Forget(it);
        it = m_entries.end();
    }
    if (it == m_entries.end()) {
        it = m_entries.insert(key, Entry{});
        it->place = m_queue.emplace(std::pair(priority, m_asked++), key).first;
    } else if (it->state == Entry::Queued && priority < it->place->first.first) {
        // A more urgent asker moves the question up.
        const quint64 asked = it->place->first.second;
        m_queue.erase(it->place);
        it->place = m_queue.emplace(std::pair(priority, asked), key).first;
    }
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
    const std::vector<Sent> sent = std::move(entry.sent);
    entry.sent.clear();
    ++m_inFlight;
    for (const Sent& s : sent)
        s();
    m_resolver.Query(key.first, key.second, [this, key](const DnsResolver::Reply& reply) { OnReply(key, reply); });
}

void CachingResolver::OnReply(const Key& key, const DnsResolver::Reply& reply)
{
    --m_inFlight;
    if (m_destroying)
        return;
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    std::vector<Waiter> waiters = std::move(it->waiters);
    it->waiters.clear();
    if (const std::optional<std::chrono::seconds> lifetime = AnswerLifetime(reply.status, reply.answer)) {
        it->state = Entry::Kept;
        it->reply = reply;
        it->expiry = m_expiry.emplace(m_clock() + *lifetime, key);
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
    while (!m_reconfiguring && m_inFlight < m_maxInFlight && !m_queue.empty()) {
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
    m_expiry.erase(it->expiry);
    m_entries.erase(it);
}
