#include "rbl/rbleventdriver.h"

#include "rbl/rblcheck.h"
#include "settings/settings.h"

#include <QSocketNotifier>

#include <poll.h>

#include <chrono>
#include <limits>
#include <set>

RBLEventDriver::RBLEventDriver(RBLChecker& rbl, std::function<void()> afterTurn)
    : m_rbl(rbl), m_afterTurn(std::move(afterTurn))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &RBLEventDriver::Turn);
}

RBLEventDriver::~RBLEventDriver() = default;

void RBLEventDriver::Kick()
{
    if (!m_timer.isActive() || m_timer.remainingTime() > 0)
        m_timer.start(0);
}

void RBLEventDriver::Turn()
{
    // The completions of one turn, and the checks started after it, read the settings file once.
    const SettingsSnapshot settings;
    if (m_rbl.ChecksInFlight() > 0)
        m_rbl.Run(std::numeric_limits<int>::max(), std::chrono::steady_clock::now());
    if (m_afterTurn)
        m_afterTurn();
    Rearm();
}

void RBLEventDriver::Rearm()
{
    using namespace std::chrono;
    if (m_rbl.ChecksInFlight() == 0) {
        // Nothing waits for an answer: a turn would do nothing. The next check kicks.
        for (auto& [key, notifier] : m_notifiers) {
            notifier->setEnabled(false);
            notifier.release()->deleteLater();
        }
        m_notifiers.clear();
        m_timer.stop();
        return;
    }
    std::set<std::pair<int, bool>> wanted;
    for (const auto& [fd, events] : m_rbl.Sockets()) {
        if (events & POLLIN)
            wanted.insert({fd, false});
        if (events & POLLOUT)
            wanted.insert({fd, true});
    }
    for (auto it = m_notifiers.begin(); it != m_notifiers.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        // The notifier may be the one whose signal runs this turn: it goes once the turn is over.
        it->second->setEnabled(false);
        it->second.release()->deleteLater();
        it = m_notifiers.erase(it);
    }
    for (const auto& key : wanted) {
        if (m_notifiers.count(key))
            continue;
        auto notifier = std::make_unique<QSocketNotifier>(
            qintptr(key.first), key.second ? QSocketNotifier::Write : QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, &RBLEventDriver::Turn);
        m_notifiers.emplace(key, std::move(notifier));
    }
    const steady_clock::time_point wake = m_rbl.NextWake();
    const auto left = wake == steady_clock::time_point::max()
        ? milliseconds(1000) // nothing timed: look again now and then all the same
        : ceil<milliseconds>(std::max(wake - steady_clock::now(), steady_clock::duration::zero()));
    m_timer.start(int(std::min<milliseconds::rep>(left.count(), 1000)));
}
