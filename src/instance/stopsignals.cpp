/*
 * Brings SIGTERM and SIGINT into the event loop as the Stop signal: the handler writes a byte to a
 * pipe, and a notifier on its read end empties the pipe and emits. The pipe belongs to the
 * process, since a handler gets no object to work on, and it stays open for a later StopSignals.
 */
#include "stopsignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_stopPipe[2] = {-1, -1};

// Sticks to write(), which is allowed in a signal handler where Qt calls are not. A failed write
// to a full pipe does no harm, as the bytes already there wake the notifier.
void OnStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}

} // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent)
{
    if (g_stopPipe[0] < 0 && ::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0)
        return;
    m_notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Signals that pile up are merged into one Stop. The loop ends because the non-blocking
        // read fails once the pipe is empty.
        while (::read(g_stopPipe[0], bytes, sizeof bytes) > 0) {
        }
        Q_EMIT Stop();
    });
}

StopSignals::~StopSignals()
{
    // Back to the default: a signal after the loop has ended ends the process at once.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
}
