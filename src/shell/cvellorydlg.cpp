#include "cvellorydlg.h"

#include "autostart.h"
#include "imaptraywatch.h"
#include "controls/simplecombobox.h"
#include "controls/dialogunits.h"
#include "programicon.h"
#include "rbl/rblcheck.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "updater.h"
#include "windowpicker.h"
#include "hook/windowmessage.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyleHints>
#include <QTimerEvent>

#include <algorithm>

namespace {

// Template 102, in dialog units.
const QRect kClient(0, 0, 320, 183);
const QRect kApplyButton(263, 23, 50, 14);
const QRect kHideButton(263, 50, 50, 14);
const QRect kCloseButton(263, 79, 50, 14);   // hidden: Close is the tray menu's
const QRect kSheetPlace(6, 7, 248, 155);     // where the options sheet goes
const QRect kTitlePlace(7, 164, 108, 16);    // the painted product name
// The sheet stands this many pixels left of and above its place.
constexpr int kSheetOffset = 7;

const char kProductName[] = "Vellory";
// How long "Pick a window" waits for the click.
constexpr int kPickWindowMs = 15000;

// No mail client configured: the single click on the tray icon opens the options instead.
bool MailClientConfigured()
{
    const auto value = [](const char* key) {
        return ReadSettingText(QString::fromLatin1(Settings::kMailClient), QString::fromLatin1(key), QString());
    };
    return !value(Settings::kWindowClass).isEmpty() || !value(Settings::kProgram).isEmpty();
}

// Hosts of the StatusNotifierItem kind send no double click; there the middle click opens
// the options too.
bool StatusNotifierTray()
{
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(watcher))
        return false;
    QDBusInterface w(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
    return w.property("IsStatusNotifierHostRegistered").toBool();
}

// The etched product name below the options sheet; clicks pass through.
class EtchedTitle : public QWidget {
public:
    EtchedTitle(const QFont& font, QWidget* parent) : QWidget(parent), m_font(font)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // A light copy one pixel down and right, the shadow colour on top.
        QPainter painter(this);
        const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
        painter.setFont(m_font);
        painter.setPen(palette().color(QPalette::Light));
        painter.drawText(rect().translated(1, 1), flags, QString::fromLatin1(kProductName));
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawText(rect(), flags, QString::fromLatin1(kProductName));
    }

private:
    const QFont m_font;
};

} // namespace

CVelloryDlg::CVelloryDlg(const QString& commandLine, RBLChecker& rbl, ImapTrayWatch* imap)
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                           | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_strCommandLine(commandLine),
      m_hIcon(ProgramIcon()),
      m_screener(m_watcher, rbl, &m_announcer),
      m_tray(m_hIcon, this, [this] { OnCommand(kCmdOptions); }, [this] { OnCommand(kCmdClose); }),
      m_rbl(rbl),
      m_imap(imap)
{
    setObjectName(QString::fromLatin1(kProductName));
    setWindowTitle(QString::fromLatin1(kProductName));
    m_fontTitle.setFamily(QStringLiteral("Arial"));
    m_fontTitle.setPixelSize(24);
    m_fontTitle.setBold(true);
    m_fontTitle.setItalic(true);
    m_pageRBL.SetZoneStateQuery([&rbl](const QString& zone) { return rbl.ZoneStateText(zone); });
    // The Test asks the zones the RBL page shows, Applied or not, once it has been shown.
    m_pageMail.SetZoneSource([this] {
        return m_pageRBL.HasWindow() ? m_pageRBL.ServerCombo()->Entries() : StoredZones();
    });
    m_pageMail.SetWindowPicker([](QString* error) { return PickWindowClass(kPickWindowMs, error); });

    m_rbl.SetStatusListener([this](const QString& status) { ShowDnsStatus(status); });

    OnInitDialog();
}

CVelloryDlg::~CVelloryDlg()
{
    m_rbl.SetStatusListener({});
}

void CVelloryDlg::ShowDnsStatus(const QString& status)
{
    m_dnsStatus.setText(status);
    m_dnsStatus.setToolTip(status);
    m_dnsStatus.setVisible(!status.isEmpty());
    ShowTrayToolTip();
}

void CVelloryDlg::ShowTrayToolTip()
{
    m_tray.ShowStates(QString::fromLatin1(kProductName), {StoreStateText(), m_dnsStatus.text()});
}

