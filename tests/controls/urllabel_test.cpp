#include "controls/browserlaunch.h"
#include "controls/desktopexec.h"
#include "controls/urllabel.h"
#include "support/testenv.h"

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
#include <functional>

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
        qunsetenv("XDG_CURRENT_DESKTOP");
        argvFile = root + S("/argv.txt");
        qputenv("VELLORY_ARGV_FILE", QFile::encodeName(argvFile));
        label.show();
    }

    static QString ConfigHome() { return qEnvironmentVariable("XDG_CONFIG_HOME"); }
    static QString Applications() { return qEnvironmentVariable("XDG_DATA_HOME") + S("/applications"); }

    static void InstallEntry(const QString& id, const QString& exec)
    {
        ASSERT_TRUE(vtest::WriteFile(Applications() + u'/' + id,
                                     ("[Desktop Entry]\nType=Application\nName=Browser\nExec=" + exec + "\n").toUtf8()));
    }
    static void WriteMimeapps(const QString& path, const QByteArray& defaults)
    {
        ASSERT_TRUE(vtest::WriteFile(path, "[Added Associations]\nx-scheme-handler/https=other.desktop;\n"
                                           "[Default Applications]\n" + defaults));
    }

    // Clicks the link (or does `open`); returns the text of the message box it shows,
    // dismissing it, or an empty text when none shows.
    QString ClickAndDismiss(const std::function<void()>& open = {})
    {
        QString shown;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                EXPECT_EQ(box->windowTitle(), S("Vellory"));
                EXPECT_EQ(box->icon(), QMessageBox::Warning);
                box->accept();
            }
        });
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
        while (!QFile::exists(argvFile) && !deadline.hasExpired())
            QTest::qWait(20);
        QFile f(argvFile);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    CUrlLabel label{kUrl};
    QString argvFile;
};

} // namespace

TEST(OpenCommand, CutsTheExecLineAtItsFirstFieldCodeAndAppendsTheUrl)
{
    const struct {
        const char* exec;
        QStringList argv;
    } cases[] = {
        // A quoted field code after the program and an option.
        {"browser --new-window \"%u\"", {S("browser"), S("--new-window"), kUrl}},
        // A bare field code with options after it: they are dropped.
        {"browser %U --private --x", {S("browser"), kUrl}},
        // No field code: the URL follows.
        {"browser --app", {S("browser"), S("--app"), kUrl}},
        // Quoting and escapes of the program path; %% and the deprecated codes.
        {"\"/opt/My Browser/run\" \"--name=\\\"x\\\"\" %i 100%% %f", {S("/opt/My Browser/run"), S("--name=\"x\""), S("100%"), kUrl}},
        {"browser --url=%u", {S("browser"), S("--url="), kUrl}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenCommandFor(S(c.exec), kUrl), c.argv) << c.exec;
    EXPECT_EQ(UnescapeDesktopValue(S("a\\sb\\\\c\\q")), S("a b\\c\\q"));
}

TEST(OpenCommand, ErrorTextsFollowTheFailure)
{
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

TEST_F(Link, EachExecFormStartsTheBrowserWithTheUrlAsItsOwnArgument)
{
    const QString recorder = S(ARGV_RECORDER);
    const struct {
        QString exec;
        QStringList args; // after the program
    } cases[] = {
        {recorder + S(" --new-window \"%u\""), {S("--new-window"), kUrl}},
        {recorder + S(" %U --private-window"), {kUrl}},
        {recorder + S(" --app"), {S("--app"), kUrl}},
    };
    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    for (const auto& c : cases) {
        QFile::remove(argvFile);
        InstallEntry(S("browser.desktop"), c.exec);
        EXPECT_EQ(ClickAndDismiss(), QString()) << c.exec.toStdString();
        EXPECT_EQ(RecordedArgv(), QStringList{recorder} + c.args) << c.exec.toStdString();
        EXPECT_TRUE(label.IsVisited());
    }
}

TEST_F(Link, AnEntryThatIsNotInstalledGivesWayToTheNextOne)
{
    // The desktop's own file comes first; its https entry is missing, so the HTML one is used.
    qputenv("XDG_CURRENT_DESKTOP", "Test:Other");
    WriteMimeapps(ConfigHome() + S("/test-mimeapps.list"), "x-scheme-handler/https=missing.desktop;\n");
    WriteMimeapps(qEnvironmentVariable("XDG_DATA_HOME") + S("/applications/mimeapps.list"),
                  "text/html=gone.desktop;html.desktop;\n");
    InstallEntry(S("html.desktop"), S(ARGV_RECORDER) + S(" --html %u"));
    EXPECT_EQ(FindBrowserExec(), S(ARGV_RECORDER) + S(" --html %u"));
    EXPECT_EQ(ClickAndDismiss(), QString());
    EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), S("--html"), kUrl}));
}

TEST_F(Link, NoAssociationBeepsAndSaysSoAndAllowsAnotherTry)
{
    EXPECT_EQ(ClickAndDismiss(), S("Unable to open hyperlink:\n\n") + S(kNoBrowser));
    EXPECT_FALSE(label.IsVisited());

    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    InstallEntry(S("browser.desktop"), S(ARGV_RECORDER) + S(" %u"));
    EXPECT_EQ(ClickAndDismiss(), QString());
    EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), kUrl}));
}

TEST_F(Link, AProgramThatDoesNotExistIsReported)
{
    WriteMimeapps(ConfigHome() + S("/mimeapps.list"), "x-scheme-handler/https=browser.desktop\n");
    InstallEntry(S("browser.desktop"), vtest::TestRoot() + S("/no/such/browser %u"));
    EXPECT_EQ(ClickAndDismiss(), S("Unable to open hyperlink:\n\nThe specified file was not found."));
    EXPECT_FALSE(label.IsVisited());
    EXPECT_FALSE(QFile::exists(argvFile));
}

TEST_F(Link, HoverColourOnEnterAndBackOnLeave)
{
    const QColor link(0, 0, 238), hover(85, 26, 139);
    EXPECT_EQ(label.TextColour(), link);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), link);
    EXPECT_EQ(label.toolTip(), kUrl);
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);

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
    QWidget window;
    auto* box = new QCheckBox(S("&Before"), &window);
    auto* link = new CUrlLabel(kUrl, &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(box);
    layout->addWidget(link);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QImage unfocused = link->grab().toImage();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab);
    ASSERT_TRUE(link->hasFocus());
    // The focus frame is drawn: the link looks otherwise than without the focus.
    EXPECT_NE(link->grab().toImage(), unfocused);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        QFile::remove(argvFile);
        EXPECT_EQ(ClickAndDismiss([&] { QTest::keyClick(link, key); }), QString()) << key;
        EXPECT_EQ(RecordedArgv(), (QStringList{S(ARGV_RECORDER), kUrl})) << key;
    }
}
