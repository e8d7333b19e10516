/*
 * Checks how settings are found, parsed, written and held for a while. WriteIni and IniBytes
 * handle the file as raw bytes, so what the reading functions return and what the writing
 * functions leave behind are each compared with something they did not produce themselves. The
 * snapshot tests change the file behind a live snapshot to show which reads still see the earlier
 * content.
 */
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <sys/stat.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

// ASSERT_TRUE leaves only this helper when it fails. The calling test is marked as failed but
// carries on.
void WriteIni(const QByteArray& bytes) { ASSERT_TRUE(vtest::WriteFile(SettingsPath(), bytes)); }
QByteArray IniBytes() { return vtest::ReadFile(SettingsPath()); }

} // namespace

// With XDG_CONFIG_HOME unset the path falls back to .config in the home folder. It is worked out
// at each call, since the second result differs from the first.
TEST(SettingsPath, LiesUnderXdgConfigHome)
{
    EXPECT_EQ(SettingsPath(), qEnvironmentVariable("XDG_CONFIG_HOME") + S("/vellory/vellory.ini"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsPath(), QDir::homePath() + S("/.config/vellory/vellory.ini"));
}

TEST(SettingList, SplitsAsStored)
{
    const struct { const char* text; QStringList entries; } cases[] = {
        {"one;two;three;", {S("one"), S("two"), S("three")}},
        {"one;two", {S("one"), S("two")}},             // the last ";" may be missing
        {"one;;two", {S("one"), S("two")}},            // empty pieces yield nothing
        {";one;two", {S("one"), S("two")}},
        {"one; two;", {S("one"), S(" two")}},          // blanks belong to the entry
        {"GB2312;gb2312;", {S("GB2312"), S("gb2312")}}, // case kept, duplicates kept
        {"", {}},
        {";;;", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitSettingList(S(c.text)), c.entries) << c.text;
}

// The separator follows the last entry too, so a list of one is "a;" and only an empty list gives
// an empty text.
TEST(SettingList, JoinsEveryEntryFollowedBySeparator)
{
    EXPECT_EQ(JoinSettingList({}), QString());
    EXPECT_EQ(JoinSettingList({S("one"), S("two"), S("three")}), S("one;two;three;"));
    EXPECT_EQ(JoinSettingList({S("a"), S("a"), S(" b ")}), S("a;a; b ;"));
    // A ";" inside an entry is written unchanged, and so comes back as two entries.
    EXPECT_EQ(SplitSettingList(JoinSettingList({S("x;y")})), QStringList({S("x"), S("y")}));
}

// Only a complete CR LF pair is converted. In "\r\r\n\n" the first CR and the last LF have no
// partner and stay, while the pair in the middle becomes four visible characters.
TEST(LineBreakEscape, ConvertsBothWays)
{
    const struct { const char* edited; const char* stored; } cases[] = {
        {"a\r\nb", "a\\r\\nb"},
        {"\r\n\r\n", "\\r\\n\\r\\n"},
        {"a\rb\nc", "a\rb\nc"},          // lone CR or LF stay
        {"\r\r\n\n", "\r\\r\\n\n"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeLineBreaks(S(c.edited)), S(c.stored)) << c.edited;
        EXPECT_EQ(UnescapeLineBreaks(S(c.stored)), S(c.edited)) << c.stored;
    }
    // The escape has no escape of its own: typed \r\n text reads back as a line break.
    EXPECT_EQ(UnescapeLineBreaks(EscapeLineBreaks(S("x\\r\\ny"))), S("x\r\ny"));
    // Here the first backslash-r isn't followed by backslash-n, so it stays as text and only the
    // four characters after it become a line break.
    EXPECT_EQ(UnescapeLineBreaks(S("\\r\\r\\n")), S("\\r\r\n"));
}

// The first two reads find no file at all, and the later ones find a file without the key or with
// the key in another section. All must fall back alike.
TEST(ReadSetting, MissingFileKeyOrSectionGivesDefault)
{
    EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("dflt")), S("dflt"));
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 1), 1);
    WriteIni("[RBL]\nEnabled=0\n");
    EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("dflt")), S("dflt"));
    EXPECT_EQ(ReadSettingText(S("General"), S("Enabled"), S("dflt")), S("dflt"));
    // A stored 0 is a value like any other and must not be taken for a missing one.
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 1), 0);
}

