// The desktop's libraries come with the tray program's module and the IMAP store's with its
// own: the Maildir's headless mode maps none of them, and the tray program loads both.

#include "e2esupport.h"

#include "support/process.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

using namespace e2e;

// The libraries only the tray program (Qt's widgets and GUI, X11 through xcb) and the IMAP
// store (libetpan, QtKeychain) use, and the modules that bring them. (Offscreen, the tray maps
// xcb through its module alone.)
const char* const kTrayLibraries[] = {"libvellorytray.so", "libQt6Widgets.so", "libQt6Gui.so", "libxcb.so",
                                      "libvelloryimap.so", "libetpan.so", "libqt6keychain.so"};

QByteArray Maps(qint64 pid)
{
    return vtest::ReadFile(QStringLiteral("/proc/%1/maps").arg(pid));
}

TEST(Modules, TheMaildirsHeadlessModeMapsNoneOfTheModulesLibraries)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized executable maps the modules' libraries from the start (CMakeLists.txt)";
#endif
    WriteSettings(nullptr, QStringLiteral("[RBL]\nEnabled=0\n"));
    MakeMaildir(Inbox());
    Headless headless;
    ASSERT_TRUE(headless.Start());
    ASSERT_TRUE(headless.WaitUntilWatching(1));
    const QByteArray maps = Maps(headless.Pid());
    ASSERT_TRUE(maps.contains("libQt6Core.so")) << maps.constData();
    for (const char* library : kTrayLibraries)
        EXPECT_FALSE(maps.contains(library)) << library;
    EXPECT_EQ(headless.Stop(), 0);
}

TEST(Modules, TheTrayProgramLoadsBothModulesAndTheirLibraries)
{
    WriteSettings(nullptr, QStringLiteral("[RBL]\nEnabled=0\n"));
    MakeMaildir(Inbox());
    QProcess tray;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    tray.setProcessEnvironment(env);
    tray.start(vtest::VelloryBinary(), {QStringLiteral("-mini")});
    ASSERT_TRUE(tray.waitForStarted(10000));
    const auto mapsAll = [&] {
        const QByteArray maps = Maps(tray.processId());
        return std::all_of(std::begin(kTrayLibraries), std::end(kTrayLibraries),
                           [&](const char* library) { return maps.contains(library); });
    };
    QElapsedTimer clock;
    clock.start();
    while (!mapsAll() && tray.state() == QProcess::Running && clock.elapsed() < 10000)
        QThread::msleep(50);
    EXPECT_TRUE(mapsAll()) << tray.readAllStandardError().constData();
    ASSERT_EQ(tray.state(), QProcess::Running) << tray.readAllStandardError().constData();
    tray.terminate();
    EXPECT_TRUE(tray.waitForFinished(10000));
}

} // namespace
