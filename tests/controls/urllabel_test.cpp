/*
 * Tests the hyperlink label from the lookup of a browser to its start, using real desktop entries
 * and mimeapps.list files written under the test's own XDG folders. Where a browser is to start,
 * the entry's Exec runs a recorder, and the test compares the arguments it wrote to argvFile and
 * the text of any message box. Entries and lists are written before the link is opened, because
 * GIO caches what it has read and notices changes late. The OpenCommand tests need no browser:
 * they check the failure texts and the errno derived from a GLib launch error.
 */
#include "controls/browserlaunch.h"
#include "controls/desktopexec.h"
#include "controls/urllabel.h"
#include "support/process.h"
#include "support/testenv.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <QCheckBox>
#include <QVBoxLayout>

#include <cerrno>
#include <csignal>
#include <functional>
#include <pthread.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

const QString kUrl = S("https://vellory.example.org/");
const char kNoBrowser[] = "No web browser is set.\nSet one with \"xdg-settings set default-web-browser NAME.desktop\",\n"
                          "or name it for x-scheme-handler/https in ~/.config/mimeapps.list.";

// The XDG folders of this test process, with the system's own folders left out, so only
// the entries a test writes can be found.
class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString root = vtest::TestRoot();
        QDir().mkpath(root + S("/none"));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(root + S("/none")));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(root + S("/none")));
        // With no desktop named, GIO consults no desktop-specific list such as test-mimeapps.list;
        // the one test that wants such a list sets the variable itself.
        qunsetenv("XDG_CURRENT_DESKTOP");
        argvFile = root + S("/argv.txt");
        // The started browser inherits this variable, which is how the recorder learns where to
        // write.
        qputenv("VELLORY_ARGV_FILE", QFile::encodeName(argvFile));
        label.show();
    }

    static QString ConfigHome() { return qEnvironmentVariable("XDG_CONFIG_HOME"); }
    static QString Applications() { return qEnvironmentVariable("XDG_DATA_HOME") + S("/applications"); }

    // `path` under applications/: a file in a sub-folder has the folder's name and a dash
    // before its own as its desktop id.
    static void InstallEntry(const QString& path, const QString& exec) { InstallEntryAt(Applications() + u'/' + path, exec); }
    static void InstallEntryAt(const QString& file, const QString& exec)
    {
        // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
        ASSERT_TRUE(vtest::WriteFile(file, ("[Desktop Entry]\nType=Application\nName=Browser\nExec=" + exec + "\n").toUtf8()));
    }

    // Opens the link in a process of its own, for what GLib reads once per process (the XDG
    // folders, its launch helper) to differ from this one's.
    static vtest::ProcessResult RunLinkProbe(const QList<QPair<QString, QString>>& env)
    {
        QProcessEnvironment extra;
        for (const auto& [name, value] : env)
            extra.insert(name, value);
        // The probe exits 0 when the link opened, or 1 after printing the message box's text, so
        // callers check the exit code and the output instead of a box.
        return vtest::RunProcess(S(BROWSER_PROBE), {kUrl}, 30000, extra);
    }
    static void WriteMimeapps(const QString& path, const QByteArray& defaults)
    {
        // The added association names other.desktop, which no test installs, so a browser found
        // through this file has to come from `defaults`. Those must be whole lines, each with its
        // newline.
        ASSERT_TRUE(vtest::WriteFile(path, "[Added Associations]\nx-scheme-handler/https=other.desktop;\n"
                                           "[Default Applications]\n" + defaults));
    }

    // Clicks the link (or does `open`); returns the text of the message box it shows,
    // dismissing it, or an empty text when none shows.
    QString ClickAndDismiss(const std::function<void()>& open = {})
    {
        QString shown;
        QTimer poll;
        // A modal box runs its own event loop inside the click, so the click does not return until
        // the box is closed. The timer fires within that loop, reads the box and accepts it;
        // without it the test would hang.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                EXPECT_EQ(box->windowTitle(), S("Vellory"));
                EXPECT_EQ(box->icon(), QMessageBox::Warning);
                box->accept();
            }
        });
        // Started before the link is opened, since nothing after the opening call runs while a box
        // is up.
        poll.start(10);
        if (open)
            open();
        else
            QTest::mouseClick(&label, Qt::LeftButton);
        return shown;
    }

    // The arguments the stand-in browser was started with (waits for it, generously).
    QStringList RecordedArgv() const
    {
        const QDeadlineTimer deadline(10000);
        // The recorder renames its finished file into place, so once the file exists it is
        // complete. If none comes in time, the open below fails and the empty list fails the
        // caller's comparison.
        while (!QFile::exists(argvFile) && !deadline.hasExpired())
            QTest::qWait(20);
        QFile f(argvFile);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // Skipping empty parts drops the one after the last newline; an empty argument would be
        // dropped too.
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // googletest builds a new fixture for each test, so the visited and hover states start afresh.
    CUrlLabel label{kUrl};
    QString argvFile;
};

} // namespace