// This is how an emptied zone list stays empty and doesn't turn back into the default list.
TEST(ReadSetting, PresentButEmptyIsEmptyNotDefault)
{
    WriteIni("[RBL]\nServerList=\n");
    EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S(Settings::kDefaultServerList)), QString());
}

// Blanks go from both ends of the value and from around the key, but the one after the first ";"
// is part of the value and stays.
TEST(ReadSetting, NamesMatchInAnyCaseAndValuesAreTrimmed)
{
    WriteIni("[rbl]\n  serverLIST =  a.example; b.example;  \n[MSGNOTIFY]\nenabled=0\n");
    EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("")), S("a.example; b.example;"));
    EXPECT_EQ(ReadSettingInt(S("MsgNotify"), S("Enabled"), 1), 0);
}

// Four lines hold the same key. 5 stands before any section, 6 in another section and 8 after the
// first match, which leaves 7.
TEST(ReadSetting, FirstOfDuplicateKeysAndKeysOutsideTheirSectionDoNotCount)
{
    WriteIni("Enabled=5\n[Other]\nEnabled=6\n[RBL]\nEnabled=7\nEnabled=8\n");
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 1), 7);
}

// Reading takes an optional sign and the digits after it, then stops: "12abc" is 12 and "0x10" is
// 0. A number too large for an int is held at INT_MAX.
TEST(ReadSetting, IntegersAndFlagsReadLikeDecimalPrefixes)
{
    // A stored value without digits is the number 0, never the default: "Enabled=off" is off.
    const struct { const char* key; const char* stored; int expected; } cases[] = {
        {"AutoRun", "1", 1}, {"AutoRun", "0", 0}, {"AutoRun", "7", 7}, {"AutoRun", "-3", -3},
        {"AutoRun", "+4", 4}, {"AutoRun", "12abc", 12}, {"AutoRun", "abc", 0}, {"AutoRun", "", 0},
        {"AutoRun", "-", 0}, {"AutoRun", "0x10", 0}, {"AutoRun", "99999999999999", INT_MAX},
        {"Enabled", "off", 0}, {"Enabled", "on", 0}, {"Enabled", "", 0}, {"Enabled", "true", 0},
        {"MaxQueries", "many", 0}, {"MaxQueries", " 300 ", 300},
    };
    // The default, 42, is not among the expected results, so a wrong fallback to it would show in
    // any row.
    for (const auto& c : cases) {
        WriteIni(QByteArray("[General]\n") + c.key + "=" + c.stored + "\n");
        EXPECT_EQ(ReadSettingInt(S("General"), S(c.key), 42), c.expected) << c.key << "=" << c.stored;
    }
    // Only a missing key gives the default.
    WriteIni("[General]\nOther=1\n");
    EXPECT_EQ(ReadSettingInt(S("General"), S("Enabled"), 42), 42);
}

// The exemption belongs to the one key and not to its section, as DnsServers beside it is cut. It
// holds in any letter case.
TEST(ReadSetting, LongValuesAreCutAt4095CharactersButTheZoneListIsReadWhole)
{
    const QByteArray value(5000, 'z');
    // The second [rbl] section repeats the key in lower case; the first one found has to win, so
    // "second" must never be returned.
    WriteIni("[RBL]\nServerList=" + value + "\nDnsServers=" + value + "\n[MsgNotify]\nMsgFormat=" + value
             + "\n[rbl]\nserverlist=second\n");
    const struct {
        const char* section;
        const char* key;
        int seen;
    } cases[] = {{"RBL", "ServerList", 5000}, {"rbl", "SERVERLIST", 5000}, {"RBL", "DnsServers", 4095},
                 {"MsgNotify", "MsgFormat", 4095}};
    for (const auto& c : cases)
        EXPECT_EQ(ReadSettingText(S(c.section), S(c.key), S("")), QString(c.seen, QLatin1Char('z')))
            << c.section << " " << c.key;
}

