#include "settings.h"
#include "settingskeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

namespace {

// One line of the file as it stands, with what a reader sees in it.
struct IniLine {
    QByteArray raw;      // without its line feed; a trailing CR stays
    QString section;     // set on a section header
    QString key;         // set on a key line
    QString value;       // trimmed value of a key line
    bool isSection = false;
    bool isKey = false;
};

struct IniFile {
    QList<IniLine> lines;
    bool endsWithNewline = true;
    QByteArray lineEnd = "\n";
};

IniLine ParseLine(const QByteArray& raw)
{
    IniLine line;
    line.raw = raw;
    const QString text = QString::fromUtf8(raw).trimmed();
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close > 0) {
            line.isSection = true;
            line.section = text.mid(1, close - 1).trimmed();
        }
        return line;
    }
    if (text.startsWith(QLatin1Char(';')) || text.startsWith(QLatin1Char('#')))
        return line;
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq > 0) {
        line.isKey = true;
        line.key = text.left(eq).trimmed();
        line.value = text.mid(eq + 1).trimmed();
    }
    return line;
}

// nullopt when the file exists but cannot be read: a writer must then leave it alone.
std::optional<IniFile> LoadIni(const QString& path)
{
    IniFile ini;
    QFile f(path);
    if (!f.exists())
        return ini;
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    if (bytes.isEmpty())
        return ini;
    ini.endsWithNewline = bytes.endsWith('\n');
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype nl = bytes.indexOf('\n', start);
        if (nl < 0)
            nl = bytes.size();
        ini.lines.append(ParseLine(bytes.mid(start, nl - start)));
        start = nl + 1;
    }
    if (!ini.lines.isEmpty() && ini.lines.first().raw.endsWith('\r'))
        ini.lineEnd = "\r\n";
    return ini;
}

// What the snapshots alive on this thread hold: the file as the first read inside them found
// it, for the path it was read from.
struct SnapshotState {
    int depth = 0;
    QString path;
    std::optional<std::optional<IniFile>> ini; // unset until the first read
};
thread_local SnapshotState t_snapshot;

std::optional<IniFile> LoadSettings(const QString& path)
{
    if (t_snapshot.depth == 0)
        return LoadIni(path);
    if (!t_snapshot.ini || t_snapshot.path != path) {
        t_snapshot.ini = LoadIni(path);
        t_snapshot.path = path;
    }
    return *t_snapshot.ini;
}

bool SameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// The zone list grows past the cut with a few hundred zones; cutting it would drop zones from
// the check and, at the next Apply of the RBL page, from the file.
bool ReadWhole(const QString& section, const QString& key)
{
    return SameName(section, QString::fromLatin1(Settings::kRBL)) && SameName(key, QString::fromLatin1(Settings::kServerList));
}

// Index of the first key line of `key` in the first section named `section`, or -1.
// `sectionAt` gets the section header's index (-1 when there is no such section).
qsizetype FindKey(const IniFile& ini, const QString& section, const QString& key, qsizetype* sectionAt = nullptr)
{
    qsizetype header = -1;
    for (qsizetype i = 0; i < ini.lines.size(); ++i) {
        const IniLine& l = ini.lines[i];
        if (l.isSection) {
            if (header >= 0)
                break; // the first matching section has ended
            if (SameName(l.section, section))
                header = i;
        } else if (header >= 0 && l.isKey && SameName(l.key, key)) {
            if (sectionAt)
                *sectionAt = header;
            return i;
        }
    }
    if (sectionAt)
        *sectionAt = header;
    return -1;
}

std::optional<QString> ReadValue(const QString& section, const QString& key)
{
    const std::optional<IniFile> ini = LoadSettings(SettingsPath());
    if (!ini)
        return std::nullopt;
    const qsizetype at = FindKey(*ini, section, key);
    if (at < 0)
        return std::nullopt;
    QString value = ini->lines[at].value;
    if (value.size() > kSettingTextLimit && !ReadWhole(section, key)) {
        qsizetype cut = kSettingTextLimit;
        if (value.at(cut - 1).isHighSurrogate())
            --cut; // never leave half a character behind
        value.truncate(cut);
    }
    return value;
}

QByteArray KeyLine(const IniLine& old, const QString& key, const QString& value, const QByteArray& lineEnd)
{
    QByteArray name = key.toUtf8();
    if (old.isKey) {
        // Keep the name as the user spelled it.
        const qsizetype eq = old.raw.indexOf('=');
        name = old.raw.left(eq).trimmed();
    }
    QByteArray line = name + '=' + value.toUtf8();
    if (old.raw.endsWith('\r') || (!old.isKey && lineEnd == "\r\n"))
        line += '\r';
    return line;
}

} // namespace

struct HeldSettingsFile {
    QString path;
    std::optional<IniFile> ini;
};

SettingsSnapshot::SettingsSnapshot() { ++t_snapshot.depth; }

SettingsSnapshot::SettingsSnapshot(const HeldSettings& held)
{
    if (t_snapshot.depth++ == 0 && held.m_file) {
        t_snapshot.ini = held.m_file->ini;
        t_snapshot.path = held.m_file->path;
    }
}

HeldSettings SettingsSnapshot::Hand()
{
    const QString path = SettingsPath();
    HeldSettings held;
    held.m_file = std::make_shared<const HeldSettingsFile>(HeldSettingsFile{path, LoadSettings(path)});
    return held;
}

SettingsSnapshot::~SettingsSnapshot()
{
    if (--t_snapshot.depth == 0)
        t_snapshot.ini.reset();
}

namespace {
// Set once at the start, before any thread that reads the settings exists.
QString g_settingsFile;
} // namespace

