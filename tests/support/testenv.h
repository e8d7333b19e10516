#pragma once

#include <QString>

namespace vtest {

// The temporary folder the running test case has to itself. HOME, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CACHE_HOME, MAILDIR and the working directory all point
// inside it. Outside a test case (a suite's set-up, say) it is the test process's own folder.
QString TestRoot();

// Called once by the test main before anything else: makes the process's folder, points the
// environment at it, and leaves out what would reach the user's desktop session (DISPLAY,
// WAYLAND_DISPLAY, the session bus), so a test binary behaves the same from CTest, from a
// shell in any directory and from a desktop terminal.
void IsolateEnvironment();
// Called by the test main after the test framework is set up: from then on every test case
// starts in a fresh folder of its own below the process's, with the environment as the
// process had it, and everything a case changed in its environment is undone when it ends.
// So cases do not see each other in any order (shuffled, repeated) in one process.
void IsolateEachTestCase();
void RemoveTestRoot();

// Writes a file (creating its folders); returns false on failure.
bool WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

// The unprivileged account that permission tests run their subject as, and a helper that
// hands it a path (and every folder above it inside the test root) so it can get there.
QString UnprivilegedUser();
bool GiveToUnprivilegedUser(const QString& path);

// Why a test that needs root cannot run here (running a subject as another user, handing
// files to another user), or empty when it can. For VTEST_SKIP_UNLESS_ROOT.
QString WhyNotRoot();

// A loopback port that was free a moment ago (bound and let go): of UDP with SOCK_DGRAM, of TCP
// with SOCK_STREAM. Nothing listens there until a test's server takes it.
int FreeLoopbackPort(int socketType);

} // namespace vtest

// At the start of a test that needs root: skips it, saying why, when the process is not root.
#define VTEST_SKIP_UNLESS_ROOT()                                                                   \
    do {                                                                                           \
        if (const QString why = ::vtest::WhyNotRoot(); !why.isEmpty())                             \
            GTEST_SKIP() << why.toStdString();                                                     \
    } while (false)