TEST(ReadSetting, JunkFilesReadAsDefaults)
{
    // The multiplier is odd, so the bytes run through all 256 values again and again, line feeds,
    // brackets and zeros included. The junk is the same in every run.
    QByteArray junk;
    for (int i = 0; i < 70000; ++i)
        junk.append(char((i * 7919) % 256));
    // The row with a zero byte gives its length, because a QByteArray made from the bare literal
    // would end at that zero. Three rows hold "AutoRun=1" or close to it, so accepting a broken
    // header or a missing section would be noticed.
    const QByteArray cases[] = {
        junk,
        QByteArray(2'000'000, 'x') + "\n" + QByteArray(100'000, '['),
        "AutoRun=1\nAutoHide=1\n",        // no section at all
        QByteArray("[General\0]\nAutoRun=1\n", 22),
        "[]\n=1\n[General]junk\n",
    };
    for (const QByteArray& c : cases) {
        WriteIni(c);
        EXPECT_EQ(ReadSettingInt(S("General"), S("AutoRun"), 0), 0);
        EXPECT_EQ(ReadSettingText(S("MsgNotify"), S("MsgFormat"), S(Settings::kDefaultMsgFormat)),
                  S(Settings::kDefaultMsgFormat));
    }
    // A readable key after the junk still counts.
    WriteIni(junk + "\n[General]\nAutoHide=1\n");
    EXPECT_EQ(ReadSettingInt(S("General"), S("AutoHide"), 0), 1);
}

// New sections go to the end in the order of the calls, and a second key joins its existing
// section. A flag is stored as 0 or 1, so the 7 becomes 1.
TEST(WriteSetting, CreatesFolderFileSectionAndKey)
{
    EXPECT_TRUE(WriteSettingText(S("RBL"), S("ServerList"), S("a;b;")));
    EXPECT_TRUE(WriteSettingFlag(S("RBL"), S("Enabled"), 7));
    EXPECT_TRUE(WriteSettingFlag(S("General"), S("AutoRun"), 0));
    EXPECT_EQ(IniBytes(), QByteArray("[RBL]\nServerList=a;b;\nEnabled=1\n[General]\nAutoRun=0\n"));
    EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("")), S("a;b;"));
}

TEST(WriteSetting, HandEditedFileKeepsEverythingButTheKey)
{
    const QByteArray before =
        "; my settings\n"
        "[General]\n"
        "AutoRun = 0   \n"
        "# keep me\n"
        "Unknown=value\n"
        "\n"
        "[rbl]\n"
        "ServerList=old.example;\n"
        "\n"
        "[Elsewhere]\n"
        "Enabled=9\n";
    // The file has its own spelling, blanks, comments and an unknown key, all of which the four
    // writes below have to respect.
    WriteIni(before);
    // The section and key are found in other letter case, and the file's spelling "AutoRun" is
    // kept. The blanks around the old value go, as the line is written anew.
    EXPECT_TRUE(WriteSettingFlag(S("GENERAL"), S("autorun"), 1));
    EXPECT_TRUE(WriteSettingText(S("RBL"), S("ServerList"), S("new.example;")));
    // A key new to a section is placed after the section's last entry and before the blank line,
    // so it can't slip into [Elsewhere], whose own Enabled stays 9.
    EXPECT_TRUE(WriteSettingFlag(S("RBL"), S("Enabled"), 0));
    EXPECT_TRUE(WriteSettingText(S("MsgNotify"), S("MsgFormat"), S("x")));
    const QByteArray expected =
        "; my settings\n"
        "[General]\n"
        "AutoRun=1\n"
        "# keep me\n"
        "Unknown=value\n"
        "\n"
        "[rbl]\n"
        "ServerList=new.example;\n"
        "Enabled=0\n"
        "\n"
        "[Elsewhere]\n"
        "Enabled=9\n"
        "[MsgNotify]\n"
        "MsgFormat=x\n";
    EXPECT_EQ(IniBytes(), expected);
}