void CVelloryDlg::OnInitDialog()
{
    const DialogBaseUnits base = BaseUnitsOf(font());
    setFixedSize(DialogUnitsToPixels(kClient, base).size());
    setWindowIcon(m_hIcon);
    struct Button {
        int id;
        const char* text;
        QRect place;
        bool visible;
    };
    const Button buttons[] = {
        {kCmdApply, "&Apply", kApplyButton, true},
        {kCmdHide, "&Hide", kHideButton, true},
        {kCmdClose, "&Close", kCloseButton, false},
    };
    for (const Button& b : buttons) {
        auto* button = new QPushButton(tr(b.text), this);
        button->setGeometry(DialogUnitsToPixels(b.place, base));
        button->setVisible(b.visible);
        button->setAutoDefault(false);
        button->setDefault(b.id == kCmdApply);
        connect(button, &QPushButton::clicked, this, [this, id = b.id] { OnCommand(id); });
    }

    // Before the watching starts: its first checks may find the zones silent. Placed beside the
    // title once the sheet is in.
    m_dnsStatus.setParent(this);
    m_dnsStatus.setObjectName(QStringLiteral("dnsStatus"));
    m_dnsStatus.setTextFormat(Qt::PlainText);
    ShowDnsStatus(m_rbl.DnsStatus());

    StartWatching();
    EmbedOptionsSheet();
    // The sheet is taller than the template's place for it (its tabs and the pages' frames
    // need more than the template was drawn with), so the title stands below the sheet and
    // the window grows by as much, keeping the template's margin under the title.
    QRect titlePlace = DialogUnitsToPixels(kTitlePlace, base);
    const int bottomMargin = DialogUnitsToPixels(kClient, base).bottom() - titlePlace.bottom();
    if (titlePlace.top() <= m_sheet.geometry().bottom())
        titlePlace.moveTop(m_sheet.geometry().bottom() + 1);
    setFixedSize(width(), std::max(height(), titlePlace.bottom() + bottomMargin + 1));
    auto* title = new EtchedTitle(m_fontTitle, this);
    title->setObjectName(QStringLiteral("title"));
    title->setGeometry(titlePlace);
    // Beside the title, where nothing else stands: the store's state, then the DNS outage.
    const QRect beside(QPoint(title->x() + title->width(), titlePlace.top()),
                       QPoint(width() - DialogUnitsToPixelsX(7, base), titlePlace.bottom()));
    m_storeState = new QLabel(this);
    m_storeState->setTextFormat(Qt::PlainText);
    m_storeState->setGeometry(beside.adjusted(0, 0, -beside.width() / 2, 0));
    m_dnsStatus.setGeometry(beside.adjusted(beside.width() / 2, 0, 0, 0));
    ShowStoreState();
    m_popup.CreatePopup();
}

QString CVelloryDlg::StoreStateText() const
{
    if (m_imap)
        return m_imap->StateText();
    if (m_watcher.IsWatching())
        return {};
    return QStringLiteral("No Maildir at %1").arg(m_watcher.MaildirPath());
}

void CVelloryDlg::ShowStoreState()
{
    const QString state = StoreStateText();
    ShowTrayToolTip();
    if (!m_storeState)
        return;
    // Its start says what is wrong; the tooltip holds the whole path.
    m_storeState->setText(m_storeState->fontMetrics().elidedText(state, Qt::ElideRight, m_storeState->width()));
    m_storeState->setToolTip(state);
}

void CVelloryDlg::EmbedOptionsSheet()
{
    m_sheet.AddPage(&m_pageGeneral);
    m_sheet.AddPage(&m_pageRBL);
    m_sheet.AddPage(&m_pageMsg);
    m_sheet.AddPage(&m_pageMail);
    m_sheet.setParent(this);
    m_sheet.setFocusPolicy(Qt::TabFocus);
    const QRect place = DialogUnitsToPixels(kSheetPlace, BaseUnitsOf(font()));
    m_sheet.setGeometry(QRect(place.topLeft() - QPoint(kSheetOffset, kSheetOffset), m_sheet.sizeHint()));
    m_sheet.show();
}

int CVelloryDlg::RunModal()
{
    show();
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    loop.exec();
    m_tray.Hide();
    return result();
}

void CVelloryDlg::OnCommand(int id)
{
    switch (id) {
    case kCmdApply: OnOK(); break;
    case kCmdHide: OnCancel(); break;
    case kCmdStartWatching: StartWatching(); break;
    case kCmdStopWatching: StopWatching(); break;
    case kCmdClose: OnCloseApp(); break;
    case kCmdOptions: OnOptions(); break;
    default: break;
    }
}

void CVelloryDlg::StartWatching()
{
    if (m_imap) {
        m_imap->StartWatching(m_steps, m_popup);
    } else {
        m_watcher.StartWatching();
        m_screener.CatchUpEmptyMarks();
    }
    ShowStoreState();
}

void CVelloryDlg::RestartStoreSide()
{
    m_steps.storeOnly = true;
    StopWatching();
    m_watcher.SetMaildirPath(MaildirSetting());
    StartWatching();
    m_steps.storeOnly = false;
}

