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
        const double minutes = entry.trimmed().toDouble(&ok);
        // A day at most: a typing slip must not park mail for ever.
        if (ok && minutes > 0)
            schedule.push_back(milliseconds(qint64(std::min(minutes, 1440.0) * 60000.0 + 0.5)));
    }
    if (schedule.empty() && setting != QLatin1String(Settings::kDefaultRetryMinutes))
        return RetrySchedule(QString::fromLatin1(Settings::kDefaultRetryMinutes));
    return schedule;
}

milliseconds RetryWait(const std::vector<milliseconds>& schedule, int tries)
{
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
    const std::vector<milliseconds> schedule = RetrySchedule(
        ReadSettingText(Settings::kRBL, Settings::kRetryMinutes, QString::fromLatin1(Settings::kDefaultRetryMinutes)));
    Item& item = m_items[{folder, id}];
    Next next;
    if (why == Why::NoAnswer) {
        item.failures = 0;
        next.wait = RetryWait(schedule, ++item.unanswered);
    } else {
        next.wait = RetryWait(schedule, ++item.failures);
        next.newFailure = reason != item.reason;
        item.reason = reason;
    }
    item.due = m_clock() + next.wait;
    qCInfo(lcScreening, "message %llu screened again in %lld ms (%s)", static_cast<unsigned long long>(id),
           static_cast<long long>(next.wait.count()), why == Why::NoAnswer ? "no answer" : qPrintable(reason));
    Arm();
    return next;
}

void RetryQueue::Remove(IStoreFolder* folder, StoreMessageId id)
{
    m_items.erase({folder, id});
    Arm();
}

void RetryQueue::Clear()
{
    m_items.clear();
    m_timer.stop();
}

bool RetryQueue::IsLastTry(IStoreFolder* folder, StoreMessageId id) const
{
    const auto it = m_items.find({folder, id});
    if (it == m_items.end())
        return false;
    const size_t entries = RetrySchedule(ReadSettingText(Settings::kRBL, Settings::kRetryMinutes,
                                                         QString::fromLatin1(Settings::kDefaultRetryMinutes)))
                               .size();
    return size_t(it->second.unanswered) >= entries;
}

void RetryQueue::Arm()
{
    if (m_items.empty()) {
        m_timer.stop();
        return;
    }
    const auto next = std::min_element(m_items.begin(), m_items.end(),
                                       [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    const auto wait = std::chrono::ceil<milliseconds>(next->second.due - m_clock());
    m_timer.start(int(std::clamp<milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max())));
}

void RetryQueue::RunDue()
{
    const auto now = m_clock();
    std::vector<Key> due;
    for (const auto& [key, item] : m_items) {
        if (item.due <= now)
            due.push_back(key);
    }
    for (const Key& key : due) {
        const auto it = m_items.find(key);
        // An earlier retry's screening may have run the event loop and settled this one.
        if (it == m_items.end() || it->second.due > now)
            continue;
        const bool lastTry = IsLastTry(key.first, key.second);
        it->second.due = std::chrono::steady_clock::time_point::max(); // until the retry settles it
        m_retry(key.first, key.second, lastTry);
    }
    Arm();
}