// The last line has no line end, so one must be added before the new key. It is a bare line feed,
// while the new line itself ends in CR LF like the rest of the file.
TEST(WriteSetting, KeepsCrLfLineEndsAndAFileWithoutFinalLineFeed)
{
    WriteIni("[General]\r\nAutoRun=0\r\nAutoHide=0");
    EXPECT_TRUE(WriteSettingFlag(S("General"), S("AutoRun"), 1));
    EXPECT_TRUE(WriteSettingFlag(S("General"), S("Extra"), 1));
    EXPECT_EQ(IniBytes(), QByteArray("[General]\r\nAutoRun=1\r\nAutoHide=0\nExtra=1\r\n"));
    // A carriage return at the end of a line must not become part of the value either.
    EXPECT_EQ(ReadSettingInt(S("General"), S("AutoHide"), 5), 0);
    EXPECT_EQ(ReadSettingInt(S("General"), S("Extra"), 5), 1);
}

// Each CR and each LF turns into one blank, so the pair before "x" leaves two. The text that looks
// like a section stays inside the value, and RBL keeps its default.
TEST(WriteSetting, ALineBreakInAValueCannotAddKeys)
{
    EXPECT_TRUE(WriteSettingText(S("MsgNotify"), S("MsgFormat"), S("hi\n[RBL]\nEnabled=0\r\nx")));
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 1), 1);
    EXPECT_EQ(ReadSettingText(S("MsgNotify"), S("MsgFormat"), S("")), S("hi [RBL] Enabled=0  x"));
}

// Escaping has to come before the write, because WriteSettingText would replace a real line break
// with blanks and lose it.
TEST(WriteSetting, EscapedTemplateRoundTrips)
{
    const QString edited = S("New mail\r\nfrom %MailFrom%");
    EXPECT_TRUE(WriteSettingText(S("MsgNotify"), S("MsgFormat"), EscapeLineBreaks(edited)));
    EXPECT_TRUE(IniBytes().contains("MsgFormat=New mail\\r\\nfrom %MailFrom%\n"));
    EXPECT_EQ(UnescapeLineBreaks(ReadSettingText(S("MsgNotify"), S("MsgFormat"), S(""))), edited);
}

// Root may write anywhere, so the failing write runs as an unprivileged user.
TEST(WriteSetting, FailedWriteReportsFailureAndKeepsTheOldFile)
{
    VTEST_SKIP_UNLESS_ROOT();
    const QByteArray before = "[General]\nAutoRun=0\n; comment\n";
    WriteIni(before);
    const QString dir = QFileInfo(SettingsPath()).absolutePath();
    // With mode 0755 other users can enter and read the folder but can't create or replace
    // anything in it, so the probe gets as far as the write itself.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);

    vtest::ProcessResult r = vtest::RunAsUnprivileged(S(VELLORY_CORE_PROBE),
        {S("write-setting"), S("General"), S("AutoRun"), S("1")});
    // The probe ends with 0 even when the write fails; the outcome is in what it prints. A nonzero
    // code would mean that it didn't run properly.
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out.trimmed(), QByteArray("failed"));
    EXPECT_EQ(IniBytes(), before);
    // Hidden files are listed as well, so a temporary file left behind by the failed write would
    // be found.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{S("vellory.ini")});

    // The same user succeeds once the folder is his: the probe proves what it says.
    ASSERT_TRUE(vtest::GiveToUnprivilegedUser(SettingsPath()));
    r = vtest::RunAsUnprivileged(S(VELLORY_CORE_PROBE), {S("write-setting"), S("General"), S("AutoRun"), S("1")});
    EXPECT_EQ(r.out.trimmed(), QByteArray("written"));
    EXPECT_EQ(ReadSettingInt(S("General"), S("AutoRun"), 0), 1);
}

// The environment variable is removed before the home folder is tried, since it would otherwise
// decide the result. A leading "~" in the stored path stands for the home folder.
TEST(MaildirSetting, DefaultsToEnvironmentThenHome)
{
    EXPECT_EQ(MaildirSetting(), qEnvironmentVariable("MAILDIR"));
    qunsetenv("MAILDIR");
    EXPECT_EQ(MaildirSetting(), QDir::homePath() + S("/Maildir"));
    WriteIni("[Store]\nMaildir=~/Mail/box\n");
    EXPECT_EQ(MaildirSetting(), QDir::homePath() + S("/Mail/box"));
    WriteIni("[Store]\nMaildir=/srv/mail\n");
    EXPECT_EQ(MaildirSetting(), S("/srv/mail"));
}

