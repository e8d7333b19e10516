/*
 * Builds the page at fixed dialog-unit positions, ticks the two check boxes from the stored flags,
 * and on saving writes both flags back whether or not they changed. Saving returns early while the
 * page has no window, since the check box pointers stay null until the controls are created.
 */
#include "dlgabout.h"

#include "controls/urllabel.h"
#include "settings.h"
#include "settingskeys.h"

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>

CDlgAbout::CDlgAbout(QWidget* parent) : OptionsPage(QStringLiteral("General"), parent) {}

void CDlgAbout::CreateControls()
{
    auto* icon = new QLabel(this);
    Place(icon, 18, 24, 20, 20);
    // The pixmap is requested at the label's own size, so the label has to be placed before this
    // call.
    icon->setPixmap(QApplication::windowIcon().pixmap(icon->size()));

    auto* version = new QLabel(QStringLiteral("Vellory Version ") + QStringLiteral(VELLORY_VERSION), this);
    version->setTextFormat(Qt::PlainText);
    Place(version, 47, 17, 119, 8);

    m_autoRunBox = new QCheckBox(QStringLiteral("Auto &run at login"), this);
    Place(m_autoRunBox, 21, 90, 208, 10);
    m_autoHideBox = new QCheckBox(QStringLiteral("Auto mi&nimize when startup"), this);
    Place(m_autoHideBox, 21, 105, 208, 10);

    m_link = new CUrlLabel(QString::fromLatin1(kWebPage), this);
    Place(m_link, 21, 124, 146, 8);

    m_autoRunBox->setChecked(FlagShowsTicked(ReadSettingInt(Settings::kGeneral, Settings::kAutoRun, 0)));
    m_autoHideBox->setChecked(FlagShowsTicked(ReadSettingInt(Settings::kGeneral, Settings::kAutoHide, 0)));
}

void CDlgAbout::SaveSettings()
{
    if (!HasWindow())
        return;
    WriteSettingFlag(Settings::kGeneral, Settings::kAutoRun, m_autoRunBox->isChecked());
    WriteSettingFlag(Settings::kGeneral, Settings::kAutoHide, m_autoHideBox->isChecked());
}