TEST(OpenCommand, ErrorTextsFollowTheFailure)
{
    // An errno without a text of its own is shown by its number: on Linux E2BIG is 7 and EIO is 5.
    const struct {
        OpenUrlResult result;
        const char* why;
    } cases[] = {
        {{OpenUrlResult::NoAssociation, 0}, kNoBrowser},
        {{OpenUrlResult::StartFailed, ENOENT}, "The specified file was not found."},
        {{OpenUrlResult::StartFailed, EACCES}, "The operating system denied\naccess to the specified file."},
        {{OpenUrlResult::StartFailed, ENOMEM}, "There was not enough memory to complete the operation."},
        {{OpenUrlResult::StartFailed, E2BIG}, "Unknown Error (7) occurred."},
        {{OpenUrlResult::StartFailed, EIO}, "Unknown Error (5) occurred."}, // an errno, not a table code
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenErrorText(c.result), S("Unable to open hyperlink:\n\n") + S(c.why)) << c.why;
}

TEST(OpenCommand, LaunchErrorsStandForTheirErrno)
{
    // GLib numbers its spawn errors in its own way, so each is translated to the errno of the same
    // meaning. The G_IO_ERROR code, from another domain, comes back unchanged.
    const struct {
        GQuark domain;
        int code;
        int errnoValue;
    } cases[] = {
        {G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT, ENOENT},
        {G_SPAWN_ERROR, G_SPAWN_ERROR_ACCES, EACCES},
        {G_SPAWN_ERROR, G_SPAWN_ERROR_NOMEM, ENOMEM},
        {G_SPAWN_ERROR, G_SPAWN_ERROR_NOEXEC, ENOEXEC},
        {G_SPAWN_ERROR, G_SPAWN_ERROR_TOO_BIG, E2BIG},
        {G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, G_IO_ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        GError* error = g_error_new_literal(c.domain, c.code, "failed");
        EXPECT_EQ(ErrnoOfLaunchError(error), c.errnoValue) << c.code;
        // The test owns the error it made, so it frees one in each round.
        g_error_free(error);
    }
    EXPECT_EQ(OpenErrorText({OpenUrlResult::StartFailed, ENOEXEC}),
              S("Unable to open hyperlink:\n\nThe program file is invalid\n(not an ELF program or an error in its image)."));
}

TEST_F(Link, EachExecFormStartsTheBrowserWithTheUrlAsItsOwnArgument)
{
    const QString recorder = S(ARGV_RECORDER);
    // In the quoted case the entry holds "--name=\"x\"" and 100%%, which must arrive as the two
    // arguments --name="x" and 100%, without the outer quotes and with a single percent sign.
    const struct {
        const char* id;
        QString exec;
        QStringList args; // after the program
    } cases[] = {
        {"single.desktop", recorder + S(" --new-window %u"), {S("--new-window"), kUrl}},
        {"list.desktop", recorder + S(" %U --private-window"), {kUrl, S("--private-window")}},
        {"joined.desktop", recorder + S(" --url=%u"), {S("--url=") + kUrl}},
        {"quotedpath.desktop", u'"' + recorder + S("\" \"--name=\\\"x\\\"\" 100%% %u"),
         {S("--name=\"x\""), S("100%"), kUrl}},
        // An entry without a field code takes no address: it is started as it stands.
        {"none.desktop", recorder + S(" --app"), {S("--app")}},
    };
    // Each case its own entry and list, written before GIO first looks.
    for (const auto& c : cases) {
        const QString root = vtest::TestRoot() + u'/' + S(c.id);
        InstallEntryAt(root + S("/applications/") + S(c.id), c.exec);
        WriteMimeapps(root + S("/config/mimeapps.list"), "x-scheme-handler/https=" + QByteArray(c.id) + "\n");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The record of the case before must go first, or RecordedArgv would find it at once and
        // return the wrong arguments.
        QFile::remove(argvFile);
        const QString root = vtest::TestRoot() + u'/' + S(c.id);
        const auto run = RunLinkProbe({{S("XDG_CONFIG_HOME"), root + S("/config")}, {S("XDG_DATA_HOME"), root}});
        ASSERT_EQ(run.exitCode, 0) << run.out.constData();
        // The recorder writes its arguments from argv[0] on, so the program's path comes first.
        EXPECT_EQ(RecordedArgv(), QStringList{recorder} + c.args);
    }
}

TEST_F(Link, AnEntryThatIsNotInstalledGivesWayToTheNextOne)
{
    // The desktop's own file comes first; its https entry is missing, so the HTML one is used.
    qputenv("XDG_CURRENT_DESKTOP", "Test:Other");
    // The list's name is made from the first name in XDG_CURRENT_DESKTOP in lower case: "Test"
    // gives test-mimeapps.list.
    WriteMimeapps(ConfigHome() + S("/test-mimeapps.list"), "x-scheme-handler/https=missing.desktop;\n");
    WriteMimeapps(qEnvironmentVariable("XDG_DATA_HOME") + S("/applications/mimeapps.list"),
                  "text/html=gone.desktop;html.desktop;\n");
    // Of the ids in the two lists only html.desktop gets an entry, so the lookup has to pass over
    // missing, other and gone, and then take the second name given for text/html.
    InstallEntry(S("html.desktop"), S(ARGV_RECORDER) + S(" --html %u"));
    // Asking for the id first tells a wrong lookup apart from a start that failed.
    EXPECT_EQ(FindBrowserId(), S("html.desktop"));
    EXPECT_EQ(ClickAndDismiss(), QString());
    EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), S("--html"), kUrl}));
}

