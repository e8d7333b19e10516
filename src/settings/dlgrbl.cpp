/*
 * Edits the zone list and on/off flag of the blacklist check. The combo box's entries are the
 * working copy: Add and Delete change only them, and the settings file keeps its old list until
 * SaveSettings joins them into one text. Tooltips are not stored; each hover asks m_zoneState for
 * the entry under the pointer.
 */
#include "dlgrbl.h"

#include "controls/simplecombobox.h"
#include "settings.h"
#include "settingskeys.h"
#include "zonename.h"

#include <QCheckBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolTip>

CDlgRBL::CDlgRBL(QWidget* parent) : OptionsPage(QStringLiteral("RBL Options"), parent) {}

void CDlgRBL::CreateControls()
{
    m_enabledBox = new QCheckBox(QStringLiteral("&Real Black List(RBL) Server"), this);
    Place(m_enabledBox, 24, 18, 199, 10);
    m_comboServer = new SimpleComboBox(this);
    Place(m_comboServer, 24, 32, 138, 74);
    auto* add = new QPushButton(QStringLiteral("A&dd"), this);
    Place(add, 175, 33, 50, 13);
    auto* remove = new QPushButton(QStringLiteral("Dele&te"), this);
    Place(remove, 175, 55, 50, 13);
    // Below the list, where the template leaves room: wide enough for the longest reason in
    // two lines.
    m_refusal = new QLabel(this);
    m_refusal->setWordWrap(true);
    // A reason containing characters such as "<" shows them literally instead of as markup.
    m_refusal->setTextFormat(Qt::PlainText);
    m_refusal->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Place(m_refusal, 24, 110, 201, 30);
    connect(add, &QPushButton::clicked, this, &CDlgRBL::OnAdd);
    connect(remove, &QPushButton::clicked, this, &CDlgRBL::OnDelete);
    connect(m_comboServer->Edit(), &QLineEdit::textChanged, m_refusal, &QLabel::clear);
    // Tooltip events in an item view arrive at its viewport, so a filter on the list itself would
    // miss them.
    m_comboServer->List()->viewport()->installEventFilter(this);

    m_enabledBox->setChecked(
        FlagShowsTicked(ReadSettingInt(Settings::kRBL, Settings::kEnabled, Settings::kDefaultRBLEnabled)));
    // The default applies only when no value can be read. A list emptied with Delete is stored as
    // "ServerList=" and comes back empty.
    const QString stored = ReadSettingText(Settings::kRBL, Settings::kServerList,
                                           QString::fromLatin1(Settings::kDefaultServerList));
    for (const QString& zone : SplitSettingList(stored))
        m_comboServer->AppendEntry(zone);
}

void CDlgRBL::OnAdd()
{
    const QString name = m_comboServer->EditText();
    const QString refusal = AddZoneRefusal(m_comboServer->Entries(), name);
    m_refusal->setText(refusal);
    // An empty refusal means the name is accepted; setting it above has also erased any earlier
    // reason.
    if (refusal.isEmpty())
        m_comboServer->AppendEntry(name);
}

void CDlgRBL::OnDelete()
{
    const int row = m_comboServer->SelectedRow();
    if (row >= 0)
        m_comboServer->RemoveRow(row);
}

void CDlgRBL::SaveSettings()
{
    // Before creation the control pointers used below are null.
    if (!HasWindow())
        return;
    WriteSettingFlag(Settings::kRBL, Settings::kEnabled, m_enabledBox->isChecked());
    // Entries "a" and "b" are stored as "a;b;"; SplitSettingList skips the empty piece after the
    // last ";".
    WriteSettingText(Settings::kRBL, Settings::kServerList, JoinSettingList(m_comboServer->Entries()));
}

QString CDlgRBL::EntryToolTip(int row) const
{
    const QStringList entries = m_comboServer ? m_comboServer->Entries() : QStringList();
    // Row -1 stands for a pointer that is over no entry.
    if (!m_zoneState || row < 0 || row >= entries.size())
        return {};
    return m_zoneState(entries[row]);
}

bool CDlgRBL::eventFilter(QObject* watched, QEvent* event)
{
    // Asked at the moment the tooltip shows, so it tells the check's latest knowledge.
    if (event->type() == QEvent::ToolTip && m_comboServer && watched == m_comboServer->List()->viewport()) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QListWidget* list = m_comboServer->List();
        const QString tip = EntryToolTip(list->row(list->itemAt(help->pos())));
        // Hiding removes a tip still showing from another entry.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, list->viewport());
        return true;
    }
    return OptionsPage::eventFilter(watched, event);
}
