#include "headlessmode.h"

#include "modesupport.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

HeadlessHost::HeadlessHost(RBLChecker& rbl, QObject* parent)
    : QObject(parent), m_watcher(this, nullptr), m_screener(m_watcher, rbl, nullptr)
{
}

HeadlessHost::~HeadlessHost() { m_watcher.StopWatching(); }

void HeadlessHost::Start()
{
    m_watcher.StartWatching();
    m_screener.CatchUpEmptyMarks();
}

void HeadlessHost::Stop() { m_watcher.StopWatching(); }

bool HeadlessHost::event(QEvent* e)
{
    return m_screener.Handle(e) || QObject::event(e);
}

namespace {
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop from inside it (a handler may do no more than write).
bool CatchStopSignals()
{
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}
} // namespace

int RunHeadless(int& argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 1;
    if (!CatchStopSignals())
        return 1;
    QSocketNotifier stop(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    RBLChecker rbl;
    HeadlessHost host(rbl);
    const std::unique_ptr<MaildirLock> lock = ClaimMaildir(host.Watcher().MaildirPath());
    if (!lock)
        return 2;
    host.Start();
    app.exec();
    host.Stop();
    return 0;
}