void CVelloryDlg::StopWatching()
{
    if (m_imap) {
        m_imap->StopWatching(m_steps);
    } else {
        m_screener.StopScreening();
        m_watcher.StopWatching();
    }
}

void CVelloryDlg::OnOK()
{
    m_pageRBL.SaveSettings();
    m_pageGeneral.SaveSettings();
    m_pageMsg.SaveSettings();
    m_pageMail.SaveSettings();
    if (m_imap ? m_pageMail.ImapChanged() : m_pageMail.MaildirChanged())
        RestartStoreSide();
    UpdateRunEntry();
}

void CVelloryDlg::OnCancel()
{
    // Straight into the tray: a window first minimised and then withdrawn can come back
    // iconified when it is shown again (the window manager's state arrives late).
    if (QSystemTrayIcon::isSystemTrayAvailable())
        hide();
    else
        showMinimized();
}

void CVelloryDlg::OnCloseApp()
{
    StopWatching();
    done(1);
}

void CVelloryDlg::OnOptions() { BringToFront(); }

void CVelloryDlg::BringToFront()
{
    showNormal();
    raise();
    activateWindow();
}

bool CVelloryDlg::event(QEvent* e)
{
    if (m_screener.Handle(e))
        return true;
    switch (static_cast<int>(e->type())) {
    case kMsgTrayNotify: {
        const auto* m = static_cast<WindowMessageEvent*>(e);
        OnTrayNotify(m->WParam(), m->LParam());
        return true;
    }
    case kMsgShowWindowMinimized:
        m_mailClient.ShowWindowMinimized(static_cast<WindowMessageEvent*>(e)->LParam());
        return true;
    case kMsgHideWindow: {
        const auto* m = static_cast<WindowMessageEvent*>(e);
        if (m->WParam() == 1)
            m_mailClient.HideWindow(m->LParam());
        return true;
    }
    default:
        return QDialog::event(e);
    }
}

void CVelloryDlg::timerEvent(QTimerEvent* e)
{
    if (e->timerId() == m_timerTray.timerId())
        OnTimer(kTimerTray);
    else if (e->timerId() == m_timerClick.timerId())
        OnTimer(kTimerClick);
    else
        QDialog::timerEvent(e);
}

void CVelloryDlg::OnTimer(int id)
{
    if (id == kTimerTray) {
        LaunchUpdater();
        // A tray host that came up after the start (or came back) gets the icon.
        m_tray.ShowWhereHosted();
    } else if (id == kTimerClick) {
        m_timerClick.stop();
        if (m_bClickPending)
            QCoreApplication::postEvent(this, new WindowMessageEvent(kMsgTrayNotify, kDelayedSingleClick,
                                                                     kMouseLeftDown));
    }
}

void CVelloryDlg::OnTrayNotify(quintptr wParam, qintptr lParam)
{
    if (lParam == kMouseLeftDoubleClick) {
        m_bClickPending = 0;
        OnCommand(kCmdOptions);
    } else if (lParam == kMouseLeftDown && wParam == kDelayedSingleClick) {
        if (MailClientConfigured())
            m_mailClient.ToggleClientWindow();
        else
            OnCommand(kCmdOptions);
    } else if (lParam == kMouseLeftDown) {
        m_bClickPending = 1;
        m_timerClick.start(QGuiApplication::styleHints()->mouseDoubleClickInterval(), this);
    } else if (lParam == kMouseMiddleDown && StatusNotifierTray()) {
        OnCommand(kCmdOptions);
    }
    // The right click shows the icon's menu (Options, Close), which the tray itself pops up.
}

void CVelloryDlg::paintEvent(QPaintEvent* e)
{
    if (m_bFirstPaint) {
        m_bFirstPaint = false;
        const bool mini = m_strCommandLine.compare(QLatin1String("-mini"), Qt::CaseInsensitive) == 0;
        if (mini || ReadSettingInt(QString::fromLatin1(Settings::kGeneral), QString::fromLatin1(Settings::kAutoHide), 0) != 0)
            QMetaObject::invokeMethod(this, &CVelloryDlg::OnCancel, Qt::QueuedConnection);
    }
    QDialog::paintEvent(e);
}

void CVelloryDlg::changeEvent(QEvent* e)
{
    QDialog::changeEvent(e);
    // Minimised goes into the tray; with no tray host it stays on the taskbar.
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)
        && QSystemTrayIcon::isSystemTrayAvailable())
        QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
}

void CVelloryDlg::closeEvent(QCloseEvent* e)
{
    // The close box hides like Hide; only Close ends the program.
    e->ignore();
    OnCancel();
}
