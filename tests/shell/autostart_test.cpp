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

bool WaitForFile(const QString& path)
{
    for (int i = 0; i < 500 && !QFile::exists(path); ++i)
        QThread::msleep(20);
    return QFile::exists(path);
}

TEST(AutostartTest, ExecQuotesTheProgramPathAndAddsMini)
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
    for (const auto& c : cases) {
        EXPECT_EQ(AutostartExec(c.program), c.exec) << c.program.toStdString();
        const QString entry = vtest::TestRoot() + QStringLiteral("/check/vellory.desktop");
        SetAutostartEntry(true, c.program, entry);
        EXPECT_TRUE(ReadFile(entry).contains("\nExec=" + c.exec.toUtf8() + '\n'));
        const auto validate = RunProcess(QStringLiteral("desktop-file-validate"), {entry});
        EXPECT_EQ(validate.exitCode, 0) << c.program.toStdString() << validate.out.constData();
        EXPECT_FALSE(validate.out.contains("error")) << validate.out.constData();
    }
}

TEST(AutostartTest, AutoRunWritesAValidEntryThatStartsTheProgramHidden)
{
    // The real executable path, blanks and quotes in it, as the program itself finds it.
    const QString folder = vtest::TestRoot() + u'/' + kAwkwardFolder;
    QDir().mkpath(folder);
    const QString program = folder + QStringLiteral("/vellory");
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELLORY_AUTOSTART_PROBE), program));
    ASSERT_TRUE(WriteSettingFlag(Settings::kGeneral, Settings::kAutoRun, 1));
    ASSERT_FALSE(QDir(QFileInfo(AutostartEntryPath()).absolutePath()).exists());

    const auto run = RunProcess(program, {});
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    ASSERT_TRUE(QFile::exists(AutostartEntryPath()));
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
    ASSERT_TRUE(WaitForFile(record));
    QThread::msleep(100);
    EXPECT_EQ(QString::fromUtf8(ReadFile(record)), program + QStringLiteral("\n-mini\n"));
}

TEST(AutostartTest, AutoRunOffRemovesTheEntry)
{
    SetAutostartEntry(true, QStringLiteral("/usr/bin/vellory"), AutostartEntryPath());
    ASSERT_TRUE(QFile::exists(AutostartEntryPath()));
    ASSERT_TRUE(WriteSettingFlag(Settings::kGeneral, Settings::kAutoRun, 0));
    UpdateRunEntry();
    EXPECT_FALSE(QFile::exists(AutostartEntryPath()));
    // Again, with no entry left: nothing happens.
    UpdateRunEntry();
    EXPECT_FALSE(QFile::exists(AutostartEntryPath()));
}

TEST(AutostartTest, FolderTheUserCannotWriteChangesNothingAndReportsNothing)
{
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
            EXPECT_TRUE(ReadFile(AutostartEntryPath()).contains("\nExec=\""));
        } else if (c.folderExists) {
            EXPECT_EQ(ReadFile(AutostartEntryPath()), earlier);
            EXPECT_EQ(QDir(autostart).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                      QStringList{QStringLiteral("vellory.desktop")});
        } else {
            EXPECT_FALSE(QDir(autostart).exists());
        }
    }
}

} // namespace
