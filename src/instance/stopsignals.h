#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT as a Qt signal: the handler only writes a byte to a pipe, and the event
// loop turns it into Stop(), so the program ends from inside its loop with its usual steps
// (the watch stopped, locks and sockets released), as after a Close. One per process.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool ok() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void Stop();

private:
    QSocketNotifier* m_notifier = nullptr; // child of this
};
