/*
 * Keeps the messages to be screened again and calls m_retry for each when its time comes. m_items
 * holds the counts by folder and id, and m_byDue orders the same keys by due time; the two must
 * change together, which SetDue, Remove and Clear see to. A single-shot timer is set for the
 * earliest entry, so whatever changes the order calls Arm afterwards.
 */
#include "retryqueue.h"

#include "screeninglogging.h"

#include "rbl/rblsettings.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <algorithm>
#include <limits>

using std::chrono::milliseconds;

std::vector<milliseconds> RetrySchedule(const QString& setting)
{
    std::vector<milliseconds> schedule;
    for (const QString& entry : SplitSettingList(setting)) {
        bool ok = false;
        // Fractions are allowed: 0.5 gives 30000 ms, and 2000 is cut to 1440 minutes. The added
        // 0.5 rounds to the nearest millisecond.
        const double minutes = entry.trimmed().toDouble(&ok);
        // A day at most: a typing slip must not park mail for ever.
        if (ok && minutes > 0)
            schedule.push_back(milliseconds(qint64(std::min(minutes, 1440.0) * 60000.0 + 0.5)));
    }
    // A setting without one usable entry falls back to the default; the comparison keeps the
    // default from calling itself for ever.
    if (schedule.empty() && setting != QLatin1String(Settings::kDefaultRetryMinutes))
        return RetrySchedule(QString::fromLatin1(Settings::kDefaultRetryMinutes));
    return schedule;
}

milliseconds RetryWait(const std::vector<milliseconds>& schedule, int tries)
{
    // Needs a schedule that is not empty. With three entries, try 1 takes the first, try 3 the
    // third, and try 7 the third again.
    return schedule[size_t(std::clamp(tries, 1, int(schedule.size())) - 1)];
}

QString WaitText(milliseconds wait)
{
    const double minutes = double(wait.count()) / 60000.0;
    return QString::number(minutes, 'g', 3) + (minutes == 1.0 ? QStringLiteral(" minute") : QStringLiteral(" minutes"));
}

RetryQueue::RetryQueue(Retry retry, Clock clock) : m_retry(std::move(retry)), m_clock(std::move(clock))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &RetryQueue::RunDue);
}

RetryQueue::Next RetryQueue::Put(IStoreFolder* folder, StoreMessageId id, Why why, const QString& reason)
{
    // Read afresh at each call, so a changed setting counts from the next wait on.
    const std::vector<milliseconds> schedule = RetrySchedule(
        ReadSettingText(Settings::kRBL, Settings::kRetryMinutes, QString::fromLatin1(Settings::kDefaultRetryMinutes)));
    Item& item = m_items[{folder, id}];
    Next next;
    if (why == Why::NoAnswer) {
        // An unanswered lookup starts the failure waits over, but the reason stays, so the same
        // failure afterwards is not reported as new.
        item.failures = 0;
        next.wait = RetryWait(schedule, ++item.unanswered);
    } else {
        next.wait = RetryWait(schedule, ++item.failures);
        next.newFailure = reason != item.reason;
        item.reason = reason;
    }
    SetDue({folder, id}, item, m_clock() + next.wait);
    qCInfo(lcScreening, "message %llu screened again in %lld ms (%s)", static_cast<unsigned long long>(id),
           static_cast<long long>(next.wait.count()), why == Why::NoAnswer ? "no answer" : qPrintable(reason));
    Arm();
    return next;
}

void RetryQueue::Remove(IStoreFolder* folder, StoreMessageId id)
{
    const auto it = m_items.find({folder, id});
    if (it == m_items.end())
        return;
    // The due time and key are read from the item, so this entry must go before the item does.
    m_byDue.erase({it->second.due, it->first});
    m_items.erase(it);
    Arm();
}

void RetryQueue::Clear()
{
    m_items.clear();
    m_byDue.clear();
    m_timer.stop();
}

void RetryQueue::SetDue(const Key& key, Item& item, std::chrono::steady_clock::time_point due)
{
    // The set is ordered by due time, so the entry is taken out under the old time and put in
    // under the new one.
    m_byDue.erase({item.due, key});
    item.due = due;
    m_byDue.insert({due, key});
}

bool RetryQueue::IsLastTry(IStoreFolder* folder, StoreMessageId id) const
{
    const auto it = m_items.find({folder, id});
    if (it == m_items.end())
        return false;
    const size_t entries = RetrySchedule(ReadSettingText(Settings::kRBL, Settings::kRetryMinutes,
                                                         QString::fromLatin1(Settings::kDefaultRetryMinutes)))
                               .size();
    // Only tries without an answer count, not failures. With three entries, the third such try
    // makes the one after it the last.
    return size_t(it->second.unanswered) >= entries;
}

void RetryQueue::Arm()
{
    // Those taken for a retry wait at the end of time until it settles them.
    if (m_byDue.empty() || m_byDue.begin()->first == std::chrono::steady_clock::time_point::max()) {
        m_timer.stop();
        return;
    }
    // Rounded up so that the timer does not fire just before the due time and find nothing to do;
    // an overdue entry gives 0.
    const auto wait = std::chrono::ceil<milliseconds>(m_byDue.begin()->first - m_clock());
    m_timer.start(int(std::clamp<milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max())));
}

void RetryQueue::RunDue()
{
    const auto now = m_clock();
    // The keys are copied first, because a retry may change m_byDue while it runs.
    std::vector<Key> due;
    for (auto it = m_byDue.begin(); it != m_byDue.end() && it->first <= now; ++it)
        due.push_back(it->second);
    for (const Key& key : due) {
        const auto it = m_items.find(key);
        // An earlier retry's screening may have run the event loop and settled this one.
        if (it == m_items.end() || it->second.due > now)
            continue;
        const bool lastTry = IsLastTry(key.first, key.second);
        // Done before the call, so that a verdict arriving during it can set a new time. Left at
        // its old time, the message would be due again at once while its screening is still on the
        // way.
        SetDue(key, it->second, std::chrono::steady_clock::time_point::max()); // until the retry settles it
        m_retry(key.first, key.second, lastTry);
    }
    Arm();
}
