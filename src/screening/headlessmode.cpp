/*
 * Runs the screening on a plain Qt event loop, without a desktop. The watcher posts its
 * notifications to the host, whose event() gives them to the screener first. RunHeadless sets up
 * the resolver, the stop signals and the instance channel, then either hands over to the IMAP
 * function or locks the Maildir and watches it until something quits the loop.
 */
#include "headlessmode.h"

#include "modesupport.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"

#include "instance/singleinstance.h"
#include "instance/stopsignals.h"

#include <QCoreApplication>

#include <cstdio>

HeadlessHost::HeadlessHost(RBLChecker& rbl, QObject* parent)
    : QObject(parent), m_watcher(this, nullptr), m_screener(m_watcher, rbl, nullptr)
{
}

HeadlessHost::~HeadlessHost() { Stop(); }

void HeadlessHost::Start()
{
    m_watcher.StartWatching();
    m_screener.CatchUpEmptyMarks();
}

void HeadlessHost::Stop()
{
    // The screener goes first, because its work on the way still refers to the watcher's folders.
    m_screener.StopScreening();
    m_watcher.StopWatching();
}

bool HeadlessHost::event(QEvent* e)
{
    return m_screener.Handle(e) || QObject::event(e);
}

int RunHeadless(int& argc, char** argv, int (*watchImapAccount)())
{
    QCoreApplication app(argc, argv);
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 1;
    const StopSignals stop;
    if (!stop.ok())
        return 1;
    QObject::connect(&stop, &StopSignals::Stop, &app, &QCoreApplication::quit);
    // Answers the starts on the same settings (a tray start says so and ends, -uninstall
    // ends this one). Another instance found here is left to the Maildir lock below.
    SingleInstance instance(QString(), SingleInstance::Role::Headless);
    if (instance.ClaimInstance(SingleInstance::Request::Probe, true) == SingleInstance::Claim::Failed)
        std::fprintf(stderr, "vellory: %s\n", qPrintable(instance.ErrorText()));
    QObject::connect(&instance, &SingleInstance::RequestReceived, &app, &QCoreApplication::quit);

    if (watchImapAccount)
        return watchImapAccount();
    RBLChecker rbl;
    HeadlessHost host(rbl);
    // The path comes from the host's watcher, so the host is built before the lock is taken, but
    // nothing is watched until it is held.
    const std::unique_ptr<MaildirLock> lock = ClaimMaildir(host.Watcher().MaildirPath());
    if (!lock)
        return 2;
    host.Start();
    app.exec();
    // Needed although the destructor stops too: `lock` is destroyed before `host`, so the watching
    // must end here.
    host.Stop();
    return 0;
}