void UseSettingsFile(const QString& path) { g_settingsFile = QFileInfo(path).absoluteFilePath(); }

QString SettingsPath()
{
    if (!g_settingsFile.isEmpty())
        return g_settingsFile;
    // A scan asks for the path for every setting of every message, from several threads: it is
    // made again only when a variable it is made from changed since this thread last made it.
    // They are read without Qt's lock on the environment, which those threads would queue for;
    // the process sets variables only at its start, before they run.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    thread_local struct {
        bool made = false;
        QByteArray config, home;
        QString path;
    } last;
    const QByteArrayView configNow(config ? config : "");
    const QByteArrayView homeNow(home ? home : "");
    if (last.made && last.config == configNow && last.home == homeNow)
        return last.path;
    last.made = true;
    last.config = configNow.toByteArray();
    last.home = homeNow.toByteArray();
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // What QDir::isAbsolutePath says (a resource path counts as absolute), without the file
    // information it builds: a scan asks for the path for every setting of every message.
    if (!base.startsWith(QLatin1Char('/')) && !base.startsWith(QLatin1Char(':')))
        base = QDir::homePath() + QStringLiteral("/.config");
    last.path = base + QStringLiteral("/vellory/vellory.ini");
    return last.path;
}

QString ReadSettingText(const QString& section, const QString& key, const QString& defaultText)
{
    return ReadValue(section, key).value_or(defaultText);
}

int ReadSettingInt(const QString& section, const QString& key, int defaultValue)
{
    const std::optional<QString> value = ReadValue(section, key);
    if (!value)
        return defaultValue;
    // Like atoi: leading sign and digits count, anything after them is ignored, and a stored
    // value without digits ("off", "") is the number 0, not the default: a hand-written
    // "Enabled=off" must turn a flag off.
    qsizetype i = 0;
    bool negative = false;
    if (i < value->size() && (value->at(i) == QLatin1Char('-') || value->at(i) == QLatin1Char('+')))
        negative = value->at(i++) == QLatin1Char('-');
    const qsizetype digitsStart = i;
    qint64 n = 0;
    while (i < value->size() && value->at(i) >= QLatin1Char('0') && value->at(i) <= QLatin1Char('9')) {
        n = qMin<qint64>(n * 10 + (value->at(i).unicode() - '0'), qint64(INT_MAX) + 1);
        ++i;
    }
    if (i == digitsStart)
        return 0;
    if (negative)
        n = -n;
    return int(std::clamp<qint64>(n, INT_MIN, INT_MAX));
}

bool WriteSettingText(const QString& section, const QString& key, const QString& text)
{
    const QString path = SettingsPath();
    t_snapshot.ini.reset(); // what this writes must be what the next read sees
    std::optional<IniFile> ini = LoadIni(path);
    if (!ini)
        return false;

    // A line break cannot live inside an INI value: it would end the line and turn the rest
    // into keys of its own. Callers escape the breaks they mean to keep.
    QString value = text;
    value.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));

    qsizetype header = -1;
    const qsizetype at = FindKey(*ini, section, key, &header);
    if (at >= 0) {
        ini->lines[at].raw = KeyLine(ini->lines[at], key, value, ini->lineEnd);
    } else if (header >= 0) {
        // After the section's last non-blank line, so a blank line before the next section stays.
        qsizetype insertAt = header + 1;
        for (qsizetype i = header + 1; i < ini->lines.size() && !ini->lines[i].isSection; ++i) {
            if (!ini->lines[i].raw.trimmed().isEmpty())
                insertAt = i + 1;
        }
        IniLine l;
        l.raw = KeyLine(IniLine{}, key, value, ini->lineEnd);
        ini->lines.insert(insertAt, l);
        if (insertAt == ini->lines.size() - 1)
            ini->endsWithNewline = true;
    } else {
        const QByteArray cr = ini->lineEnd == "\r\n" ? "\r" : "";
        IniLine h;
        h.raw = '[' + section.toUtf8() + ']' + cr;
        IniLine l;
        l.raw = KeyLine(IniLine{}, key, value, ini->lineEnd);
        ini->lines.append(h);
        ini->lines.append(l);
        ini->endsWithNewline = true;
    }

    QByteArray out;
    for (qsizetype i = 0; i < ini->lines.size(); ++i) {
        out += ini->lines[i].raw;
        if (i + 1 < ini->lines.size() || ini->endsWithNewline)
            out += '\n';
    }

    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(out) != out.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool WriteSettingFlag(const QString& section, const QString& key, int value)
{
    return WriteSettingText(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

QStringList SplitSettingList(const QString& text)
{
    return text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

QString JoinSettingList(const QStringList& entries)
{
    QString out;
    for (const QString& e : entries)
        out += e + QLatin1Char(';');
    return out;
}

QString EscapeLineBreaks(const QString& text)
{
    QString out = text;
    return out.replace(QStringLiteral("\r\n"), QStringLiteral("\\r\\n"));
}

QString UnescapeLineBreaks(const QString& text)
{
    QString out = text;
    return out.replace(QStringLiteral("\\r\\n"), QStringLiteral("\r\n"));
}

QString MaildirSetting()
{
    QString fallback = qEnvironmentVariable("MAILDIR");
    if (fallback.isEmpty())
        fallback = QDir::homePath() + QStringLiteral("/Maildir");
    QString path = ReadSettingText(QString::fromLatin1(Settings::kStore), QString::fromLatin1(Settings::kMaildir), fallback);
    if (path == QStringLiteral("~") || path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    return path.isEmpty() ? fallback : path;
}
