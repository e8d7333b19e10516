// The autostart entry: its Exec value, its validity for desktop-file-validate, how a real
// launcher starts it, its removal, and an autostart folder the user cannot write.

#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "shell/autostart.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using vtest::ReadFile;
using vtest::RunProcess;

// A folder name with everything the Exec quoting has to carry through.
const QString kAwkwardFolder = QStringLiteral("apps with blanks \"quotes\" $HOME `x` back\\slash");

// Polls every 20 ms for up to 500 rounds, so a launched program gets about ten seconds to create
// the file. The last check catches one that appears during the final sleep. True means the file
// exists, not that its content is complete, which is why callers pause briefly before reading.
bool WaitForFile(const QString& path)
{
    for (int i = 0; i < 500 && !QFile::exists(path); ++i)
        QThread::msleep(20);
    return QFile::exists(path);
}

// Each value passes two layers of escaping: the Exec quoting puts a backslash before a quote,
// dollar, backtick or backslash, then the file's string escaping doubles each backslash. So a
// quote ends up as two backslashes and a quote, and one backslash becomes two, then four. A
// percent sign is doubled because a single one starts a field code.
TEST(AutostartTest, ExecQuotesTheProgramPathAndAddsMiniTryExecAndPathNameThem)
{
    const struct {
        QString program;
        QString exec;   // as it stands in the file
    } cases[] = {
        {QStringLiteral("/usr/bin/vellory"), QStringLiteral("\"/usr/bin/vellory\" -mini")},
        {QStringLiteral("/opt/My Apps/vellory"), QStringLiteral("\"/opt/My Apps/vellory\" -mini")},
        {QStringLiteral("/a \"b\"/vellory"), QStringLiteral("\"/a \\\\\"b\\\\\"/vellory\" -mini")},
        {QStringLiteral("/$x/`y`/vellory"), QStringLiteral("\"/\\\\$x/\\\\`y\\\\`/vellory\" -mini")},
        {QStringLiteral("/back\\slash/vellory"),
         QStringLiteral("\"/back\\\\\\\\slash/vellory\" -mini")},
        {QStringLiteral("/100%/vellory"), QStringLiteral("\"/100%%/vellory\" -mini")},
    };
    const QString folder = vtest::TestRoot() + QStringLiteral("/state/vellory");
    for (const auto& c : cases) {
        const QString entry = vtest::TestRoot() + QStringLiteral("/check/vellory.desktop");
        SetAutostartEntry(true, c.program, entry, folder);
        const QByteArray written = ReadFile(entry);
        // The newline in front keeps this from matching the tail of the TryExec line, and the one
        // behind rules out anything after -mini.
        EXPECT_TRUE(written.contains("\nExec=" + c.exec.toUtf8() + '\n')) << written.constData();
        // TryExec is a plain string: only the string escapes apply.
        QString tryExec = c.program;
        tryExec.replace(u'\\', QLatin1String("\\\\"));
        EXPECT_TRUE(written.contains("\nTryExec=" + tryExec.toUtf8() + '\n')) << written.constData();
        EXPECT_TRUE(written.contains("\nPath=" + folder.toUtf8() + '\n')) << written.constData();
        const auto validate = RunProcess(QStringLiteral("desktop-file-validate"), {entry});
        EXPECT_EQ(validate.exitCode, 0) << c.program.toStdString() << validate.out.constData();
        EXPECT_FALSE(validate.out.contains("error")) << validate.out.constData();
    }
}