TEST_F(Link, ADesktopIdInASubFolderOfApplications)
{
    // applications/vendor/web.desktop has the id "vendor-web.desktop".
    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=vendor-web.desktop\n");
    InstallEntry(S("vendor/web.desktop"), S(ARGV_RECORDER) + S(" --vendor %u"));
    EXPECT_EQ(FindBrowserId(), S("vendor-web.desktop"));
    EXPECT_EQ(ClickAndDismiss(), QString());
    EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), S("--vendor"), kUrl}));
}

TEST_F(Link, AnAddedAssociationServesWhenNoDefaultIsNamed)
{
    // Written directly because WriteMimeapps would add a default section and name other.desktop
    // instead.
    ASSERT_TRUE(vtest::WriteFile(ConfigHome() + S("/mimeapps.list"),
                                 "[Added Associations]\nx-scheme-handler/https=added.desktop;\n"));
    InstallEntry(S("added.desktop"), S(ARGV_RECORDER) + S(" --added %u"));
    EXPECT_EQ(FindBrowserId(), S("added.desktop"));
    EXPECT_EQ(ClickAndDismiss(), QString());
    EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), S("--added"), kUrl}));
}

TEST_F(Link, NoAssociationBeepsAndSaysSoAndAllowsAnotherTry)
{
    EXPECT_EQ(ClickAndDismiss(), S("Unable to open hyperlink:\n\n") + S(kNoBrowser));
    // A failed opening must leave the link unvisited; the same label is then clicked again below.
    EXPECT_FALSE(label.IsVisited());

    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    InstallEntry(S("browser.desktop"), S(ARGV_RECORDER) + S(" %u"));
    // GIO learns of changed folders from its file monitors, a moment later.
    const QDeadlineTimer deadline(10000);
    // qWait runs the event loop between the tries, which gives the monitors' notices a chance to
    // arrive. Clicking without this wait could still meet the old state and show the box again.
    while (FindBrowserId().isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
    EXPECT_EQ(ClickAndDismiss(), QString());
    EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), kUrl}));
}

TEST_F(Link, TheBrowserStartsWithNoSignalBlocked)
{
    // The program blocks signals in threads of its own; the browser must not inherit that.
    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    InstallEntry(S("browser.desktop"), S(ARGV_RECORDER) + S(" %u"));
    qputenv("VELLORY_ARGV_SIGBLK", "1");
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // A thread's signal mask passes to the processes it starts, through fork and exec, so blocking
    // here, around the click, puts the mask at risk of reaching the browser.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    EXPECT_EQ(ClickAndDismiss(), QString());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Each blocked signal n sets bit n - 1 of this mask: inherited SIGINT (2) and SIGTERM (15)
    // would show as 4002 at the end in place of the zeros.
    EXPECT_EQ(RecordedArgv(), (QStringList{S("SigBlk:\t0000000000000000"), S(ARGV_RECORDER), kUrl}));
}

