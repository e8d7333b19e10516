#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// The settings file: an INI file under $XDG_CONFIG_HOME/vellory. Nothing is cached outside a
// SettingsSnapshot: every call opens and reads (or rewrites) the file afresh, so a change
// applies to the next reader.
//
// Reading: section and key names match without regard to letter case; values are trimmed of
// surrounding blanks; at most 4095 characters of a value are seen, except of [RBL] "ServerList",
// which is read whole. Lines that cannot be parsed, and keys before the first section, are
// ignored.
// Writing: only the key's own line changes (or one is added); comments, blank lines, other
// sections and unknown keys stay as they were. The file is replaced atomically, so a crash
// or a full disk never leaves a half-written file; a write that fails leaves the old file.

inline constexpr int kSettingTextLimit = 4095;

struct HeldSettingsFile;
// The file as a snapshot holds it, handed from one thread to another (SettingsSnapshot::Hand).
class HeldSettings {
private:
    friend class SettingsSnapshot;
    std::shared_ptr<const HeldSettingsFile> m_file;
};

// While one lives, the reads on its thread see the file as the first of them found it, so a
// run of reads that belongs together (a turn of a scan, in which hundreds of messages each
// read a dozen keys) opens and parses the file once. Snapshots nest: the outermost one holds.
// A write on the thread drops what is held, so the next read sees the file as written.
class SettingsSnapshot {
public:
    SettingsSnapshot();
    // Holds what `held` holds instead of reading the file, unless a snapshot on this thread
    // already holds: work that a turn hands to another thread reads the settings as that turn
    // does, without reading the file once more.
    explicit SettingsSnapshot(const HeldSettings& held);
    ~SettingsSnapshot();
    SettingsSnapshot(const SettingsSnapshot&) = delete;
    SettingsSnapshot& operator=(const SettingsSnapshot&) = delete;

    // What the snapshots alive on this thread hold, the file read now if no read asked yet
    // (with none alive, the file as it is now).
    static HeldSettings Hand();
};

// The settings file: the one given to UseSettingsFile, else
// $XDG_CONFIG_HOME/vellory/vellory.ini (~/.config/vellory/vellory.ini).
QString SettingsPath();
// Every later read and write of the process goes to `path` (`vellory --config FILE`), made
// absolute against the current directory now.
void UseSettingsFile(const QString& path);

QString ReadSettingText(const QString& section, const QString& key, const QString& defaultText);
// A stored value that does not begin with a decimal integer ("off", "") reads as 0; only a
// missing key or file gives the default.
int ReadSettingInt(const QString& section, const QString& key, int defaultValue);

// Both return whether the file was written; callers that follow the silent-failure rule
// ignore it.
bool WriteSettingText(const QString& section, const QString& key, const QString& text);
bool WriteSettingFlag(const QString& section, const QString& key, int value);

// ";"-lists: entries in stored order, empty pieces skipped, nothing trimmed.
QStringList SplitSettingList(const QString& text);
QString JoinSettingList(const QStringList& entries);

// The template's line-break escape: CR LF <-> the four characters \r\n.
QString EscapeLineBreaks(const QString& text);
QString UnescapeLineBreaks(const QString& text);

// [Store] "Maildir", default $MAILDIR, else ~/Maildir.
QString MaildirSetting();
