// The update launcher in temporary folders: the private copy, the uninstaller search, the
// argument vector the updater receives and the one launch per run.

#include "instance/singleinstance.h"
#include "shell/updater.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using vtest::TestRoot;

// The stand-in updater records its own path and arguments, one per line, in a file of its own
// in $VELLORY_UPDATER_RECORD (written aside, then renamed, so a file seen is complete).
const QByteArray kUpdaterScript =
    "#!/bin/sh\n"
    "rec=\"$VELLORY_UPDATER_RECORD/launch-$$\"\n"
    "printf '%s\\n' \"$0\" \"$@\" > \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"\n";

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        m_strPrivate = PrivateRuntimeDirectory(&error);
        ASSERT_FALSE(m_strPrivate.isEmpty()) << error.toStdString();
        // The script only redirects into this folder and does not make it: without it the write
        // fails and no launch is recorded. The variable is set in this process because the updater
        // inherits its environment.
        ASSERT_TRUE(QDir().mkpath(m_strRecords));
        qputenv("VELLORY_UPDATER_RECORD", QFile::encodeName(m_strRecords));
    }

    // A program folder holding the updater and the named files.
    QString ProgramFolder(const QString& name, const QStringList& files)
    {
        const QString folder = TestRoot() + u'/' + name;
        EXPECT_TRUE(vtest::WriteFile(folder + QStringLiteral("/Update.dat"), kUpdaterScript));
        for (const QString& f : files)
            EXPECT_TRUE(vtest::WriteFile(folder + u'/' + f, "uninstaller\n"));
        return folder;
    }

    QStringList Launches() const
    {
        QStringList done;
        // The pattern also matches a record still being written, such as launch-123.tmp before it
        // becomes launch-123, so names ending in .tmp are passed over.
        for (const QString& name : QDir(m_strRecords).entryList({QStringLiteral("launch-*")}, QDir::Files))
            if (!name.endsWith(QLatin1String(".tmp")))
                done << name;
        return done;
    }

    // The arguments of the one launch there was.
    QStringList OnlyLaunch() const
    {
        // The updater is a process of its own, so its record is awaited: 500 turns of 20 ms, about
        // 10 s at most.
        for (int i = 0; i < 500 && Launches().isEmpty(); ++i)
            QThread::msleep(20);
        const QStringList launches = Launches();
        // No launch or several give an empty list, so a caller's comparison fails instead of
        // reading one record picked at random.
        if (launches.size() != 1)
            return {};
        // One record line per argument, the script's own path at index 0. Skipping empty parts
        // drops the piece after the last line end.
        return QString::fromUtf8(vtest::ReadFile(m_strRecords + u'/' + launches[0]))
            .split(u'\n', Qt::SkipEmptyParts);
    }

    QString Copy() const { return m_strPrivate + QStringLiteral("/Update"); }

    QString m_strPrivate;
    const QString m_strRecords = TestRoot() + QStringLiteral("/launches");
};

TEST(UpdaterArgumentsTest, SwitchesInOrderWithTheBareUninstallerPath)
{
    EXPECT_EQ(UpdaterArguments(QStringLiteral("/opt/My \"Apps\"/unins000")),
              (QStringList{QStringLiteral("/ProductName=Vellory"), QStringLiteral("/LocalVersion=1.2"),
                           QStringLiteral("/RemoteURL=https://vellory.example.org/download/version.ini"),
                           QStringLiteral("/Uninstall=/opt/My \"Apps\"/unins000")}));
}

// The files are created out of order where order matters: "uninsb" is written before "uninsB", yet
// B (0x42) sorts ahead of b (0x62). Case counts in the match too, so "Unins000" is not found.
TEST(UpdaterArgumentsTest, UninstallerIsTheFirstUninsFileInByteOrder)
{
    const struct {
        const char* name;
        QStringList files;
        QStringList folders;
        QString first;
    } cases[] = {
        {"none", {QStringLiteral("vellory"), QStringLiteral("Unins000")}, {}, QString()},
        {"one", {QStringLiteral("unins000.dat")}, {}, QStringLiteral("unins000.dat")},
        {"two", {QStringLiteral("unins001"), QStringLiteral("unins000")}, {}, QStringLiteral("unins000")},
        {"byte order, capitals first", {QStringLiteral("uninsb"), QStringLiteral("uninsB")}, {},
         QStringLiteral("uninsB")},
        {"folders are not files", {QStringLiteral("unins1")}, {QStringLiteral("unins0")},
         QStringLiteral("unins1")},
    };
    // A folder number per case keeps the files of an earlier row out of the next search.
    int n = 0;
    for (const auto& c : cases) {
        const QString folder = TestRoot() + QStringLiteral("/search %1").arg(n++);
        for (const QString& f : c.files)
            ASSERT_TRUE(vtest::WriteFile(folder + u'/' + f, "x"));
        for (const QString& d : c.folders)
            ASSERT_TRUE(QDir().mkpath(folder + u'/' + d));
        EXPECT_EQ(FindUninstaller(folder), c.first.isEmpty() ? QString() : folder + u'/' + c.first)
            << c.name;
    }
}

