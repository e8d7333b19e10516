/*
 * Keeps, per message, how many tries went unanswered and when the next is due. Put counts a try
 * and sets the wait, Due and IsLastTry answer from that entry, and Remove or ForgetFolder drops
 * it. The schedule is read from the settings at each use, so a changed one applies to messages
 * already waiting.
 */
#include "imapretries.h"

#include "rbl/rblsettings.h"
#include "screening/retryqueue.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <algorithm>

using std::chrono::milliseconds;

namespace {

std::vector<milliseconds> Schedule()
{
    return RetrySchedule(
        ReadSettingText(Settings::kRBL, Settings::kRetryMinutes, QString::fromLatin1(Settings::kDefaultRetryMinutes)));
}

} // namespace

ImapRetries::ImapRetries(Clock clock)
    : m_clock(std::move(clock))
{
}

bool ImapRetries::Due(const QString& folder, quint32 uid) const
{
    const auto it = m_items.constFind({folder, uid});
    return it == m_items.constEnd() || it->due <= m_clock();
}

bool ImapRetries::IsLastTry(const QString& folder, quint32 uid) const
{
    const auto it = m_items.constFind({folder, uid});
    // With three waits configured, the third Put brings the count to 3, and the try after that
    // wait is the last.
    return it != m_items.constEnd() && size_t(it->unanswered) >= Schedule().size();
}

milliseconds ImapRetries::Put(const QString& folder, quint32 uid)
{
    Item& item = m_items[{folder, uid}];
    // A new entry starts at 0 and is counted up first, so its first wait is asked for as number 1.
    const milliseconds wait = RetryWait(Schedule(), ++item.unanswered);
    item.due = m_clock() + wait;
    return wait;
}

void ImapRetries::Remove(const QString& folder, quint32 uid) { m_items.remove({folder, uid}); }

void ImapRetries::ForgetFolder(const QString& folder)
{
    m_items.removeIf([&](const auto& entry) { return entry.key().first == folder; });
}

std::optional<milliseconds> ImapRetries::UntilNext() const
{
    if (m_items.isEmpty())
        return std::nullopt;
    const auto first = std::min_element(m_items.cbegin(), m_items.cend(),
                                        [](const Item& a, const Item& b) { return a.due < b.due; });
    // Rounding up keeps a timer from firing early: 0.3 ms left gives 1 ms, not 0. A time already
    // past gives a negative difference, raised to zero.
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(first->due - m_clock()));
}
