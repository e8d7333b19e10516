#include "browserlaunch.h"
#include "desktopexec.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kLinkTypes[] = {"x-scheme-handler/https", "text/html"};

// One group of a key file (the format of desktop entries and mimeapps.list): key to raw value.
QHash<QString, QString> ReadKeyFileGroup(const QString& path, const QString& group)
{
    QHash<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    QTextStream in(&file);
    bool inGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            inGroup = line.mid(1, line.size() - 2) == group;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!inGroup || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (!values.contains(key))
            values.insert(key, line.mid(eq + 1).trimmed());
    }
    return values;
}

QString EnvOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QStringList DirList(const char* name, const QString& fallback)
{
    return EnvOr(name, fallback).split(u':', Qt::SkipEmptyParts);
}

QStringList ApplicationDirs()
{
    QStringList dirs;
    dirs << EnvOr("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share")) + QStringLiteral("/applications");
    for (const QString& dir : DirList("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")))
        dirs << dir + QStringLiteral("/applications");
    return dirs;
}

QStringList MimeappsFiles()
{
    QStringList prefixes;
    for (const QString& desktop : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts))
        prefixes << desktop.toLower() + QStringLiteral("-");
    prefixes << QString();

    QStringList dirs;
    dirs << EnvOr("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
    dirs << DirList("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    dirs << ApplicationDirs();

    QStringList files;
    for (const QString& dir : dirs)
        for (const QString& prefix : prefixes)
            files << dir + u'/' + prefix + QStringLiteral("mimeapps.list");
    return files;
}

// The Exec value of an installed, usable desktop entry; empty otherwise. The first
// applications folder holding the entry decides, as for every desktop file lookup.
QString ExecOfDesktopId(const QString& id)
{
    if (id.isEmpty() || id.contains(u'/'))
        return {};
    for (const QString& dir : ApplicationDirs()) {
        const QString path = dir + u'/' + id;
        if (!QFile::exists(path))
            continue;
        const QHash<QString, QString> entry = ReadKeyFileGroup(path, QStringLiteral("Desktop Entry"));
        if (entry.value(QStringLiteral("Hidden")) == QStringLiteral("true"))
            return {};
        return UnescapeDesktopValue(entry.value(QStringLiteral("Exec")));
    }
    return {};
}

} // namespace

QString FindBrowserExec()
{
    const QStringList files = MimeappsFiles();
    for (const char* type : kLinkTypes) {
        for (const QString& file : files) {
            const QHash<QString, QString> defaults = ReadKeyFileGroup(file, QStringLiteral("Default Applications"));
            for (const QString& id : defaults.value(QString::fromLatin1(type)).split(u';', Qt::SkipEmptyParts)) {
                const QString exec = ExecOfDesktopId(id.trimmed());
                if (!exec.isEmpty())
                    return exec;
            }
        }
    }
    return {};
}

int StartDetached(const QStringList& argv)
{
    if (argv.isEmpty() || argv.first().isEmpty())
        return ENOENT;
    std::vector<QByteArray> bytes;
    bytes.reserve(argv.size());
    for (const QString& arg : argv)
        bytes.push_back(arg.toLocal8Bit());
    std::vector<char*> args;
    for (QByteArray& arg : bytes)
        args.push_back(arg.data());
    args.push_back(nullptr);

    // The browser starts with no signal blocked, whatever this thread blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return rc;
    // The browser may outlive this call by hours; a waiting thread reaps it whenever it ends,
    // so it never lingers as a zombie.
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

OpenUrlResult OpenUrlInBrowser(const QString& url)
{
    const QString exec = FindBrowserExec();
    if (exec.isEmpty())
        return {OpenUrlResult::NoAssociation, 0};
    const int error = StartDetached(OpenCommandFor(exec, url));
    if (error != 0)
        return {OpenUrlResult::StartFailed, error};
    return {OpenUrlResult::Opened, 0};
}

QString OpenErrorText(const OpenUrlResult& result)
{
    QString why;
    if (result.kind == OpenUrlResult::NoAssociation) {
        why = QStringLiteral("No web browser is set.\nSet one with \"xdg-settings set default-web-browser NAME.desktop\",\n"
                             "or name it for x-scheme-handler/https in ~/.config/mimeapps.list.");
    } else {
        switch (result.error) {
        case ENOENT: why = QStringLiteral("The specified file was not found."); break;
        case EACCES: why = QStringLiteral("The operating system denied\naccess to the specified file."); break;
        case ENOMEM: why = QStringLiteral("There was not enough memory to complete the operation."); break;
        case ENOEXEC: why = QStringLiteral("The program file is invalid\n(not an ELF program or an error in its image)."); break;
        default: why = QStringLiteral("Unknown Error (%1) occurred.").arg(result.error); break;
        }
    }
    return QStringLiteral("Unable to open hyperlink:\n\n") + why;
}