// The copied probe plays two parts. Run first without VELLORY_PROBE_RECORD, it calls
// UpdateRunEntry() and writes the entry for its own path; started again by the launcher with the
// variable set, it records how it was started. Comparing that record with the original path shows
// that the quoting survives the whole trip.
TEST(AutostartTest, AutoRunWritesAValidEntryThatStartsTheProgramHidden)
{
    // The real executable path, blanks and quotes in it, as the program itself finds it.
    const QString folder = vtest::TestRoot() + u'/' + kAwkwardFolder;
    QDir().mkpath(folder);
    const QString program = folder + QStringLiteral("/vellory");
    // QFile::copy neither makes missing folders nor overwrites, so the folder comes first. The
    // copy keeps the executable permission, and its path, not the built probe's, has to appear in
    // the entry.
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELLORY_AUTOSTART_PROBE), program));
    ASSERT_TRUE(WriteSettingFlag(Settings::kGeneral, Settings::kAutoRun, 1));
    // Neither folder may exist yet, or the checks below would not show that the program made them.
    ASSERT_FALSE(QDir(QFileInfo(AutostartEntryPath()).absolutePath()).exists());
    ASSERT_FALSE(QFileInfo::exists(LaunchFolder()));

    const auto run = RunProcess(program, {});
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    ASSERT_TRUE(QFile::exists(AutostartEntryPath()));
    // Apply made the folder the entry starts the program in, for the owner only.
    EXPECT_EQ(LaunchFolder(), QDir::homePath() + QStringLiteral("/.local/state/vellory"));
    ASSERT_TRUE(QFileInfo(LaunchFolder()).isDir());
    // Qt also reports the current user's rights as separate flags, so the mask keeps just the
    // owner, group and other bits. The comparison then demands exactly mode 0700.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFileInfo(LaunchFolder()).permissions() & (others | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto validate = RunProcess(QStringLiteral("desktop-file-validate"), {AutostartEntryPath()});
    EXPECT_EQ(validate.exitCode, 0) << validate.out.constData();
    EXPECT_FALSE(validate.out.contains("error")) << validate.out.constData();

    // A desktop's own launcher reads the entry as a login would.
    const QString record = vtest::TestRoot() + QStringLiteral("/started");
    QProcessEnvironment env;
    env.insert(QStringLiteral("VELLORY_PROBE_RECORD"), record);
    const auto launch = RunProcess(QStringLiteral("gio"), {QStringLiteral("launch"), AutostartEntryPath()},
                                   30000, env);
    ASSERT_EQ(launch.exitCode, 0) << launch.err.constData();
    // The launcher need not wait for the program it starts. The file appears when the probe opens
    // it, before its content is flushed, hence the pause after this wait.
    ASSERT_TRUE(WaitForFile(record));
    QThread::msleep(100);
    EXPECT_EQ(QString::fromUtf8(ReadFile(record)), program + u'\n' + LaunchFolder() + QStringLiteral("\n-mini\n"));
}

