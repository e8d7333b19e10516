#include "optionspage.h"

OptionsPage::OptionsPage(const QString& title, QWidget* parent) : QWidget(parent), m_title(title) {}

void OptionsPage::EnsureCreated()
{
    if (m_created)
        return;
    m_created = true;
    CreateControls();
}

void OptionsPage::showEvent(QShowEvent* event)
{
    EnsureCreated();
    QWidget::showEvent(event);
}
