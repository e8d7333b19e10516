#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;
class RBLChecker;

// Drives an RBLChecker's channel from the Qt event loop of the thread it lives on, as
// event-driven c-ares users do: a QSocketNotifier for each socket the channel waits on and a
// QTimer for its next time-out, pace or check bound, each taking one turn (RBLChecker::Run
// up to now) when it fires. Nothing ever waits inside a turn, so the thread stays free for
// its other events while checks are in flight; their completions run from those turns.
class RBLEventDriver : public QObject {
    Q_OBJECT
public:
    // `afterTurn` (may be empty) runs after each turn, once the completions of that turn ran:
    // the place to start further checks. Not owned: `rbl` outlives the driver.
    explicit RBLEventDriver(RBLChecker& rbl, std::function<void()> afterTurn = {});
    ~RBLEventDriver() override;

    // Checks were started (or may end without an answer, from memory): a turn is taken soon.
    void Kick();

private:
    void Turn();
    // Watches the sockets the channel waits on now, and times its next turn.
    void Rearm();

    RBLChecker& m_rbl;
    std::function<void()> m_afterTurn;
    QTimer m_timer; // single shot: the next turn due without a socket ready
    std::map<std::pair<int, bool>, std::unique_ptr<QSocketNotifier>> m_notifiers; // (fd, write)
};
