/*
 * Checks the single-instance rule from both sides. In some tests this process holds the claim and
 * real vellory processes ask it to show its window or to end; in others real processes meet each
 * other and the tests judge them by exit status, the socket file and the Maildir's lock. A tray
 * start claims the socket of its settings file first and takes the lock second, so the socket
 * decides between starts on the same settings and the lock guards a Maildir shared by different
 * settings. While this process is the running instance, its event loop must turn for a request to
 * be answered.
 */
#include "shell/cvelloryapp.h"
#include "shell/cvellorydlg.h"
#include "instance/singleinstance.h"

#include "rbl/rblcheck.h"
#include "settings/settings.h"
#include "store/maildirlock.h"
#include "support/process.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Connects to a Unix socket the way any local program would; exit 0 when it could.
const char kConnect[] =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.connect(sys.argv[1])\n";

// A failed connect raises in Python, so the exit code is not zero and the traceback on standard
// error names the exception, which the permission checks search for. A listening socket is enough
// for success; nobody has to accept the connection.
vtest::ProcessResult ConnectAs(bool unprivileged, const QString& socketPath)
{
    const QStringList args{QStringLiteral("-c"), QString::fromLatin1(kConnect), socketPath};
    return unprivileged ? vtest::RunAsUnprivileged(QStringLiteral("/usr/bin/python3"), args, 10000)
                        : vtest::RunProcess(QStringLiteral("/usr/bin/python3"), args, 10000);
}

QProcessEnvironment Offscreen()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Returns the file type bits along with the permissions, so callers mask what they compare. lstat
// looks at a symbolic link itself, not at its target. If it fails, the check records the failure
// and the zeroed struct gives mode 0.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode;
}

// Gives each test a Maildir with its three folders and the blacklist check switched off, with
// helpers that start and await vellory processes on those settings.
class Instance : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteSettingFlag(QStringLiteral("RBL"), QStringLiteral("Enabled"), 0);
        for (const char* sub : {"cur", "new", "tmp"})
            QDir().mkpath(qEnvironmentVariable("MAILDIR") + QLatin1Char('/') + QLatin1String(sub));
    }

    // A vellory started beside this test, on the offscreen platform.
    void StartVellory(QProcess& p, const QStringList& args, const QProcessEnvironment& more = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(Offscreen());
        env.insert(more);
        p.setProcessEnvironment(env);
        p.start(vtest::VelloryBinary(), args);
        // A fatal failure here leaves just this helper; the calling test goes on.
        ASSERT_TRUE(p.waitForStarted(10000));
    }

    // Runs the event loop (so this process answers as the running instance) until p ends.
    bool AwaitEnd(QProcess& p, int ms)
    {
        // QProcess::waitForFinished would block without serving the instance socket, so a process
        // waiting for this one's answer could hang.
        return QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, ms);
    }

    RBLChecker rbl;
};

} // namespace

