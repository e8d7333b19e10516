#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtest {
namespace {
QString g_root;

void setPath(const char* name, const QString& path, bool create)
{
    if (create)
        QDir().mkpath(path);
    qputenv(name, QFile::encodeName(path));
}
} // namespace

QString TestRoot() { return g_root; }

void IsolateEnvironment()
{
    QByteArray base = qgetenv("TMPDIR");
    if (base.isEmpty())
        base = "/tmp";
    QByteArray tmpl = base + "/vellory-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        std::abort();
    g_root = QFile::decodeName(tmpl);
    // Tests that run a subject as an unprivileged user must be able to reach the root.
    ::chmod(tmpl.constData(), 0755);

    setPath("HOME", g_root + "/home", true);
    setPath("XDG_CONFIG_HOME", g_root + "/config", true);
    setPath("XDG_DATA_HOME", g_root + "/data", true);
    setPath("XDG_CACHE_HOME", g_root + "/cache", true);
    setPath("XDG_RUNTIME_DIR", g_root + "/runtime", true);
    ::chmod(QFile::encodeName(g_root + "/runtime").constData(), 0700);
    setPath("MAILDIR", g_root + "/Maildir", false);
    QDir().mkpath(g_root + "/work");
    if (::chdir(QFile::encodeName(g_root + "/work").constData()) != 0)
        std::abort();
}

void RemoveTestRoot()
{
    if (!g_root.isEmpty() && qEnvironmentVariableIsEmpty("VELLORY_KEEP_TEST_DIR")) {
        if (::chdir("/") == 0)
            QDir(g_root).removeRecursively();
    }
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString UnprivilegedUser() { return QStringLiteral("nobody"); }

bool GiveToUnprivilegedUser(const QString& path)
{
    const passwd* pw = ::getpwnam("nobody");
    if (!pw)
        return false;
    QString p = QFileInfo(path).absoluteFilePath();
    bool ok = true;
    // The path itself and every folder between it and the test root.
    while (p.startsWith(g_root) && p.size() >= g_root.size()) {
        ok = ::chown(QFile::encodeName(p).constData(), pw->pw_uid, pw->pw_gid) == 0 && ok;
        if (p == g_root)
            break;
        p = QFileInfo(p).absolutePath();
    }
    return ok;
}

} // namespace vtest
