// The mail client's window under a real X server and window manager: the restart at the start
// of watching, the tray toggle, messages 1124 and 1125, and the hook library hiding the
// minimised window.

#include "x11session.h"

#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "controls/desktopexec.h"
#include "shell/mailclient.h"
#include "hook/windowmessage.h"
#include "shell/windowpicker.h"
#include "x11/x11display.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

using vtest::WaitUntil;

namespace {

const QString kClass = QStringLiteral("VelloryTestClient");

// Quotes one argument for [MailClient] "Program" (a desktop entry Exec line).
QString ExecQuote(QString argument)
{
    argument.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\""));
    return u'"' + argument + u'"';
}

QString ClientProgramLine(const QString& record)
{
    return ExecQuote(QStringLiteral(VELLORY_TEST_CLIENT)) + QStringLiteral(" --class ") + kClass
           + QStringLiteral(" --record ") + ExecQuote(record);
}

QStringList RecordLines(const QString& record)
{
    return QString::fromUtf8(vtest::ReadFile(record)).split(u'\n', Qt::SkipEmptyParts);
}

bool HasStarted(const QString& record)
{
    const QStringList lines = RecordLines(record);
    return std::any_of(lines.begin(), lines.end(),
                       [](const QString& l) { return l.startsWith(QLatin1String("started")); });
}

// Stands in for the main window: hides the window that a 1125 with wParam 1 names.
class MainWindowStandIn : public QObject {
public:
    explicit MainWindowStandIn(MailClientControl& control) : m_control(control) {}
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::Type(kMsgHideWindow)) {
            const auto* message = static_cast<WindowMessageEvent*>(e);
            if (message->WParam() == 1)
                m_control.HideWindow(quintptr(message->LParam()));
            return true;
        }
        return QObject::event(e);
    }

private:
    MailClientControl& m_control;
};

class MailClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.Start());
        m_display = X11Display::Open();
        ASSERT_TRUE(m_display);
        QDir().mkpath(m_strRecords);
    }

    // Starts a client of our own and waits until the window manager shows its window and the
    // client has seen it mapped (its record says so: it reads its events later than the
    // server shows the window, and later still under load).
    xcb_window_t StartClient(QProcess& process, const QString& record, QStringList extra = {})
    {
        process.start(QStringLiteral(VELLORY_TEST_CLIENT),
                      QStringList{QStringLiteral("--class"), kClass, QStringLiteral("--record"), record}
                          + extra);
        // Until the loop has taken the start's notice, the process still counts as starting.
        if (!process.waitForStarted())
            return 0;
        xcb_window_t window = 0;
        const bool shown = WaitUntil([&] {
            window = m_display->FindMainWindow(kClass);
            return window && m_display->IsViewable(window) && m_display->IsManaged(window)
                   && HasStarted(record);
        });
        return shown ? window : 0;
    }

    bool IsMaximized(xcb_window_t window)
    {
        xcb_ewmh_connection_t& ewmh = m_display->Ewmh();
        xcb_ewmh_get_atoms_reply_t state;
        if (!xcb_ewmh_get_wm_state_reply(&ewmh, xcb_ewmh_get_wm_state(&ewmh, window), &state, nullptr))
            return false;
        xcb_atom_t* end = state.atoms + state.atoms_len;
        const bool maximized =
            std::find(state.atoms, end, ewmh._NET_WM_STATE_MAXIMIZED_VERT) != end
            && std::find(state.atoms, end, ewmh._NET_WM_STATE_MAXIMIZED_HORZ) != end;
        xcb_ewmh_get_atoms_reply_wipe(&state);
        return maximized;
    }

    bool IsShownMaximized(xcb_window_t window)
    {
        return m_display->IsViewable(window) && m_display->IsManaged(window) && IsMaximized(window);
    }
    bool IsIconified(xcb_window_t window)
    {
        return !m_display->IsViewable(window) && m_display->IsManaged(window)
               && m_display->State(window) == X11Display::WmState::Iconic;
    }
    // Withdrawn, and given back to the root by the window manager, which has then finished
    // with it (a map request that reached it earlier could be lost).
    bool IsHidden(xcb_window_t window)
    {
        xcb_connection_t* c = m_display->Connection();
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        const bool onRoot = tree && tree->parent == m_display->Root();
        std::free(tree);
        return onRoot && !m_display->IsViewable(window) && !m_display->IsManaged(window);
    }

    // The user's minimise, through the window manager.
    void Minimise(xcb_window_t window)
    {
        const auto r = vtest::RunProcess(QStringLiteral("xdotool"),
                                         {QStringLiteral("windowminimize"), QString::number(window)});
        ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    }

    vtest::X11Session m_session;
    std::unique_ptr<X11Display> m_display;
    const QString m_strRecords = vtest::TestRoot() + QStringLiteral("/records \"quoted\" dir");
    const QString m_strFirst = m_strRecords + QStringLiteral("/first");
    const QString m_strSecond = m_strRecords + QStringLiteral("/second");
    MailClientControl m_control{QStringLiteral(VELLORY_HOOK_LIBRARY)};
};

