#include "autostart.h"

#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Inside double quotes of an Exec value these four are taken literally only after a backslash.
QString QuoteExecArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// The escapes of a string value, which readers undo before they look at the quoting.
QString EscapeDesktopString(const QString& value)
{
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': escaped += QLatin1String("\\\\"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

} // namespace

QString AutostartEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/vellory.desktop");
}

QString AutostartExec(const QString& program)
{
    // A literal "%" would read as a field code.
    QString quoted = QuoteExecArgument(program);
    quoted.replace(u'%', QLatin1String("%%"));
    return EscapeDesktopString(quoted) + QStringLiteral(" -mini");
}

QByteArray AutostartEntry(const QString& program)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Vellory\n"
                          "Comment=Screens incoming mail and announces the good messages\n"
                          "Exec=%1\n"
                          "Terminal=false\n")
        .arg(AutostartExec(program))
        .toUtf8();
}

void SetAutostartEntry(bool autoRun, const QString& program, const QString& entryPath)
{
    if (!autoRun) {
        QFile::remove(entryPath);
        return;
    }
    QDir().mkpath(QFileInfo(entryPath).absolutePath());
    QSaveFile file(entryPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(AutostartEntry(program));
    file.commit();
}

void UpdateRunEntry()
{
    SetAutostartEntry(ReadSettingInt(Settings::kGeneral, Settings::kAutoRun, 0) != 0,
                      QCoreApplication::applicationFilePath(), AutostartEntryPath());
}