TEST_F(Link, AnEntryWhoseProgramIsNotInstalledIsPassedOver)
{
    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    // GIO does not load an entry whose program cannot be found, so this ends as "no browser" and
    // not as a failed start with "file not found".
    InstallEntry(S("browser.desktop"), vtest::TestRoot() + S("/no/such/browser %u"));
    EXPECT_EQ(FindBrowserId(), QString());
    EXPECT_EQ(ClickAndDismiss(), S("Unable to open hyperlink:\n\n") + S(kNoBrowser));
    EXPECT_FALSE(label.IsVisited());
}

TEST_F(Link, AStartThatFailsIsReported)
{
    // GIO starts every program through its launch helper; GLib lets a test name the helper, so
    // a helper that is missing or not executable makes the start itself fail.
    const QString notExecutable = vtest::TestRoot() + S("/plain-file");
    // The file exists but has no execute permission, so running it gives EACCES where the missing
    // helper gives ENOENT.
    ASSERT_TRUE(vtest::WriteFile(notExecutable, "#!/bin/sh\n"));
    const struct {
        QString helper;
        const char* why;
    } cases[] = {
        {vtest::TestRoot() + S("/no/such/helper"), "The specified file was not found."},
        {notExecutable, "The operating system denied\naccess to the specified file."},
    };
    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    InstallEntry(S("browser.desktop"), S(ARGV_RECORDER) + S(" %u"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Only the helper differs between the rounds; the entry and the list are found through the
        // XDG folders the probe inherits.
        const auto run = RunLinkProbe({{S("GIO_LAUNCH_DESKTOP"), c.helper}});
        EXPECT_EQ(run.exitCode, 1);
        // The newline at the end comes from the probe's puts.
        EXPECT_EQ(QString::fromUtf8(run.out), S("Unable to open hyperlink:\n\n") + S(c.why) + u'\n');
    }
    EXPECT_FALSE(QFile::exists(argvFile));
}

TEST_F(Link, HoverColourOnEnterAndBackOnLeave)
{
    const QColor link(0, 0, 238), hover(85, 26, 139);
    EXPECT_EQ(label.TextColour(), link);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), link);
    EXPECT_EQ(label.toolTip(), kUrl);
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);

    // Enter and leave are sent straight to the label, so the result does not depend on where the
    // real pointer is.
    QEnterEvent enter(QPointF(2, 2), label.mapToGlobal(QPointF(2, 2)), label.mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(&label, &enter);
    EXPECT_TRUE(label.IsOver());
    EXPECT_EQ(label.palette().color(QPalette::WindowText), hover);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&label, &leave);
    EXPECT_FALSE(label.IsOver());
    EXPECT_EQ(label.palette().color(QPalette::WindowText), link);
}

TEST_F(Link, TabReachesTheLinkWhichShowsItsFocusAndEnterOrSpaceOpensIt)
{
    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    InstallEntry(S("browser.desktop"), S(ARGV_RECORDER) + S(" %u"));
    // The fixture's label stands alone, so a window with a check box before a second link gives
    // Tab somewhere to come from. The children belong to the window and are deleted with it.
    QWidget window;
    auto* box = new QCheckBox(S("&Before"), &window);
    auto* link = new CUrlLabel(kUrl, &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(box);
    layout->addWidget(link);
    window.show();
    window.activateWindow();
    // A widget has the keyboard focus only while its window is active, so hasFocus below would
    // fail without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Taken before the focus moves, as the picture to compare the focused link with.
    const QImage unfocused = link->grab().toImage();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab);
    ASSERT_TRUE(link->hasFocus());
    // The focus frame is drawn: the link looks otherwise than without the focus.
    EXPECT_NE(link->grab().toImage(), unfocused);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        // Without this the Space round could pass on the record that Return left behind.
        QFile::remove(argvFile);
        EXPECT_EQ(ClickAndDismiss([&] { QTest::keyClick(link, key); }), QString()) << key;
        EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), kUrl})) << key;
    }
}
