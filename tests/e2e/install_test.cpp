// What `cmake --install` puts where a package takes it from, each file checked by the tool its
// readers trust: the user unit by systemd-analyze, the menu entry by desktop-file-validate,
// the AppStream metainfo by appstreamcli.

#include "support/process.h"
#include "support/testenv.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using vtest::RunProcess;

// Installs the existing build tree into a usr directory under the test root, so the system's own
// directories stay untouched, then examines the result there.
TEST(Install, PutsEveryFileWhereTheDesktopAndSystemdLookAndEachOneValidates)
{
    const QString prefix = vtest::TestRoot() + QStringLiteral("/usr");
    const auto install = RunProcess(QStringLiteral(VELLORY_CMAKE),
                                    {QStringLiteral("--install"), QStringLiteral(VELLORY_BUILD_DIR),
                                     QStringLiteral("--prefix"), prefix}, 120000);
    // Stops here on failure, since every later check reads installed files.
    ASSERT_EQ(install.exitCode, 0) << install.err.constData();

    for (const char* file : {"bin/vellory", VELLORY_LIBDIR "/vellory/libvellhook.so",
                             VELLORY_LIBDIR "/vellory/libvellorytray.so", VELLORY_LIBDIR "/vellory/libvelloryimap.so",
                             "share/man/man1/vellory.1",
                             "share/bash-completion/completions/vellory", "share/icons/hicolor/scalable/apps/vellory.svg",
                             "share/icons/hicolor/48x48/apps/vellory.png"})
        EXPECT_TRUE(QFileInfo::exists(prefix + u'/' + QString::fromUtf8(file))) << file;

    // The user unit, and the system template unit with one screener per settings file.
    const struct {
        // Both strings begin with a slash or follow the prefix directly, so they are appended to
        // it without a separator.
        const char* path;
        const char* execStart;
    } units[] = {
        {"/lib/systemd/user/vellory.service", "/bin/vellory --headless"},
        {"/lib/systemd/system/vellory@.service", "/bin/vellory --headless --config /etc/vellory/%i.ini"},
    };
    for (const auto& u : units) {
        const QString unit = prefix + QString::fromUtf8(u.path);
        // The newlines on both sides make this a whole-line match, so an added argument would fail
        // it. The path must carry the prefix given at install time, while /etc stays outside it.
        // systemd replaces %i with the instance name: vellory@work reads /etc/vellory/work.ini.
        EXPECT_TRUE(vtest::ReadFile(unit).contains("\nExecStart=" + QFile::encodeName(prefix) + u.execStart + "\n"))
            << u.path;
        // verify also checks that the ExecStart program exists, so the binary must already be
        // installed under the same prefix. --man=no leaves out the lookup of documentation pages.
        const auto verify = RunProcess(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), QStringLiteral("--man=no"), unit});
        EXPECT_EQ(verify.exitCode, 0) << verify.err.constData();
        // Warnings can come with exit status 0, so silence is required as well.
        EXPECT_TRUE(verify.err.isEmpty()) << verify.err.constData();
    }

    const auto desktop = RunProcess(QStringLiteral("desktop-file-validate"),
                                    {prefix + QStringLiteral("/share/applications/vellory.desktop")});
    EXPECT_EQ(desktop.exitCode, 0) << desktop.out.constData();
    // This validator reports on standard output and can succeed with warnings, hence the check for
    // empty output.
    EXPECT_TRUE(desktop.out.isEmpty()) << desktop.out.constData();

    // --no-net keeps the result independent of whether the URLs in the file can be reached.
    const auto metainfo = RunProcess(QStringLiteral("appstreamcli"),
                                     {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                      prefix + QStringLiteral("/share/metainfo/org.example.vellory.Vellory.metainfo.xml")});
    // Only the exit status decides here, because appstreamcli also prints a report on success.
    EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out.constData();
}

} // namespace
