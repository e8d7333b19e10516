#include "dlgmsn.h"
#include "base/desktopsession.h"
#include "controls/dialogunits.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimerEvent>
#include <qdrawutil.h>

namespace {

// The popup's template, in dialog units: the window's client size and its one text control.
const QRect kTemplateClient(0, 0, 189, 90);
const QRect kTemplateText(7, 7, 172, 76);
// A dialog frame outside, a sunken client edge inside.
constexpr int kDialogFrame = 3;
constexpr int kClientEdge = 2;

} // namespace

CDlgMSN::CDlgMSN()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                           | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Vellory"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBackColor);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
}

void CDlgMSN::CreatePopup()
{
    const DialogBaseUnits base = BaseUnitsOf(font());
    const int w = DialogUnitsToPixels(kTemplateClient, base).width();
    const int frame = kDialogFrame + kClientEdge;
    m_textRect = DialogUnitsToPixels(kTemplateText, base).translated(frame, frame);
    // The work area, not the whole screen: a panel at the bottom holds the tray icon the user
    // must click, and the popup would cover it. Without panels the two are the same.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    setGeometry(area.x() + area.width() - w, area.y() + area.height() - kBottomMargin - 1, w, 1);
    if (IsWaylandSession())
        UseDesktopNotifications();
}

QRect CDlgMSN::TextArea() const
{
    // The template's text control reaches below the popup's open height at common fonts; the
    // text stops at the client edge instead of running over the frame.
    const int frame = kDialogFrame + kClientEdge;
    return m_textRect.intersected(rect().adjusted(frame, frame, -frame, -frame));
}

void CDlgMSN::ShowPopup(const QString& text)
{
    if (m_desktopNotifications) {
        m_desktopNotifications->Show(text);
        return;
    }
    m_strText = text;
    update();
    m_nState = 1;
    m_timerStep.start(kStepMs, this);
}

void CDlgMSN::OnTimer(int id)
{
    if (id == kTimerStep) {
        const QRect r = geometry();
        const int bottom = r.y() + r.height();
        if (m_nState > 0) {
            show();
            const int top = r.y() - kStepPixels;
            if (bottom - top >= kOpenHeight) {
                m_timerStep.stop();
                m_timerHold.start(kHoldMs, this);
            } else {
                setGeometry(r.x(), top, r.width(), bottom - top);
            }
        } else {
            const int top = r.y() + kStepPixels;
            if (bottom - top <= 0) {
                m_timerStep.stop();
                hide();
            } else {
                show();
                setGeometry(r.x(), top, r.width(), bottom - top);
            }
        }
    } else if (id == kTimerHold) {
        m_timerHold.stop();
        m_nState = 0;
        m_timerStep.start(kStepMs, this);
    }
}

void CDlgMSN::OnLButtonDown()
{
    m_timerHold.stop();
    m_nState = -1;
    m_timerStep.start(kStepMs, this);
}

void CDlgMSN::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_timerStep.timerId())
        OnTimer(kTimerStep);
    else if (event->timerId() == m_timerHold.timerId())
        OnTimer(kTimerHold);
    else
        QWidget::timerEvent(event);
}

void CDlgMSN::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect full = rect();
    qDrawWinPanel(&p, full, palette(), false);
    qDrawWinPanel(&p, full.adjusted(kDialogFrame, kDialogFrame, -kDialogFrame, -kDialogFrame),
                  palette(), true);
    p.fillRect(full.adjusted(kDialogFrame + kClientEdge, kDialogFrame + kClientEdge,
                             -kDialogFrame - kClientEdge, -kDialogFrame - kClientEdge),
               kBackColor);
    // A line break of the template (CR LF) breaks the line; "&" marks a mnemonic: a single
    // one is not shown and underlines the next character, a doubled one shows as one.
    QString shown = m_strText;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    p.setPen(Qt::black);
    p.setClipRect(TextArea());
    p.drawText(m_textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap | Qt::TextShowMnemonic,
               shown);
}

void CDlgMSN::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonDown();
    QWidget::mousePressEvent(event);
}