TEST_F(MailClientTest, StartOfWatchingClosesTheRunningClientAndStartsTheProgram)
{
    WriteSettingText(Settings::kMailClient, Settings::kWindowClass, kClass.toLower());
    WriteSettingText(Settings::kMailClient, Settings::kProgram, ClientProgramLine(m_strSecond));
    QProcess running;
    ASSERT_NE(StartClient(running, m_strFirst), 0u);

    QElapsedTimer elapsed;
    elapsed.start();
    m_control.RestartClient();
    // The wait ended because the window went, not at the bound.
    EXPECT_LT(elapsed.elapsed(), kClientCloseTimeoutMs);
    EXPECT_TRUE(running.waitForFinished(5000));
    EXPECT_EQ(RecordLines(m_strFirst).value(1), QStringLiteral("close"));
    EXPECT_TRUE(WaitUntil([&] { return HasStarted(m_strSecond); }));
}

TEST_F(MailClientTest, ClientIgnoringTheCloseRequestDelaysTheStartByTheBoundOnly)
{
    WriteSettingText(Settings::kMailClient, Settings::kWindowClass, kClass);
    WriteSettingText(Settings::kMailClient, Settings::kProgram, ClientProgramLine(m_strSecond));
    QProcess stubborn;
    ASSERT_NE(StartClient(stubborn, m_strFirst, {QStringLiteral("--ignore-close")}), 0u);

    QElapsedTimer elapsed;
    elapsed.start();
    m_control.RestartClient();
    EXPECT_GE(elapsed.elapsed(), kClientCloseTimeoutMs - 100);
    EXPECT_LT(elapsed.elapsed(), kClientCloseTimeoutMs + 3000);
    EXPECT_EQ(RecordLines(m_strFirst).value(1), QStringLiteral("close"));
    EXPECT_EQ(stubborn.state(), QProcess::Running);
    EXPECT_TRUE(WaitUntil([&] { return HasStarted(m_strSecond); }));
}

TEST_F(MailClientTest, StartWithNoClientRunningStartsTheProgram)
{
    WriteSettingText(Settings::kMailClient, Settings::kWindowClass, kClass);
    WriteSettingText(Settings::kMailClient, Settings::kProgram, ClientProgramLine(m_strSecond));
    QElapsedTimer elapsed;
    elapsed.start();
    m_control.RestartClient();
    EXPECT_LT(elapsed.elapsed(), kClientCloseTimeoutMs);
    EXPECT_TRUE(WaitUntil([&] { return HasStarted(m_strSecond); }));
}

TEST_F(MailClientTest, NoClientConfiguredChangesNothing)
{
    QProcess running;
    const xcb_window_t window = StartClient(running, m_strFirst);
    ASSERT_NE(window, 0u);
    MainWindowStandIn mainWindow(m_control);

    m_control.LoadHook(&mainWindow);
    m_control.RestartClient();
    m_control.ToggleClientWindow();
    Minimise(window);
    EXPECT_TRUE(WaitUntil([&] { return IsIconified(window); }));
    m_control.ToggleClientWindow();
    m_control.UnloadHook();

    // Still iconified where the user put it: not hidden by a hook, not restored by the toggle.
    EXPECT_TRUE(IsIconified(window));
    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_EQ(RecordLines(m_strFirst), QStringList{RecordLines(m_strFirst).value(0)});
    EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt")));
}

