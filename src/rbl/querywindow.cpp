#include "querywindow.h"

#include <algorithm>
#include <cstdint>

using std::chrono::microseconds;

QueryWindow::QueryWindow(int cap) : m_cap(std::max(1, cap)), m_size(std::min(kStart, m_cap)) {}

void QueryWindow::SetCap(int cap)
{
    m_cap = std::max(1, cap);
    if (m_fixed)
        m_size = m_cap;
    else if (m_next == 0) // nothing learned yet
        m_size = std::min(kStart, m_cap);
    else
        m_size = std::clamp(m_size, std::min(kMinimum, m_cap), m_cap);
}

void QueryWindow::Fix(bool fixed)
{
    m_fixed = fixed;
    if (fixed)
        m_size = m_cap;
}

int QueryWindow::Allowance(Time now)
{
    if (m_fixed || m_srtt.count() == 0)
        return std::numeric_limits<int>::max();
    if (m_tokensAt != Time{}) {
        const double perMicrosecond = 2.0 * m_size / double(m_srtt.count());
        m_tokens = std::min<double>(kBurst, m_tokens + perMicrosecond * double((now - m_tokensAt) / microseconds(1)));
    }
    m_tokensAt = now;
    return int(m_tokens);
}

QueryWindow::Time QueryWindow::NextAllowed() const
{
    if (m_fixed || m_srtt.count() == 0 || m_tokens >= 1)
        return m_tokensAt;
    const double perMicrosecond = 2.0 * m_size / double(m_srtt.count());
    return m_tokensAt + microseconds(std::int64_t((1 - m_tokens) / perMicrosecond) + 1);
}

QueryWindow::Ticket QueryWindow::Sent(Time now)
{
    if (!m_fixed && m_srtt.count() > 0) {
        Allowance(now);
        m_tokens -= 1;
    }
    const Ticket ticket = m_next++;
    m_sent.emplace(ticket, Out{now, m_size});
    return ticket;
}

microseconds QueryWindow::LateAfter() const
{
    return m_srtt + 4 * m_rttvar + kLateMargin;
}

bool QueryWindow::Answered(Ticket ticket, Time now, bool retried)
{
    const auto it = m_sent.find(ticket);
    if (it == m_sent.end())
        return false;
    // Used enough to tell whether more would be taken (as TCP asks before it grows a window):
    // a scan refills the window only between its turns.
    const bool used = 2 * int(m_sent.size()) >= m_size;
    const Out out = it->second;
    m_sent.erase(it);
    m_lastAnswer = now;
    m_answered = true;
    if (retried)
        return Lost(ticket, out.size);
    if (m_suspect && m_suspect->ticket == ticket) {
        // Late, not lost. Left halved, the window would regain one question per round trip
        // above the new threshold: hundreds of round trips at 50 ms for a moment's stall of a
        // loaded machine, a scan at a third of its speed.
        m_size = std::max(m_size, m_suspect->size);
        m_threshold = m_suspect->threshold;
        --m_losses;
        m_suspect.reset();
    }
    // The smoothed round trip and its variation, as TCP keeps them.
    const auto rtt = std::chrono::duration_cast<microseconds>(now - out.sent);
    if (m_srtt.count() == 0) {
        m_srtt = rtt;
        m_rttvar = rtt / 2;
    } else {
        m_rttvar += (std::chrono::abs(m_srtt - rtt) - m_rttvar) / 4;
        m_srtt += (rtt - m_srtt) / 8;
    }
    // Until the questions of the last loss are settled their retries are still to come: no
    // room is made for more.
    const bool recovering = !m_sent.empty() && m_sent.begin()->first < m_recoverFrom && m_losses > 0;
    if (m_fixed || !used || recovering || m_size >= m_cap)
        return false;
    // A question more per answer below the threshold (slow start: twice the window each round
    // trip), one per round trip above it.
    if (m_size < std::min(m_threshold, m_cap)) {
        ++m_size;
    } else if (++m_credit >= m_size) {
        m_credit = 0;
        ++m_size;
    }
    return false;
}

bool QueryWindow::TimedOut(Ticket ticket, Time /*now*/)
{
    const auto it = m_sent.find(ticket);
    if (it == m_sent.end())
        return false;
    const Out out = it->second;
    m_sent.erase(it);
    if (m_suspect && m_suspect->ticket == ticket)
        m_suspect.reset(); // lost indeed
    return m_answered && m_lastAnswer > out.sent && Lost(ticket, out.size);
}

void QueryWindow::Dropped(Ticket ticket)
{
    if (m_suspect && m_suspect->ticket == ticket)
        m_suspect.reset();
    m_sent.erase(ticket);
}

// The oldest question of no loss yet, waiting far longer than answers take while the server
// answers others.
bool QueryWindow::CheckLate(Time now)
{
    if (m_srtt.count() == 0) // how long answers take is not known yet
        return false;
    const auto oldest = m_sent.lower_bound(m_recoverFrom);
    if (oldest == m_sent.end() || now - oldest->second.sent <= LateAfter())
        return false;
    const Suspect before{oldest->first, m_size, m_threshold};
    if (!Lost(oldest->first, oldest->second.size))
        return false;
    if (!m_fixed)
        m_suspect = before;
    return true;
}

bool QueryWindow::Lost(Ticket ticket, int sizeWhenSent)
{
    if (ticket < m_recoverFrom)
        return false;
    m_recoverFrom = m_next;
    m_suspect.reset(); // a loss since: the window before the guess is no longer the one to go back to
    if (m_fixed)
        return false;
    ++m_losses;
    m_threshold = std::max(std::min(kMinimum, m_cap), std::min(m_size, sizeWhenSent) / 2);
    m_size = m_threshold;
    m_credit = 0;
    return true;
}
