// The tray program's main window answers the window manager's ping (_NET_WM_PING, the probe
// window managers use to tell a window "not responding") while it screens a burst of arrivals
// whose DNS questions are never answered: the screening waits on the event loop, never in it.
// The program runs on a real X server with a window manager; the test pings its main window as
// a window manager does and reads the replies on the root window.

#include "x11session.h"

#include "settings/settings.h"
#include "x11/x11display.h"
#include "support/maildir.h"
#include "support/process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

constexpr int kMessages = 100;
// Unscreened messages already in new/ when the program starts.
constexpr int kBacklog = 20000;
constexpr qint64 kPingingMs = 10000;
constexpr qint64 kPingEveryMs = 100;
// A window manager calls a window "not responding" after seconds; this bound is far below.
constexpr qint64 kReplyBoundMs = 250;

xcb_atom_t Atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return atom;
}

// Pings `window` as a window manager does and times the client's reply, which comes back as a
// client message on the root window (EWMH, _NET_WM_PING).
class Pinger {
public:
    explicit Pinger(X11Display& display, xcb_window_t window)
        : m_display(display), m_window(window), m_protocols(Atom(display.Connection(), "WM_PROTOCOLS")),
          m_ping(Atom(display.Connection(), "_NET_WM_PING"))
    {
        // Qt replies to the root with the mask StructureNotify | SubstructureRedirect; the
        // window manager holds the redirect, the notify mask any client may select.
        display.SelectInput(display.Root(), XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        display.Sync();
    }

    // The reply's time in milliseconds; nothing when none came within `giveUpMs`.
    std::optional<qint64> Ping(uint32_t stamp, qint64 giveUpMs)
    {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = m_window;
        e.type = m_protocols;
        e.data.data32[0] = m_ping;
        e.data.data32[1] = stamp;
        e.data.data32[2] = m_window;
        xcb_connection_t* c = m_display.Connection();
        QElapsedTimer t;
        t.start();
        xcb_send_event(c, 0, m_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(c);
        while (t.elapsed() < giveUpMs) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                const bool reply = (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE
                    && reinterpret_cast<xcb_client_message_event_t*>(event)->type == m_protocols
                    && reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == m_ping
                    && reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[1] == stamp;
                free(event);
                if (reply)
                    return t.elapsed();
            }
            QThread::usleep(500);
        }
        return std::nullopt;
    }

private:
    X11Display& m_display;
    xcb_window_t m_window;
    xcb_atom_t m_protocols;
    xcb_atom_t m_ping;
};

// The tray program as a child on the session's server, ended with the test however it ends.
struct TrayProgram : QProcess {
    ~TrayProgram() override
    {
        kill();
        waitForFinished(5000);
    }
};

// The tray program on a session of its own, its DNS questions going to a loopback port that
// takes every question and answers none, its window pinged as a window manager does.
class Ping : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.Start());
        ASSERT_TRUE(m_silent.bind(QHostAddress::LocalHost, 0));
        WriteSettingFlag(QStringLiteral("RBL"), QStringLiteral("Enabled"), 1);
        UseZones(QStringLiteral("bl.test;"));
        WriteSettingText(QStringLiteral("RBL"), QStringLiteral("DnsServers"),
                         QStringLiteral("127.0.0.1:%1").arg(m_silent.localPort()));
        for (const char* sub : {"cur", "new", "tmp"})
            QDir().mkpath(m_maildir.Root() + QLatin1Char('/') + QLatin1String(sub));
    }

    static void UseZones(const QString& zones)
    {
        WriteSettingText(QStringLiteral("RBL"), QStringLiteral("ServerList"), zones);
    }

    void Deliver(int count)
    {
        const QByteArray received = "Received: from relay ([198.51.100.9]) by mx.example.net;\n";
        for (int i = 0; i < count; ++i)
            m_maildir.Deliver(vtest::Maildir::Message(QStringLiteral("burst %1").arg(m_delivered++), "\n", received));
    }

    // Starts the program and waits for its main window to answer a first ping.
    void StartTray()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_tray.setProcessEnvironment(env);
        m_tray.start(vtest::VelloryBinary(), {});
        ASSERT_TRUE(m_tray.waitForStarted(10000));
        m_display = X11Display::Open();
        ASSERT_TRUE(m_display);
        xcb_window_t window = 0;
        ASSERT_TRUE(vtest::WaitUntil([&] { return (window = m_display->FindMainWindow(QStringLiteral("vellory"))) != 0
                                                    && m_display->IsViewable(window); },
                                     20000));
        m_pinger.emplace(*m_display, window);
        ASSERT_TRUE(m_pinger->Ping(1, 10000)) << "the window answers no ping at all";
    }

    // Pings for kPingingMs, calling `meanwhile` with the time pinged so far between pings, and
    // expects every reply within the bound.
    void PingThroughout(const std::function<void(qint64)>& meanwhile = {})
    {
        QList<qint64> replies;
        qint64 slowest = 0;
        QElapsedTimer pinging;
        pinging.start();
        for (uint32_t stamp = 2; pinging.elapsed() < kPingingMs; ++stamp) {
            const std::optional<qint64> ms = m_pinger->Ping(stamp, 5000);
            ASSERT_TRUE(ms) << "no reply to ping " << stamp << " within 5 s";
            replies << *ms;
            slowest = std::max(slowest, *ms);
            if (meanwhile)
                meanwhile(pinging.elapsed());
            QThread::msleep(kPingEveryMs);
        }
        // The questions went out meanwhile: the window was free while they waited.
        EXPECT_TRUE(m_silent.hasPendingDatagrams()) << "no DNS question came";
        QStringList times;
        for (const qint64 ms : replies)
            times << QString::number(ms);
        EXPECT_LE(slowest, kReplyBoundMs) << "reply times (ms): " << times.join(QLatin1Char(' ')).toStdString();
        EXPECT_GE(replies.size(), 40);
    }

    vtest::X11Session m_session;
    QUdpSocket m_silent;
    vtest::Maildir m_maildir;
    int m_delivered = 0;
    TrayProgram m_tray;
    std::unique_ptr<X11Display> m_display;
    std::optional<Pinger> m_pinger;
};

TEST_F(Ping, TheMainWindowAnswersTheWindowManagerWhileArrivalsWaitForSilentDns)
{
    StartTray();
    Deliver(kMessages);
    PingThroughout();
}

// A change of the zones while checks wait on the wire ends those checks at once (their messages
// wait for another try): the window never waits for them.
TEST_F(Ping, TheMainWindowAnswersWhileTheZonesChangeUnderChecksInFlight)
{
    StartTray();
    Deliver(kMessages);
    qint64 nextChange = 1000;
    int changes = 0;
    PingThroughout([&](qint64 pinged) {
        if (pinged < nextChange)
            return;
        // Each change is seen by the next check started, which a new arrival brings.
        UseZones(++changes % 2 ? QStringLiteral("bl2.test;") : QStringLiteral("bl.test;"));
        Deliver(10);
        nextChange += 1500;
    });
    EXPECT_GE(changes, 5);
}

// Many messages already wait in new/ unscreened when the watch starts: the first look at the
// folder reads them off the event loop, and the window answers throughout.
TEST_F(Ping, TheMainWindowAnswersWhileAWatchStartsOnAFullFolder)
{
#if defined(__SANITIZE_ADDRESS__)
    // Reading 20,000 files under AddressSanitizer is several times slower than the program
    // itself: a reply bound for the program says nothing of an instrumented build.
    GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
    Deliver(kBacklog);
    StartTray();
    PingThroughout();
}

} // namespace
