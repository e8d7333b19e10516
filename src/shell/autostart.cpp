/*
 * Keeps the login autostart entry in step with the AutoRun setting. UpdateRunEntry gathers the
 * setting, the executable's path and the two locations, and SetAutostartEntry then removes the
 * entry or writes the bytes that AutostartEntry builds. Failures are not reported to the caller.
 */
#include "autostart.h"

#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <glib.h>

#include <memory>
#include <sys/stat.h>

namespace {

// Inside double quotes of an Exec value these four are taken literally only after a backslash;
// a literal "%" would read as a field code.
QString QuoteExecArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    // Doubling comes last and touches no escape added above: /opt/a$b/50% becomes
    // "/opt/a\$b/50%%", quotes included.
    return quoted.replace(u'%', QLatin1String("%%"));
}

void MakePrivateFolder(const QString& folder)
{
    if (QFileInfo::exists(folder))
        return;
    // Parents get the default mode; only the last folder is created with 0700, in one step, so it
    // is never open to others in between. A failure shows only in the caller's isDir test.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
}

} // namespace

QString AutostartEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/vellory.desktop");
}

QString LaunchFolder()
{
    // An unset variable reads as empty, which is not an absolute path, so it takes the fallback
    // too.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // The XDG rules ignore a relative value.
    const QString base = QDir::isAbsolutePath(state) ? state : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/vellory");
}

QByteArray AutostartEntry(const QString& program, const QString& folder)
{
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> entry(g_key_file_new(), g_key_file_free);
    const auto set = [&](const char* key, const QString& value) {
        // GLib escapes backslashes once more for the key file, so "\$" is stored as "\\$";
        // QuoteExecArgument must do the Exec level only.
        g_key_file_set_string(entry.get(), G_KEY_FILE_DESKTOP_GROUP, key, value.toUtf8().constData());
    };
    set(G_KEY_FILE_DESKTOP_KEY_TYPE, QStringLiteral(G_KEY_FILE_DESKTOP_TYPE_APPLICATION));
    set(G_KEY_FILE_DESKTOP_KEY_NAME, QStringLiteral("Vellory"));
    set(G_KEY_FILE_DESKTOP_KEY_COMMENT, QStringLiteral("Screens incoming mail and announces the good messages"));
    set(G_KEY_FILE_DESKTOP_KEY_EXEC, QuoteExecArgument(program) + QStringLiteral(" -mini"));
    set(G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, program);
    if (!folder.isEmpty())
        set(G_KEY_FILE_DESKTOP_KEY_PATH, folder);
    g_key_file_set_boolean(entry.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(entry.get(), &length, nullptr);
    // Copies the buffer, so it can be freed before returning.
    const QByteArray bytes(data, qsizetype(length));
    g_free(data);
    return bytes;
}

void SetAutostartEntry(bool autoRun, const QString& program, const QString& entryPath, const QString& folder)
{
    if (!autoRun) {
        QFile::remove(entryPath);
        return;
    }
    MakePrivateFolder(folder);
    QDir().mkpath(QFileInfo(entryPath).absolutePath());
    // Data goes to a temporary file that commit() renames into place, so an early return or failed
    // write leaves the previous entry intact.
    QSaveFile file(entryPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // A Path that does not exist would keep the program from starting at all.
    file.write(AutostartEntry(program, QFileInfo(folder).isDir() ? folder : QString()));
    file.commit();
}

void UpdateRunEntry()
{
    // A missing key reads as 0 and removes the entry. When set, the entry is rewritten each time,
    // so it follows an executable that has moved.
    SetAutostartEntry(ReadSettingInt(Settings::kGeneral, Settings::kAutoRun, 0) != 0,
                      QCoreApplication::applicationFilePath(), AutostartEntryPath(), LaunchFolder());
}