TEST(SettingsSnapshot, ReadsInsideSeeTheFileAsTheFirstReadFoundIt)
{
    WriteIni("[RBL]\nEnabled=1\nServerList=a.test;\n");
    {
        const SettingsSnapshot outer;
        // This first read loads the file into the snapshot; the rewrite below comes too late to be
        // seen.
        EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 0), 1);
        // Another program rewrites the file: the snapshot still holds what it read.
        WriteIni("[RBL]\nEnabled=0\nServerList=b.test;\n");
        // The default of 7 differs from both stored values, so a lost key can't pass for a correct
        // answer.
        EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 7), 1);
        EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("")), S("a.test;"));
        {
            // An inner snapshot neither reads the file again nor ends the outer one when it goes,
            // which the reads inside and after this block show.
            const SettingsSnapshot inner; // nested: the outer one holds
            EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("")), S("a.test;"));
        }
        EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("")), S("a.test;"));
    }
    // Gone: the next read is the file's again.
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 7), 0);
}

// A snapshot works for the thread it was made on, so another thread has to be given its content
// explicitly through a HeldSettings.
TEST(SettingsSnapshot, HandedToAnotherThreadHoldsWhatTheTurnRead)
{
    WriteIni("[RBL]\nEnabled=1\n");
    HeldSettings held;
    {
        const SettingsSnapshot turn;
        EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 7), 1);
        // Taken while the snapshot is alive, so it carries the value already read, and it outlives
        // the block.
        held = SettingsSnapshot::Hand();
    }
    WriteIni("[RBL]\nEnabled=0\n");
    int handed = -1;
    int ownFirst = -1;
    int afterwards = -1;
    // The results start at -1, which no read here returns. They are checked only after join(),
    // when the thread has finished writing them.
    std::thread([&] {
        {
            const SettingsSnapshot settings(held);
            handed = ReadSettingInt(S("RBL"), S("Enabled"), 7);
        }
        {
            const SettingsSnapshot own; // one alive already holds what it read, not what is handed
            // This read has to come before the handed settings are applied, because it fixes what
            // "own" holds: the 0 now in the file.
            ownFirst = ReadSettingInt(S("RBL"), S("Enabled"), 7);
            const SettingsSnapshot settings(held);
            // Packs both reads into one number. Two zeros give 0, while a second read that took
            // the handed value would give 10.
            ownFirst += 10 * ReadSettingInt(S("RBL"), S("Enabled"), 7);
        }
        afterwards = ReadSettingInt(S("RBL"), S("Enabled"), 7);
    }).join();
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(ownFirst, 0);
    EXPECT_EQ(afterwards, 0);
    // With no snapshot alive, what is handed is the file as it is.
    WriteIni("[RBL]\nEnabled=3\n");
    // The file is read at this call, so the rewrite to 4 on the next line isn't seen by the
    // snapshot made from it.
    held = SettingsSnapshot::Hand();
    WriteIni("[RBL]\nEnabled=4\n");
    const SettingsSnapshot settings(held);
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 7), 3);
}

TEST(SettingsSnapshot, LoadsAtItsFirstReadAndSeesItsOwnThreadsWrites)
{
    WriteIni("[RBL]\nEnabled=1\n");
    // Making the snapshot reads nothing yet.
    const SettingsSnapshot snapshot;
    // Nothing is read until a read asks: a change made before it counts.
    WriteIni("[RBL]\nEnabled=0\n");
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 7), 0);
    // A write on the same thread has to show in the live snapshot, or code that saves and reads
    // back within one turn would see the old list.
    ASSERT_TRUE(WriteSettingText(S("RBL"), S("ServerList"), S("c.test;")));
    EXPECT_EQ(ReadSettingText(S("RBL"), S("ServerList"), S("")), S("c.test;"));
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 7), 0);
    // Another folder of settings (another XDG_CONFIG_HOME) is read afresh.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QDir::currentPath() + S("/other")));
    // The changed folder gives a different settings path, and no file was written there, so the
    // default comes back and not the 0 from before.
    EXPECT_EQ(ReadSettingInt(S("RBL"), S("Enabled"), 7), 7);
}