// Root is needed to try the connection as another user as well. The two barriers are tested one at
// a time: first the 0700 folder, then, with the folders opened, the socket's own mode.
TEST_F(Instance, TheSocketAndItsFolderAreTheUsersAlone)
{
    VTEST_SKIP_UNLESS_ROOT();
    SingleInstance instance;
    ASSERT_EQ(instance.ClaimInstance(SingleInstance::Request::Show, true), SingleInstance::Claim::Listening)
        << instance.ErrorText().toStdString();
    const QString socket = instance.SocketPath();
    const QString dir = QFileInfo(socket).absolutePath();
    EXPECT_TRUE(socket.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/vellory/")));
    EXPECT_EQ(ModeOf(dir) & 0777, 0700u);
    EXPECT_TRUE(S_ISSOCK(ModeOf(socket)));
    EXPECT_EQ(ModeOf(socket) & 077, 0u);

    // The user can connect; another user cannot, neither through the folder nor, with every
    // folder on the way opened for passing through, through the socket's own mode.
    EXPECT_EQ(ConnectAs(false, socket).exitCode, 0);
    const vtest::ProcessResult closedFolder = ConnectAs(true, socket);
    EXPECT_NE(closedFolder.exitCode, 0);
    EXPECT_TRUE(closedFolder.err.contains("PermissionError")) << closedFolder.err.constData();
    // Adds the pass-through bit for group and others on each folder from the socket's up to and
    // including the test root, so 0700 becomes 0711. The next connection can then fail on the
    // socket's mode alone.
    for (QString p = dir; p.startsWith(vtest::TestRoot()); p = QFileInfo(p).absolutePath()) {
        ::chmod(QFile::encodeName(p).constData(), ModeOf(p) | 0011);
        if (p == vtest::TestRoot())
            break;
    }
    const vtest::ProcessResult closedSocket = ConnectAs(true, socket);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    EXPECT_NE(closedSocket.exitCode, 0);
    EXPECT_TRUE(closedSocket.err.contains("PermissionError")) << closedSocket.err.constData();
}

// Mode 0755 lets others in. The folder exists before the first claim, and the claim fails instead
// of listening in it.
TEST_F(Instance, AFolderOthersCanEnterIsRefused)
{
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/vellory");
    ASSERT_TRUE(QDir().mkpath(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    QString error;
    EXPECT_TRUE(PrivateRuntimeDirectory(&error).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("not a private folder"))) << error.toStdString();
    SingleInstance instance;
    EXPECT_EQ(instance.ClaimInstance(SingleInstance::Request::Show, true), SingleInstance::Claim::Failed);
}

// Binding without listening and then exiting leaves a socket file that refuses connections, as a
// crash would. Asking without listening must report NoneRunning despite the file, and the real
// claim must get rid of it, since a bind to an existing path fails.
TEST_F(Instance, ASocketNobodyListensOnIsTakenOver)
{
    QString error;
    const QString dir = PrivateRuntimeDirectory(&error);
    ASSERT_FALSE(dir.isEmpty()) << error.toStdString();
    // A process that died and left its socket behind.
    const vtest::ProcessResult left = vtest::RunProcess(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\n"),
         SingleInstance().SocketPath()});
    ASSERT_EQ(left.exitCode, 0) << left.err.constData();
    SingleInstance instance;
    EXPECT_EQ(instance.ClaimInstance(SingleInstance::Request::Show, false), SingleInstance::Claim::NoneRunning);
    EXPECT_EQ(instance.ClaimInstance(SingleInstance::Request::Show, true), SingleInstance::Claim::Listening)
        << instance.ErrorText().toStdString();
    EXPECT_EQ(ConnectAs(false, instance.SocketPath()).exitCode, 0);
}

// Case is ignored, but one extra word makes the line an ordinary start, which is what the next
// test's third command line relies on.
TEST_F(Instance, UninstallIsTheWholeCommandLineInAnyCase)
{
    EXPECT_TRUE(IsUninstallRequest(QStringLiteral("-uninstall")));
    EXPECT_TRUE(IsUninstallRequest(QStringLiteral("-UNINSTALL")));
    EXPECT_TRUE(IsUninstallRequest(QStringLiteral("-UnInstall")));
    EXPECT_FALSE(IsUninstallRequest(QStringLiteral("-uninstall x")));
    EXPECT_FALSE(IsUninstallRequest(QStringLiteral("x -uninstall")));
    EXPECT_FALSE(IsUninstallRequest(QStringLiteral("-mini")));
    EXPECT_FALSE(IsUninstallRequest(QString()));
}

TEST_F(Instance, ALaterStartShowsTheRunningWindowAndEnds)
{
    SingleInstance instance;
    ASSERT_EQ(instance.ClaimInstance(SingleInstance::Request::Show, true), SingleInstance::Claim::Listening);
    CVelloryDlg dlg(QString(), rbl);
    AnswerInstanceRequests(instance, dlg);
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("-mini")},
                                    QStringList{QStringLiteral("-uninstall"), QStringLiteral("x")}}) {
        dlg.show();
        dlg.showMinimized();
        QProcess later;
        StartVellory(later, args);
        ASSERT_TRUE(AwaitEnd(later, 15000)) << args.join(' ').toStdString();
        EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().constData();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_FALSE(dlg.isMinimized()) << args.join(' ').toStdString();
        // A request to uninstall would have ended the dialog with 1, so 0 shows that -uninstall
        // with a further word was taken as a plain start.
        EXPECT_EQ(dlg.result(), 0);
    }
}

