#include "x11session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QThread>

#include "x11/x11display.h"

namespace vtest {
namespace {

// The window manager announces itself on the root window early in its start, but it may
// drop map requests until it has finished starting; it runs once it takes on a window.
bool WindowManagerTakesWindows(const QDeadlineTimer& deadline, const QProcess& manager)
{
    std::unique_ptr<X11Display> display;
    while (!(display = X11Display::Open())) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    xcb_connection_t* c = display->Connection();
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, display->Root(), 0, 0, 50, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    bool managed = false;
    while (!managed && !deadline.hasExpired() && manager.state() != QProcess::NotRunning) {
        xcb_map_window(c, probe);
        display->Flush();
        for (int i = 0; i < 10 && !(managed = display->IsManaged(probe)); ++i)
            QThread::msleep(20);
    }
    xcb_destroy_window(c, probe);
    display->Flush();
    return managed;
}

} // namespace

X11Session::X11Session() = default;

X11Session::~X11Session()
{
    for (QProcess* p : {&m_windowManager, &m_server}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
    qunsetenv("DISPLAY");
}

bool X11Session::Start()
{
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XDG_SESSION_TYPE");
    // Other test processes run servers of their own at the same time, so a display number
    // is drawn from a wide range, and another is drawn when the server cannot take it (it
    // then exits). The server writes the number to stdout once it accepts clients.
    QByteArray number;
    for (int attempt = 0; attempt < 20 && !number.endsWith('\n'); ++attempt) {
        const QString display = QStringLiteral(":%1").arg(QRandomGenerator::global()->bounded(200, 30000));
        number.clear();
        m_server.start(QStringLiteral("Xvfb"),
                       {display, QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        const QDeadlineTimer deadline(15000);
        while (!number.endsWith('\n') && !deadline.hasExpired()
               && m_server.state() != QProcess::NotRunning) {
            m_server.waitForReadyRead(100);
            number += m_server.readAllStandardOutput();
        }
        if (!number.endsWith('\n') && m_server.state() != QProcess::NotRunning) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
    if (!number.endsWith('\n'))
        return false;
    qputenv("DISPLAY", ":" + number.trimmed());
    m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    return WindowManagerTakesWindows(QDeadlineTimer(15000), m_windowManager);
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // A real loop, as the program runs: it also waits on the sockets others watch.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace vtest
