// The main window and the popup on a real X server with a window manager and a 48-pixel panel
// at the bottom of the screen, at the scales 1 and 2: nothing crosses the etched title, the
// window's title bar is on the screen at its first placement, the popup stays in the work
// area, the charset list does not scroll sideways. Checked through the widgets' geometry, as
// the program itself (a child process on the server) reports it.

#include "x11session.h"

#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "x11/x11display.h"

#include <QDir>
#include <QHash>
#include <QProcess>
#include <QRect>

#include <gtest/gtest.h>

namespace {

constexpr int kPanelHeight = 48;
constexpr int kScreenWidth = 1280, kScreenHeight = 1024; // the session's screen

// A panel as desktops have one: a dock window along the bottom edge that reserves its strip
// (_NET_WM_STRUT_PARTIAL), which the window manager takes out of the work area.
class Panel {
public:
    explicit Panel(X11Display& display) : m_display(display)
    {
        xcb_connection_t* c = display.Connection();
        m_window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, m_window, display.Root(), 0, kScreenHeight - kPanelHeight,
                          kScreenWidth, kPanelHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0,
                          nullptr);
        xcb_ewmh_connection_t& ewmh = display.Ewmh();
        xcb_atom_t dock = ewmh._NET_WM_WINDOW_TYPE_DOCK;
        xcb_ewmh_set_wm_window_type(&ewmh, m_window, 1, &dock);
        xcb_ewmh_wm_strut_partial_t strut{};
        strut.bottom = kPanelHeight;
        strut.bottom_start_x = 0;
        strut.bottom_end_x = kScreenWidth - 1;
        xcb_ewmh_set_wm_strut_partial(&ewmh, m_window, strut);
        xcb_ewmh_set_wm_strut(&ewmh, m_window, 0, 0, 0, kPanelHeight);
        xcb_map_window(c, m_window);
        display.Sync();
    }
    ~Panel()
    {
        xcb_destroy_window(m_display.Connection(), m_window);
        m_display.Sync();
    }
    // Whether the window manager has taken the strip out of its work area.
    bool Reserved()
    {
        xcb_ewmh_get_workarea_reply_t area;
        if (!xcb_ewmh_get_workarea_reply(&m_display.Ewmh(), xcb_ewmh_get_workarea(&m_display.Ewmh(), 0), &area,
                                         nullptr))
            return false;
        const bool reserved = area.workarea_len > 0 && int(area.workarea[0].height) == kScreenHeight - kPanelHeight;
        xcb_ewmh_get_workarea_reply_wipe(&area);
        return reserved;
    }

private:
    X11Display& m_display;
    xcb_window_t m_window;
};

// The probe's lines by name; names that come several times keep every rectangle.
QHash<QString, QList<QList<int>>> Measure(const QString& scale)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(VELLORY_SCREEN_PROBE), {});
    EXPECT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().constData();
    QHash<QString, QList<QList<int>>> lines;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2)
            continue;
        QList<int> numbers;
        for (qsizetype i = 1; i < fields.size(); ++i)
            numbers << fields[i].toInt();
        lines[QString::fromUtf8(fields[0])] << numbers;
    }
    return lines;
}

QRect Rect(const QList<int>& n) { return n.size() == 4 ? QRect(n[0], n[1], n[2], n[3]) : QRect(); }

std::string Text(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

class Screen : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.Start());
        WriteSettingFlag(QString::fromLatin1(Settings::kRBL), QString::fromLatin1(Settings::kEnabled), 0);
        for (const char* sub : {"cur", "new", "tmp"})
            QDir().mkpath(qEnvironmentVariable("MAILDIR") + QLatin1Char('/') + QLatin1String(sub));
        display = X11Display::Open();
        ASSERT_TRUE(display);
    }

    vtest::X11Session session;
    std::unique_ptr<X11Display> display;
};

} // namespace

TEST_P(Screen, TheWindowAndThePopupKeepToTheScreenAndTheWorkArea)
{
    Panel panel(*display);
    ASSERT_TRUE(vtest::WaitUntil([&] { return panel.Reserved(); }));
    const double scale = QString::fromLatin1(GetParam()).toDouble();
    const auto m = Measure(QString::fromLatin1(GetParam()));
    ASSERT_TRUE(m.contains(QStringLiteral("popup"))) << "the probe reported nothing";

    const QRect screen = Rect(m[QStringLiteral("screen")][0]);
    const QRect available = Rect(m[QStringLiteral("available")][0]);
    EXPECT_EQ(screen.size(), QSize(qRound(kScreenWidth / scale), qRound(kScreenHeight / scale)));
    EXPECT_EQ(available.bottom() + 1, screen.height() - qRound(kPanelHeight / scale)) << Text(available);

    // The popup stands in the work area, clear of the panel and its tray icons.
    const QRect popup = Rect(m[QStringLiteral("popup")][0]);
    EXPECT_TRUE(available.contains(popup)) << Text(popup) << " in " << Text(available);
    EXPECT_GT(popup.height(), 100);

    // The first placement keeps the whole window, its title bar first, on the screen.
    const QRect frame = Rect(m[QStringLiteral("frame")][0]);
    const QRect client = Rect(m[QStringLiteral("client")][0]);
    EXPECT_LT(frame.top(), client.top()); // framed: a title bar above the client area
    EXPECT_TRUE(available.contains(QRect(frame.topLeft(), QSize(frame.width(), client.top() - frame.top()))))
        << Text(frame) << " in " << Text(available);

    // Nothing of the sheet crosses the etched title, and both lie inside the window.
    const QRect inWindow(QPoint(0, 0), client.size());
    const QRect sheet = Rect(m[QStringLiteral("sheet")][0]);
    const QRect title = Rect(m[QStringLiteral("title")][0]);
    EXPECT_FALSE(sheet.intersects(title)) << Text(sheet) << " and " << Text(title);
    EXPECT_TRUE(inWindow.contains(title)) << Text(title);
    for (const QList<int>& page : m[QStringLiteral("page")]) {
        EXPECT_TRUE(sheet.contains(Rect(page))) << Text(Rect(page));
        EXPECT_FALSE(Rect(page).intersects(title)) << Text(Rect(page));
    }

    EXPECT_EQ(m[QStringLiteral("charset-scrollbar")][0], QList<int>{0});
    const QList<int> columns = m[QStringLiteral("charset-columns")][0];
    EXPECT_LE(columns[0], columns[1]);
}

INSTANTIATE_TEST_SUITE_P(Scales, Screen, ::testing::Values("1", "2"));