TEST_F(Instance, UninstallClosesTheRunningInstanceWithinTwoSecondsEvenWithAMessageBoxOpen)
{
    for (const bool box : {false, true}) {
        SCOPED_TRACE(box ? "a message box open" : "no message box");
        SingleInstance instance;
        ASSERT_EQ(instance.ClaimInstance(SingleInstance::Request::Show, true), SingleInstance::Claim::Listening);
        CVelloryDlg dlg(QString(), rbl);
        AnswerInstanceRequests(instance, dlg);
        QProcess uninstall;
        QElapsedTimer clock;
        clock.start();
        bool boxReturned = false;
        if (box) {
            // The request comes while the box waits for the user, as a failed link's box does.
            QTimer::singleShot(0, &dlg, [&] {
                // The outer timer fires once RunModal's loop turns. The inner one is queued before
                // the box opens and so fires in the box's own loop, which puts the request in the
                // middle of the wait.
                QTimer::singleShot(0, &dlg, [&] { StartVellory(uninstall, {QStringLiteral("-UNINSTALL")}); });
                QMessageBox::warning(&dlg, QStringLiteral("Vellory"), QStringLiteral("Unable to open hyperlink"));
                boxReturned = true;
            });
        } else {
            StartVellory(uninstall, {QStringLiteral("-UNINSTALL")});
        }
        // If no request comes, this ends the dialog with 0 and the check for 1 fails, instead of
        // the test hanging.
        QTimer::singleShot(10000, &dlg, [&dlg] { dlg.done(0); });   // a request that never came
        EXPECT_EQ(dlg.RunModal(), 1);
        EXPECT_LT(clock.elapsed(), 2000);
        // Set after warning() returns, so with a box it proves that the box was closed and its
        // caller ran on before RunModal came back.
        EXPECT_EQ(boxReturned, box);
        EXPECT_FALSE(dlg.Watcher().IsWatching());
        // The uninstaller itself waits its two seconds, then ends.
        ASSERT_TRUE(uninstall.waitForFinished(10000));
        EXPECT_EQ(uninstall.exitCode(), 0);
        // The clock started before the uninstaller did, so its two-second wait puts the total at
        // 2000 ms or more, while the dialog had to be gone before that.
        EXPECT_GE(clock.elapsed(), 2000);
    }
}

TEST_F(Instance, RealProcessesLeaveOneInstanceThatUninstallEnds)
{
    QProcess first;
    StartVellory(first, {});
    SingleInstance probe;
    const QString socket = probe.SocketPath();
    // Also stops when the process dies, so a failed start is reported at once and not after ten
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket) || first.state() != QProcess::Running; },
                                10000));
    ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().constData();

    const vtest::ProcessResult second = vtest::RunVellory({}, 15000, Offscreen());
    EXPECT_EQ(second.exitCode, 0) << second.err.constData();
    EXPECT_EQ(first.state(), QProcess::Running);

    QElapsedTimer clock;
    clock.start();
    QProcess uninstall;
    StartVellory(uninstall, {QStringLiteral("-uninstall")});
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().constData();
    ASSERT_TRUE(uninstall.waitForFinished(10000));
    EXPECT_EQ(uninstall.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// Separate settings mean separate sockets, so the tray start finds no instance to hand over to and
// gets as far as the Maildir's lock, where it must stop with 2.
TEST_F(Instance, ATrayStartWhileAnotherProcessScreensTheMaildirEndsWithStatusTwo)
{
    // The other process runs on settings of its own that name the same Maildir.
    const QString otherConfig = vtest::TestRoot() + QStringLiteral("/other-config");
    ASSERT_TRUE(vtest::WriteFile(otherConfig + QStringLiteral("/vellory/vellory.ini"), "[RBL]\nEnabled=0\n"));
    QProcessEnvironment other;
    other.insert(QStringLiteral("XDG_CONFIG_HOME"), otherConfig);
    QProcess headless;
    StartVellory(headless, {QStringLiteral("--headless")}, other);
    const QString lockFile = MaildirLock(MaildirSetting()).LockFilePath();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(lockFile); }, 10000))
        << headless.readAllStandardError().constData();
    const vtest::ProcessResult tray = vtest::RunVellory({}, 15000, Offscreen());
    EXPECT_EQ(tray.exitCode, 2);
    EXPECT_TRUE(tray.err.contains("in use by")) << tray.err.constData();
    // It gave the instance socket up again: a later start is not handed to a dead instance.
    SingleInstance probe;
    EXPECT_EQ(probe.ClaimInstance(SingleInstance::Request::Show, false), SingleInstance::Claim::NoneRunning);
    headless.terminate();
    EXPECT_TRUE(headless.waitForFinished(10000));
}

// The wait does not depend on an answer: with nobody to close, the uninstaller still takes its two
// seconds, and it leaves no socket behind.
TEST_F(Instance, UninstallWithNothingRunningWaitsAndStartsNothing)
{
    QElapsedTimer clock;
    clock.start();
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("-uninstall")}, 15000, Offscreen());
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_GE(clock.elapsed(), 2000);
    SingleInstance probe;
    EXPECT_FALSE(QFileInfo::exists(probe.SocketPath()));
}

TEST_F(Instance, TwoStartsAtTheSameMomentLeaveExactlyOne)
{
    QProcess a, b;
    StartVellory(a, {});
    StartVellory(b, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; },
                                15000));
    // Gives the second process time to end as well, should both have given way to each other.
    QTest::qWait(500);
    QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
    QProcess& running = &ended == &a ? b : a;
    // The loser hands over like any later start, hence 0 and not 2.
    EXPECT_EQ(ended.exitCode(), 0) << ended.readAllStandardError().constData();
    EXPECT_EQ(running.state(), QProcess::Running);
    const vtest::ProcessResult stop = vtest::RunVellory({QStringLiteral("-uninstall")}, 15000, Offscreen());
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_TRUE(running.waitForFinished(5000));
}

