#include "popup/dlgmsn.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

namespace {

QRect Screen() { return QGuiApplication::primaryScreen()->geometry(); }

class Popup : public ::testing::Test {
protected:
    void SetUp() override { popup.CreatePopup(); }

    // One animation step driven by hand, so the geometry can be checked after every step.
    void Step() { popup.OnTimer(CDlgMSN::kTimerStep); }

    void OpenFully(const QString& text = QStringLiteral("mail"))
    {
        popup.ShowPopup(text);
        while (!popup.IsHolding())
            Step();
    }

    // The popup's bottom edge and right edge stay where they were put.
    void ExpectAnchored()
    {
        EXPECT_EQ(popup.geometry().bottom() + 1, Screen().height() - CDlgMSN::kBottomMargin);
        EXPECT_EQ(popup.geometry().right() + 1, Screen().width());
    }

    CDlgMSN popup;
};

} // namespace

TEST_F(Popup, StartsHiddenOnePixelHighAtTheLowerRight)
{
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(popup.height(), 1);
    EXPECT_EQ(popup.geometry().top(), Screen().height() - 36);
    ExpectAnchored();
    EXPECT_GT(popup.width(), 100);
}

TEST_F(Popup, RollsOpenHoldsAndRollsShutTwoPixelsAStep)
{
    const int width = popup.width();
    popup.ShowPopup(QStringLiteral("New mail"));
    EXPECT_TRUE(popup.IsStepping());
    for (int h = 3; h <= 119; h += 2) {
        Step();
        ASSERT_TRUE(popup.isVisible());
        ASSERT_EQ(popup.height(), h);
        ASSERT_EQ(popup.width(), width);
        ExpectAnchored();
    }
    // The step that would reach 120 leaves the window as it is and starts the hold.
    Step();
    EXPECT_EQ(popup.height(), 119);
    EXPECT_FALSE(popup.IsStepping());
    EXPECT_TRUE(popup.IsHolding());
    // The hold runs out once.
    popup.OnTimer(CDlgMSN::kTimerHold);
    EXPECT_FALSE(popup.IsHolding());
    EXPECT_TRUE(popup.IsStepping());
    for (int h = 117; h >= 1; h -= 2) {
        Step();
        ASSERT_TRUE(popup.isVisible());
        ASSERT_EQ(popup.height(), h);
        ExpectAnchored();
    }
    Step();
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(popup.height(), 1);
    EXPECT_FALSE(popup.IsStepping());
    ExpectAnchored();
}

TEST_F(Popup, ShowPopupWhileOpenChangesTheTextAndStartsAFreshHold)
{
    OpenFully(QStringLiteral("first"));
    popup.ShowPopup(QStringLiteral("second"));
    EXPECT_EQ(popup.Text(), QStringLiteral("second"));
    EXPECT_TRUE(popup.IsStepping());
    Step();
    EXPECT_EQ(popup.height(), 119);
    EXPECT_TRUE(popup.IsHolding());
    EXPECT_FALSE(popup.IsStepping());
}

TEST_F(Popup, ShowPopupWhileClosingGrowsAgainFromTheCurrentHeight)
{
    OpenFully();
    popup.OnTimer(CDlgMSN::kTimerHold);
    for (int i = 0; i < 20; ++i)
        Step();
    ASSERT_EQ(popup.height(), 79);
    popup.ShowPopup(QStringLiteral("again"));
    Step();
    EXPECT_EQ(popup.height(), 81);
    ExpectAnchored();
}

TEST_F(Popup, AClickWhileOpeningTurnsItAtOnce)
{
    popup.ShowPopup(QStringLiteral("x"));
    for (int i = 0; i < 10; ++i)
        Step();
    ASSERT_EQ(popup.height(), 21);
    QTest::mouseClick(&popup, Qt::LeftButton, {}, QPoint(popup.width() / 2, 10));
    Step();
    EXPECT_EQ(popup.height(), 19);
}

TEST_F(Popup, AClickWhileOpenCancelsTheHoldForGood)
{
    OpenFully();
    QTest::mouseClick(&popup, Qt::LeftButton, {}, QPoint(popup.width() / 2, 50));
    EXPECT_FALSE(popup.IsHolding());
    Step();
    EXPECT_EQ(popup.height(), 117);
    while (popup.isVisible())
        Step();
    // The next showing is not cut short by the hold of the one the click ended.
    OpenFully();
    EXPECT_TRUE(popup.IsHolding());
    EXPECT_EQ(popup.height(), 119);
}

TEST_F(Popup, ItsOwnTimersRollItOpenAndAClickRollsItShut)
{
    popup.ShowPopup(QStringLiteral("timed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup.IsHolding(); }, 5000));
    EXPECT_EQ(popup.height(), 119);
    QTest::mouseClick(&popup, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup.isVisible(); }, 5000));
    EXPECT_EQ(popup.height(), 1);
    ExpectAnchored();
}