TEST_F(MailClientTest, ToggleIconifiesTheShownWindowAndMaximisesTheIconifiedOne)
{
    WriteSettingText(Settings::kMailClient, Settings::kWindowClass, kClass);
    QProcess running;
    const xcb_window_t window = StartClient(running, m_strFirst);
    ASSERT_NE(window, 0u);

    m_control.ToggleClientWindow();
    EXPECT_TRUE(WaitUntil([&] { return IsIconified(window); }));
    m_control.ToggleClientWindow();
    EXPECT_TRUE(WaitUntil([&] { return IsShownMaximized(window); }));
    m_control.ToggleClientWindow();
    EXPECT_TRUE(WaitUntil([&] { return IsIconified(window); }));
}

TEST_F(MailClientTest, MinimisedClientHidesThroughTheHookAndTheToggleBringsItBack)
{
    WriteSettingText(Settings::kMailClient, Settings::kWindowClass, kClass);
    WriteSettingText(Settings::kMailClient, Settings::kProgram, ClientProgramLine(m_strSecond));
    MainWindowStandIn mainWindow(m_control);
    // The order of the start of watching: the hook first, the client's restart later.
    m_control.LoadHook(&mainWindow);
    m_control.RestartClient();
    xcb_window_t window = 0;
    ASSERT_TRUE(WaitUntil([&] {
        window = m_display->FindMainWindow(kClass);
        return window && m_display->IsViewable(window) && m_display->IsManaged(window);
    }));

    Minimise(window);
    EXPECT_TRUE(WaitUntil([&] { return IsHidden(window); }));
    m_control.ToggleClientWindow();
    EXPECT_TRUE(WaitUntil([&] { return IsShownMaximized(window); }));
    // The hook keeps watching the window it brought back.
    Minimise(window);
    EXPECT_TRUE(WaitUntil([&] { return IsHidden(window); }));
    m_control.ToggleClientWindow();
    EXPECT_TRUE(WaitUntil([&] { return IsShownMaximized(window); }));
    m_control.UnloadHook();
}

TEST_F(MailClientTest, Messages1124And1125ActOnTheWindowTheyName)
{
    // No client configured: the messages act on whatever window they carry.
    QProcess running;
    const xcb_window_t window = StartClient(running, m_strFirst);
    ASSERT_NE(window, 0u);

    m_control.HideWindow(window);
    EXPECT_TRUE(WaitUntil([&] { return IsHidden(window); }));
    m_control.ShowWindowMinimized(window);
    EXPECT_TRUE(WaitUntil([&] { return IsIconified(window); }));
    m_control.HideWindow(window);
    EXPECT_TRUE(WaitUntil([&] { return IsHidden(window); }));
}

TEST_F(MailClientTest, WaylandSessionLeavesTheWindowAloneAndSaysSoOnce)
{
    WriteSettingText(Settings::kMailClient, Settings::kWindowClass, kClass);
    QProcess running;
    const xcb_window_t window = StartClient(running, m_strFirst);
    ASSERT_NE(window, 0u);
    qputenv("WAYLAND_DISPLAY", "wayland-0");

    m_control.ToggleClientWindow();
    m_control.RestartClient();
    m_control.ToggleClientWindow();

    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_EQ(RecordLines(m_strFirst).size(), 1);
    const QStringList log = QString::fromUtf8(vtest::ReadFile(QStringLiteral("log.txt")))
                                .split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(QLatin1String("Wayland")));
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(m_display->IsViewable(window) && m_display->IsManaged(window));
}

// The arguments the stand-in program was started with, once it has written them (waits
// generously); empty when it never started.
QStringList StartedArgv(const QString& argvFile)
{
    if (!WaitUntil([&] { return QFile::exists(argvFile); }, 10000))
        return {};
    return QString::fromUtf8(vtest::ReadFile(argvFile)).split(u'\n', Qt::SkipEmptyParts);
}