// A headless instance holds the same socket as a tray one but has no window to show, so a tray
// start ends with 2 and names the settings file, where a running tray program would give 0.
TEST_F(Instance, ATrayStartWhileAHeadlessOneRunsOnTheSameSettingsSaysSoAndUninstallEndsIt)
{
    QProcess headless;
    StartVellory(headless, {QStringLiteral("--headless")});
    const QString socket = SingleInstance().SocketPath();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 10000))
        << headless.readAllStandardError().constData();
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("-mini")}}) {
        const vtest::ProcessResult tray = vtest::RunVellory(args, 15000, Offscreen());
        EXPECT_EQ(tray.exitCode, 2);
        EXPECT_TRUE(tray.err.contains("A headless instance runs on " + QFile::encodeName(SettingsPath())))
            << tray.err.constData();
        EXPECT_EQ(headless.state(), QProcess::Running);
    }
    // A second headless one is stopped by the Maildir's lock, with the lock's own message.
    const vtest::ProcessResult second = vtest::RunVellory({QStringLiteral("--headless")}, 15000, Offscreen());
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_TRUE(second.err.contains("in use by")) << second.err.constData();
    EXPECT_EQ(headless.state(), QProcess::Running);

    const vtest::ProcessResult uninstall = vtest::RunVellory({QStringLiteral("-uninstall")}, 15000, Offscreen());
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.err.constData();
    ASSERT_TRUE(headless.waitForFinished(10000));
    EXPECT_EQ(headless.exitCode(), 0) << headless.readAllStandardError().constData();
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// The socket path follows the settings in this process's environment. The first path is therefore
// read before XDG_CONFIG_HOME changes and the second after.
TEST_F(Instance, EachSettingsFileHasItsOwnInstance)
{
    QProcess first, second;
    StartVellory(first, {});
    const QString firstSocket = SingleInstance().SocketPath();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(firstSocket); }, 10000))
        << first.readAllStandardError().constData();
    // Other settings, naming another Maildir.
    const QString otherConfig = vtest::TestRoot() + QStringLiteral("/other-config");
    const QString otherMaildir = vtest::TestRoot() + QStringLiteral("/OtherMaildir");
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(otherMaildir + QLatin1Char('/') + QLatin1String(sub));
    // A Maildir of its own keeps the second program clear of the lock, which would otherwise end
    // it with 2.
    ASSERT_TRUE(vtest::WriteFile(otherConfig + QStringLiteral("/vellory/vellory.ini"),
                                 "[RBL]\nEnabled=0\n[Store]\nMaildir=" + QFile::encodeName(otherMaildir) + "\n"));
    QProcessEnvironment other;
    other.insert(QStringLiteral("XDG_CONFIG_HOME"), otherConfig);
    StartVellory(second, {}, other);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(otherConfig));
    const QString secondSocket = SingleInstance().SocketPath();
    EXPECT_NE(secondSocket, firstSocket);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(secondSocket) || second.state() != QProcess::Running; },
                                10000));
    EXPECT_EQ(second.state(), QProcess::Running) << second.readAllStandardError().constData();
    EXPECT_EQ(first.state(), QProcess::Running);
    for (QProcess* p : {&first, &second}) {
        p->terminate();
        EXPECT_TRUE(p->waitForFinished(10000));
        EXPECT_EQ(p->exitCode(), 0);
    }
}

// An unhandled signal would kill the process and count as a crash exit, so NormalExit with 0 shows
// that the program caught it and shut down. The freed lock and the missing socket show that its
// cleanup ran.
TEST_F(Instance, SigtermAndSigintEndTheTrayProgramCleanly)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        QProcess tray;
        StartVellory(tray, {});
        const QString socket = SingleInstance().SocketPath();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket) || tray.state() != QProcess::Running; },
                                    10000));
        // Up to the lock, taken after the socket.
        MaildirLock lock(MaildirSetting());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(lock.LockFilePath()); }, 10000));
        ::kill(pid_t(tray.processId()), signal);
        ASSERT_TRUE(tray.waitForFinished(10000)) << signal;
        EXPECT_EQ(tray.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(tray.exitCode(), 0) << signal << tray.readAllStandardError().constData();
        EXPECT_TRUE(lock.TryLock()) << signal;        // the Maildir's lock released
        EXPECT_FALSE(QFileInfo::exists(socket)) << signal;
    }
}