TEST_F(Popup, AsksForATopmostWindowThatTakesNoFocus)
{
    // The offscreen platform activates every window it shows, so here the request is what can
    // be seen; scripts/screenshot-tray checks under a real window manager that the focus stays.
    EXPECT_TRUE(popup.testAttribute(Qt::WA_ShowWithoutActivating));
    const Qt::WindowFlags flags = popup.windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_EQ(popup.focusPolicy(), Qt::NoFocus);
}

namespace {

QImage FaceOf(CDlgMSN& popup, const QString& text)
{
    popup.ShowPopup(text);
    while (!popup.IsHolding())
        popup.OnTimer(CDlgMSN::kTimerStep);
    return popup.grab().toImage();
}

} // namespace

TEST_F(Popup, EmptyTextShowsAPlainFaceInTheBackgroundColour)
{
    const QImage face = FaceOf(popup, QString());
    const QColor back(210, 253, 239);
    for (int y = 10; y < face.height() - 10; y += 7)
        for (int x = 10; x < face.width() - 10; x += 7)
            ASSERT_EQ(face.pixelColor(x, y), back) << x << "," << y;
}

// Rows of the image on which the two images differ.
int DifferingRows(const QImage& a, const QImage& b)
{
    int rows = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) {
                ++rows;
                break;
            }
    return rows;
}

// Far enough in to leave the frame out.
constexpr int kInside = 6;

// Runs of rows that hold ink (anything but the background): the lines of text shown.
int TextLines(const QImage& face)
{
    int lines = 0;
    bool inLine = false;
    for (int y = kInside; y < face.height() - kInside; ++y) {
        bool ink = false;
        for (int x = kInside; x < face.width() - kInside && !ink; ++x)
            ink = face.pixelColor(x, y) != CDlgMSN::kBackColor;
        lines += ink && !inLine;
        inLine = ink;
    }
    return lines;
}

TEST_F(Popup, AmpersandsGetTheMnemonicTreatment)
{
    // A single "&" is not shown and underlines what follows; a doubled one shows as one.
    const QImage doubled = FaceOf(popup, QStringLiteral("R&&D"));
    const QImage single = FaceOf(popup, QStringLiteral("R&D"));
    const QImage plain = FaceOf(popup, QStringLiteral("RD"));
    EXPECT_GT(DifferingRows(doubled, plain), 4);   // a whole glyph more
    const int underline = DifferingRows(single, plain);
    EXPECT_GE(underline, 1);
    EXPECT_LE(underline, 2);
}

TEST_F(Popup, TextIsBlackCentredAndWrapsWithinTheFace)
{
    EXPECT_EQ(TextLines(FaceOf(popup, QStringLiteral("From: someone"))), 1);
    const QImage face = FaceOf(popup, QStringLiteral("From: someone\r\nSubject: a rather long subject "
                                                     "line that cannot fit into one line of the popup"));
    EXPECT_GE(TextLines(face), 3);
    // Centred: the first line's ink is balanced about the middle within a few pixels.
    int left = face.width(), right = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < face.width(); ++x)
            if (face.pixelColor(x, y) == QColor(0, 0, 0)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    EXPECT_NEAR(left, face.width() - 1 - right, 4);
}

TEST_F(Popup, LongTextStaysInsideTheFrame)
{
    const QImage empty = FaceOf(popup, QString());
    QString longText;
    for (int i = 0; i < 40; ++i)
        longText += QStringLiteral("Subject: line %1 of a message whose text is far too long\r\n").arg(i);
    longText += QString(300, u'W'); // one word wider than the popup
    const QImage full = FaceOf(popup, longText);
    ASSERT_EQ(full.size(), empty.size());
    ASSERT_GE(TextLines(full), 4);
    // The frame (the dialog frame and the client edge) is drawn as with no text at all.
    const QRect inside = QRect(QPoint(0, 0), full.size()).adjusted(5, 5, -5, -5);
    EXPECT_TRUE(QRect(QPoint(0, 0), full.size()).adjusted(5, 5, -5, -5).contains(popup.TextArea()));
    for (int y = 0; y < full.height(); ++y)
        for (int x = 0; x < full.width(); ++x)
            if (!inside.contains(x, y))
                ASSERT_EQ(full.pixel(x, y), empty.pixel(x, y)) << x << "," << y;
}

TEST(PopupSession, AWaylandSessionGetsTheDesktopsNotificationsInsteadOfTheWindow)
{
    struct Case {
        const char* variable;
        const char* value;
        bool notifications;
    };
    const Case cases[] = {
        {"XDG_SESSION_TYPE", "wayland", true},
        {"XDG_SESSION_TYPE", "Wayland", true},
        {"WAYLAND_DISPLAY", "wayland-0", true},
        {"XDG_SESSION_TYPE", "x11", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + '=' + c.value);
        qputenv(c.variable, c.value);
        CDlgMSN popup;
        popup.CreatePopup();
        EXPECT_EQ(popup.UsesDesktopNotifications(), c.notifications);
        qunsetenv(c.variable);
    }
}
