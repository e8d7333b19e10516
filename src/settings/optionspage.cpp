#include "optionspage.h"

#include "controls/dialogunits.h"

#include <QGroupBox>

namespace {

// The template every page is built on, in dialog units.
constexpr int kPageWidth = 246;
constexpr int kPageHeight = 153;

} // namespace

OptionsPage::OptionsPage(const QString& title, QWidget* parent) : QWidget(parent), m_title(title) {}

void OptionsPage::EnsureCreated()
{
    if (m_created)
        return;
    m_created = true;
    Place(new QGroupBox(this), 6, 3, 234, 144);
    CreateControls();
    // Controls made while the page is already on screen would otherwise stay hidden.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->show();
}

void OptionsPage::showEvent(QShowEvent* event)
{
    EnsureCreated();
    QWidget::showEvent(event);
}

QSize OptionsPage::sizeHint() const
{
    const DialogBaseUnits base = BaseUnitsOf(font());
    return {DialogUnitsToPixelsX(kPageWidth, base), DialogUnitsToPixelsY(kPageHeight, base)};
}

void OptionsPage::Place(QWidget* child, int x, int y, int width, int height)
{
    QRect pixels = DialogUnitsToPixels(QRect(x, y, width, height), BaseUnitsOf(font()));
    // A one-line control whose style needs more height than the template gives (check box
    // indicators and button frames are larger than the ones the template was drawn with)
    // grows evenly about the template's centre line, so its text is never clipped.
    if (child->inherits("QAbstractButton") || child->inherits("QLabel")) {
        const int missing = child->sizeHint().height() - pixels.height();
        if (missing > 0)
            pixels.adjust(0, -missing / 2, 0, missing - missing / 2);
    }
    child->setGeometry(pixels);
}

bool FlagShowsTicked(int value)
{
    return value == 1 || value == 2;
}
