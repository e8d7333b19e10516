/*
 * A label that behaves as a link. Mouse and keyboard both end in OnClicked, which opens the
 * address, records the outcome and announces it. Hover and visited state feed TextColour, and
 * ApplyColour must follow each change of either, since it copies that colour into the palette.
 */
#include "urllabel.h"
#include "browserlaunch.h"

#include <QApplication>
#include <QMessageBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

CUrlLabel::CUrlLabel(const QString& text, QWidget* parent) : QLabel(text, parent), m_strUrl(text)
{
    // Keeps an address containing markup characters from being read as rich text.
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(m_strUrl);
    ApplyColour();
}

void CUrlLabel::SetUrl(const QString& url)
{
    // The label's text stays as it was; only the address and tooltip change.
    m_strUrl = url;
    setToolTip(m_strUrl);
}

QColor CUrlLabel::TextColour() const
{
    // Hover wins over the visited state.
    if (m_bOver)
        return m_crHover;
    return m_bVisited ? m_crVisited : m_crLink;
}

void CUrlLabel::ApplyColour()
{
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, TextColour());
    setPalette(pal);
    update();
}

void CUrlLabel::SetOver(bool over)
{
    // Skips the palette change and repaint when nothing changed.
    if (m_bOver == over)
        return;
    m_bOver = over;
    ApplyColour();
}

void CUrlLabel::enterEvent(QEnterEvent* event)
{
    SetOver(true);
    QLabel::enterEvent(event);
}

void CUrlLabel::leaveEvent(QEvent* event)
{
    SetOver(false);
    QLabel::leaveEvent(event);
}

void CUrlLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    // Releasing outside the label cancels the click, as with a button.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        OnClicked();
}

void CUrlLabel::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        OnClicked();
        event->accept();
        break;
    default:
        QLabel::keyPressEvent(event);
    }
}

void CUrlLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    // Drawn after the base class has painted, so the frame lies on top of the text.
    QStylePainter painter(this);
    QStyleOptionFocusRect frame;
    frame.initFrom(this);
    frame.rect = contentsRect();
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, frame);
}

void CUrlLabel::OnClicked()
{
    const OpenUrlResult result = OpenUrlInBrowser(m_strUrl);
    // Reflects the latest attempt only: a failure after a success clears it.
    m_bVisited = result.Succeeded();
    ApplyColour();
    if (!result.Succeeded()) {
        QApplication::beep();
        // Captioned with the product name, as every message box of the program.
        QMessageBox::warning(window(), QStringLiteral("Vellory"), OpenErrorText(result));
    }
    // The message box is modal, so after a failure listeners hear of it only once the user has
    // closed the box.
    Q_EMIT Opened(result.Succeeded());
}