TEST_F(UpdaterTest, CopyIsPrivateAndTheUpdaterGetsEachPathAsOneArgument)
{
    const QString folder =
        ProgramFolder(QStringLiteral("program \"folder\" with blanks"),
                      {QStringLiteral("unins001"), QStringLiteral("unins000")});
    // An earlier run's copy, open to others, is replaced.
    ASSERT_TRUE(vtest::WriteFile(Copy(), "#!/bin/sh\nexit 0\n"));
    ::chmod(QFile::encodeName(Copy()).constData(), 0755);

    UpdateLauncher launcher(folder, m_strPrivate);
    EXPECT_TRUE(launcher.LaunchOnce());

    struct stat copy {}, dir {};
    ASSERT_EQ(::stat(QFile::encodeName(Copy()).constData(), &copy), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky. The old copy was 0755, so
    // writing new bytes into it without resetting its mode would fail here.
    EXPECT_EQ(copy.st_mode & 07777, 0700u);
    EXPECT_EQ(copy.st_uid, ::geteuid());
    ASSERT_EQ(::stat(QFile::encodeName(m_strPrivate).constData(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_TRUE(m_strPrivate.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + u'/'));
    EXPECT_EQ(vtest::ReadFile(Copy()), kUpdaterScript);

    // Index 0 is Copy(), which shows that the private copy ran and not Update.dat. unins000 wins
    // although unins001 was written first, and the folder's quotes and blanks arrive unchanged.
    EXPECT_EQ(OnlyLaunch(),
              (QStringList{Copy(), QStringLiteral("/ProductName=Vellory"),
                           QStringLiteral("/LocalVersion=1.2"),
                           QStringLiteral("/RemoteURL=https://vellory.example.org/download/version.ini"),
                           QStringLiteral("/Uninstall=") + folder + QStringLiteral("/unins000")}));

    // Once per run: a later call neither copies nor starts.
    ASSERT_TRUE(QFile::remove(Copy()));
    // With the copy deleted beforehand, a second copying would show as a file at that path.
    EXPECT_FALSE(launcher.LaunchOnce());
    EXPECT_FALSE(QFile::exists(Copy()));
}

TEST_F(UpdaterTest, NoUninstallerStartsNothingButTheCopyIsMade)
{
    const QString folder = ProgramFolder(QStringLiteral("bare copy"), {QStringLiteral("vellory")});
    UpdateLauncher launcher(folder, m_strPrivate);
    EXPECT_FALSE(launcher.LaunchOnce());
    EXPECT_EQ(vtest::ReadFile(Copy()), kUpdaterScript);
}

TEST_F(UpdaterTest, NoPrivateFolderCopiesAndStartsNothing)
{
    const QString folder = ProgramFolder(QStringLiteral("program"), {QStringLiteral("unins000")});
    UpdateLauncher launcher(folder, QString());
    // Updater and uninstaller are both present, so the empty private folder alone stops the
    // launch.
    EXPECT_FALSE(launcher.LaunchOnce());
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // QString's own order compares code units, so "Update.dat" comes before "unins000"; QDir's
    // default order ignores case and would put them the other way round.
    files.sort();
    EXPECT_EQ(files, (QStringList{QStringLiteral("Update.dat"), QStringLiteral("unins000")}));
    EXPECT_FALSE(QFile::exists(Copy()));
}

TEST_F(UpdaterTest, LaunchUpdaterStartsOncePerRunFromTheExecutablesFolder)
{
    const QString folder = ProgramFolder(QStringLiteral("installed \"here\" with blanks"),
                                         {QStringLiteral("unins000")});
    const QString program = folder + QStringLiteral("/vellory");
    // The probe looks for Update.dat beside its own executable, so it must lie in this folder.
    // QFile::copy keeps the permissions, so the copy can be run.
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELLORY_UPDATER_PROBE), program));

    const auto run = vtest::RunProcess(program, {});
    // Exit code 0 covers the once-per-run rule: the probe swaps Update.dat for a script that
    // records nothing, so a second copying shows only in this code and not among the launches.
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    const QStringList launch = OnlyLaunch();
    EXPECT_EQ(launch.value(0), Copy());
    // Index 4 follows the path and the switches for product, version and URL; value() gives an
    // empty string when OnlyLaunch() found no single record.
    EXPECT_EQ(launch.value(4), QStringLiteral("/Uninstall=") + folder + QStringLiteral("/unins000"));
}

} // namespace