TEST(AutostartTest, TheStateHomeNamesTheLaunchFolderWhenAbsolute)
{
    // The variable is read on each call, so changing it here takes effect at once. A relative
    // value is ignored and gives the default below the home folder.
    qputenv("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ(LaunchFolder(), QStringLiteral("/srv/state/vellory"));
    qputenv("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(LaunchFolder(), QDir::homePath() + QStringLiteral("/.local/state/vellory"));

    // A login skips an entry whose program is gone, and reads no Path that does not exist.
    const QString program = vtest::TestRoot() + QStringLiteral("/gone/vellory");
    // A folder below /proc cannot be made, even by root, so the entry is written without Path
    // instead of naming a folder that is not there.
    SetAutostartEntry(true, program, AutostartEntryPath(), QStringLiteral("/proc/none/vellory"));
    const QByteArray written = ReadFile(AutostartEntryPath());
    EXPECT_TRUE(written.contains("\nTryExec=" + QFile::encodeName(program) + '\n')) << written.constData();
    EXPECT_FALSE(written.contains("\nPath=")) << written.constData();
    const auto launch = RunProcess(QStringLiteral("gio"), {QStringLiteral("launch"), AutostartEntryPath()});
    EXPECT_NE(launch.exitCode, 0);
}

TEST(AutostartTest, AutoRunOffRemovesTheEntry)
{
    SetAutostartEntry(true, QStringLiteral("/usr/bin/vellory"), AutostartEntryPath(), LaunchFolder());
    ASSERT_TRUE(QFile::exists(AutostartEntryPath()));
    ASSERT_TRUE(WriteSettingFlag(Settings::kGeneral, Settings::kAutoRun, 0));
    // Reads the flag stored just above, so the order matters.
    UpdateRunEntry();
    EXPECT_FALSE(QFile::exists(AutostartEntryPath()));
    // Again, with no entry left: nothing happens.
    UpdateRunEntry();
    EXPECT_FALSE(QFile::exists(AutostartEntryPath()));
}

// Root prepares the folder and then runs the probe as an unprivileged user, so ordinary file
// permissions decide each case. The last case gives that user the folder and shows that the
// untouched files in the others come from missing rights, not from a probe that never writes.
TEST(AutostartTest, FolderTheUserCannotWriteChangesNothingAndReportsNothing)
{
    VTEST_SKIP_UNLESS_ROOT();
    const QString autostart = QFileInfo(AutostartEntryPath()).absolutePath();
    const QByteArray earlier = "[Desktop Entry]\nType=Application\nName=Earlier\nExec=earlier\n";
    const struct {
        const char* name;
        int autoRun;
        bool folderExists;
        bool userOwnsFolder;   // the control: the same run may write where it is allowed to
    } cases[] = {
        {"on, entry present", 1, true, false},
        {"off, entry present", 0, true, false},
        {"on, no autostart folder", 1, false, false},
        {"on, folder the user owns", 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(autostart).removeRecursively();
        ASSERT_TRUE(WriteSettingFlag(Settings::kGeneral, Settings::kAutoRun, c.autoRun));
        if (c.folderExists) {
            ASSERT_TRUE(vtest::WriteFile(AutostartEntryPath(), earlier));
        }
        if (c.userOwnsFolder) {
            ASSERT_TRUE(vtest::GiveToUnprivilegedUser(autostart)
                        && vtest::GiveToUnprivilegedUser(AutostartEntryPath()));
        }

        const auto run = vtest::RunAsUnprivileged(QStringLiteral(VELLORY_AUTOSTART_PROBE), {});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
        EXPECT_TRUE(run.err.isEmpty()) << run.err.constData();
        if (c.userOwnsFolder) {
            // The earlier entry has Exec=earlier with no quote, so a quoted value proves that it
            // was replaced.
            EXPECT_TRUE(ReadFile(AutostartEntryPath()).contains("\nExec=\""));
        } else if (c.folderExists) {
            EXPECT_EQ(ReadFile(AutostartEntryPath()), earlier);
            // Hidden names are listed too, so a temporary file left by a failed write would show.
            EXPECT_EQ(QDir(autostart).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                      QStringList{QStringLiteral("vellory.desktop")});
        } else {
            EXPECT_FALSE(QDir(autostart).exists());
        }
    }
}

} // namespace

namespace {

// The menu entry finds the program through PATH, so the probe is copied as vellory into a folder
// that comes first there. Its record then tells which working directory the entry chose.
TEST(LauncherTest, TheMenuEntryStartsTheProgramInItsPrivateStateFolder)
{
    const QString entry = QStringLiteral(VELLORY_RES_DIR "/vellory.desktop");
    const auto validate = RunProcess(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_EQ(validate.exitCode, 0) << validate.out.constData();
    EXPECT_TRUE(validate.out.isEmpty()) << validate.out.constData();

    // The installed program found in PATH, as a launcher finds it; a state home with a blank.
    const QString bin = vtest::TestRoot() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELLORY_AUTOSTART_PROBE), bin + QStringLiteral("/vellory")));
    const struct {
        QString stateHome;   // empty: unset
        QString folder;
    } cases[] = {
        {vtest::TestRoot() + QStringLiteral("/my state"), vtest::TestRoot() + QStringLiteral("/my state/vellory")},
        {QString(), QDir::homePath() + QStringLiteral("/.local/state/vellory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const QString record = vtest::TestRoot() + QStringLiteral("/started");
        // A record left by the first case would end the wait below before the second program has
        // started.
        QFile::remove(record);
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("VELLORY_PROBE_RECORD"), record);
        env.insert(QStringLiteral("XDG_STATE_HOME"), c.stateHome);
        const auto launch = RunProcess(QStringLiteral("gio"), {QStringLiteral("launch"), entry}, 30000, env);
        ASSERT_EQ(launch.exitCode, 0) << launch.err.constData();
        ASSERT_TRUE(WaitForFile(record));
        QThread::msleep(100);
        EXPECT_EQ(QString::fromUtf8(ReadFile(record)).split(u'\n').value(1), c.folder);
        // Mode 0700 leaves none of these bits, while 0755 would leave all three.
        EXPECT_EQ(QFileInfo(c.folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
                  QFile::Permissions());
    }
}

} // namespace
