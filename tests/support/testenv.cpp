/*
 * Gives the test process, and then each test case, a temporary folder with the environment and
 * working directory pointed into it, and adds file, user and port helpers. IsolateEnvironment()
 * must run first, because the case folders are made below the folder it creates. A listener then
 * swaps folder and environment around each case. g_root follows the folder in use while
 * g_processRoot stays put; all of this state belongs to the whole process, so cases cannot run in
 * parallel threads.
 */
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <pwd.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {
namespace {
QString g_processRoot;
QString g_root;

// With create false the path is just named: a test that needs the MAILDIR folder has to make it.
void setPath(const char* name, const QString& path, bool create)
{
    if (create)
        QDir().mkpath(path);
    qputenv(name, QFile::encodeName(path));
}

// A fresh folder "<parent>/<prefix>XXXXXX" that an unprivileged user can reach (permission
// tests run their subject as one).
QString MakeRoot(const QByteArray& parent, const char* prefix)
{
    // mkdtemp() writes the final name over the X's in place and makes the folder with mode 0700,
    // which is why the chmod follows.
    QByteArray tmpl = parent + '/' + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data()))
        std::abort();
    ::chmod(tmpl.constData(), 0755);
    return QFile::decodeName(tmpl);
}

void PointEnvironmentAt(const QString& root)
{
    g_root = root;
    setPath("HOME", root + "/home", true);
    setPath("XDG_CONFIG_HOME", root + "/config", true);
    setPath("XDG_DATA_HOME", root + "/data", true);
    setPath("XDG_CACHE_HOME", root + "/cache", true);
    // XDG asks for a runtime folder that its owner alone can enter, hence the 0700.
    setPath("XDG_RUNTIME_DIR", root + "/runtime", true);
    ::chmod(QFile::encodeName(root + "/runtime").constData(), 0700);
    setPath("MAILDIR", root + "/Maildir", false);
    QDir().mkpath(root + "/work");
    if (::chdir(QFile::encodeName(root + "/work").constData()) != 0)
        std::abort();
}

void RemoveFolder(const QString& root)
{
    // Any non-empty value keeps the folders for a look after the run.
    if (qEnvironmentVariableIsEmpty("VELLORY_KEEP_TEST_DIR"))
        QDir(root).removeRecursively();
}

// The whole environment as "NAME=value" entries, and a way back to it.
std::vector<std::string> EnvironmentNow()
{
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e)
        entries.emplace_back(*e);
    return entries;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void RestoreEnvironment(const std::vector<std::string>& entries)
{
    // Loops over a copy, because unsetenv() changes environ itself. Clearing first also drops
    // variables that a case added.
    for (const std::string& entry : EnvironmentNow())
        ::unsetenv(NameOf(entry).c_str());
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A and "b=c".
    for (const std::string& entry : entries)
        ::setenv(NameOf(entry).c_str(), entry.substr(entry.find('=') + 1).c_str(), 1);
}

class CaseIsolation : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        // Taken before the environment is repointed, so that the restore brings back the process's
        // own folders.
        m_environment = EnvironmentNow();
        PointEnvironmentAt(MakeRoot(QFile::encodeName(g_processRoot), "case-"));
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        // Kept aside because g_root is reset before the removal. RemoveFolder() runs after the
        // restore, so a case that sets the keep variable for itself does not affect it.
        const QString caseRoot = g_root;
        RestoreEnvironment(m_environment);
        g_root = g_processRoot;
        if (::chdir(QFile::encodeName(g_processRoot + "/work").constData()) != 0)
            std::abort();
        RemoveFolder(caseRoot);
    }

    std::vector<std::string> m_environment;
};
} // namespace

QString TestRoot() { return g_root; }

void IsolateEnvironment()
{
    QByteArray base = qgetenv("TMPDIR");
    if (base.isEmpty())
        base = "/tmp";
    g_processRoot = MakeRoot(base, "vellory-test-");
    PointEnvironmentAt(g_processRoot);
    // Tests that need a display or a session bus start their own and name it.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                             "DBUS_SESSION_BUS_ADDRESS"})
        qunsetenv(name);
}

// The framework owns the listener after Append() and deletes it.
void IsolateEachTestCase() { ::testing::UnitTest::GetInstance()->listeners().Append(new CaseIsolation); }

void RemoveTestRoot()
{
    // Leaves the folder before deleting it. An empty path means that no folder was made.
    if (!g_processRoot.isEmpty() && ::chdir("/") == 0)
        RemoveFolder(g_processRoot);
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

// An unreadable file and an empty one both give empty bytes.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString UnprivilegedUser() { return QStringLiteral("nobody"); }

QString WhyNotRoot()
{
    if (::geteuid() == 0)
        return {};
    return QStringLiteral("needs root: runs its subject as the user %1").arg(UnprivilegedUser());
}

bool GiveToUnprivilegedUser(const QString& path)
{
    const passwd* pw = ::getpwnam("nobody");
    if (!pw)
        return false;
    QString p = QFileInfo(path).absoluteFilePath();
    bool ok = true;
    // The path itself and every folder between it and the test root.
    while (p.startsWith(g_root) && p.size() >= g_root.size()) {
        // chown() stands before "&& ok", so the folders above are still handed over after one
        // failure. For root /t/r and path /t/r/a/b the order is b, a, r.
        ok = ::chown(QFile::encodeName(p).constData(), pw->pw_uid, pw->pw_gid) == 0 && ok;
        if (p == g_root)
            break;
        p = QFileInfo(p).absolutePath();
    }
    return ok;
}

int FreeLoopbackPort(int socketType)
{
    const int fd = ::socket(AF_INET, socketType, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // Port 0 in the address lets the kernel pick, and getsockname() tells what it took. A failure
    // returns 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

} // namespace vtest