TEST(MailClientCommandTest, ProgramIsReadLikeADesktopExecLine)
{
    // The stand-in program also under a path with blanks and quotes, which the line quotes.
    const QString folder = vtest::TestRoot() + QStringLiteral("/My \"Mail\"");
    QDir().mkpath(folder);
    const QString awkward = folder + QStringLiteral("/client");
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELLORY_ARGV_RECORDER), awkward));
    const QString recorder = QStringLiteral(VELLORY_ARGV_RECORDER);
    const QString argvFile = vtest::TestRoot() + QStringLiteral("/argv.txt");
    qputenv("VELLORY_ARGV_FILE", QFile::encodeName(argvFile));
    const struct {
        QString program;
        QStringList argv;
    } cases[] = {
        {recorder, {recorder}},
        {recorder + QStringLiteral(" %u"), {recorder}},
        {ExecQuote(awkward) + QStringLiteral(" -P \"a \\\"b\\\"\" %U"),
         {awkward, QStringLiteral("-P"), QStringLiteral("a \"b\"")}},
        {recorder + QStringLiteral(" --ratio 100%%"),
         {recorder, QStringLiteral("--ratio"), QStringLiteral("100%")}},
    };
    MailClientControl control(QStringLiteral(VELLORY_HOOK_LIBRARY));
    for (const auto& c : cases) {
        QFile::remove(argvFile);
        ASSERT_TRUE(WriteSettingText(Settings::kMailClient, Settings::kProgram, c.program));
        control.RestartClient();
        EXPECT_EQ(StartedArgv(argvFile), c.argv) << c.program.toStdString();
    }

    // A program that is not installed starts nothing, and nothing else either.
    QFile::remove(argvFile);
    ASSERT_TRUE(WriteSettingText(Settings::kMailClient, Settings::kProgram,
                                 vtest::TestRoot() + QStringLiteral("/no/such/client %u")));
    control.RestartClient();
    EXPECT_EQ(LaunchExecLine(vtest::TestRoot() + QStringLiteral("/no/such/client")), ENOENT);
    EXPECT_FALSE(QFile::exists(argvFile));
}

TEST(MailClientCommandTest, TheHookLibraryBesideTheExecutableElseTheInstalledOne)
{
    const QString buildTree = vtest::TestRoot() + QStringLiteral("/build");
    ASSERT_TRUE(vtest::WriteFile(buildTree + QStringLiteral("/libvellhook.so"), "x"));
    EXPECT_EQ(HookLibraryPath(buildTree), buildTree + QStringLiteral("/libvellhook.so"));
    EXPECT_EQ(HookLibraryPath(vtest::TestRoot() + QStringLiteral("/usr/bin")),
              QStringLiteral(VELLORY_PRIVATE_LIB_DIR "/libvellhook.so"));
}

TEST(MailClientCommandTest, WindowClassMatchesEitherNameIgnoringCase)
{
    const struct {
        const char* instance;
        const char* cls;
        const char* wanted;
        bool matches;
    } cases[] = {
        {"thunderbird", "Thunderbird", "thunderbird", true},
        {"Mail", "Thunderbird", "THUNDERBIRD", true},
        {"evolution", "Evolution", "Evol", false},
        {"", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowClassMatches(QString::fromLatin1(c.instance), QString::fromLatin1(c.cls),
                                     QString::fromLatin1(c.wanted)),
                  c.matches)
            << c.wanted;
}

} // namespace

TEST_F(MailClientTest, PickingAWindowTakesTheWindowClassOfTheWindowClicked)
{
    QProcess client;
    const xcb_window_t window = StartClient(client, m_strRecords + QStringLiteral("/pick"));
    ASSERT_NE(window, 0u);
    // The user's click, a moment after the pick has grabbed the pointer. The click lands on
    // the window manager's frame around the client, or on the client: either names it.
    QProcess click;
    click.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("sleep 1; xdotool mousemove --window %1 20 20 click 1").arg(window)});
    QString error;
    EXPECT_EQ(PickWindowClass(15000, &error), kClass) << error.toStdString();
    EXPECT_TRUE(click.waitForFinished(10000));

    // A click on the desktop names no window; no click at all ends the pick too.
    click.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("sleep 1; xdotool mousemove --screen 0 1270 1010 click 1")});
    EXPECT_EQ(PickWindowClass(15000, &error), QString());
    EXPECT_TRUE(error.contains(QStringLiteral("no window class"))) << error.toStdString();
    EXPECT_TRUE(click.waitForFinished(10000));
    EXPECT_EQ(PickWindowClass(300, &error), QString());
    EXPECT_EQ(error, QStringLiteral("No window was clicked."));
    // The pointer is free again: a program can grab it.
    EXPECT_EQ(PickWindowClass(300, &error), QString());
    EXPECT_EQ(error, QStringLiteral("No window was clicked."));

    qputenv("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(PickWindowClass(300, &error), QString());
    EXPECT_TRUE(error.contains(QStringLiteral("Wayland"))) << error.toStdString();
    qunsetenv("WAYLAND_DISPLAY");
    client.kill();
    client.waitForFinished(5000);
}
