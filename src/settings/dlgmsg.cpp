#include "dlgmsg.h"

#include "mailcharsets.h"
#include "settings.h"
#include "settingskeys.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <algorithm>

namespace {

// The edit holds line feeds; the stored template holds CR LF pairs, escaped.
QString EditedForm(const QString& stored)
{
    return UnescapeLineBreaks(stored).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QString StoredForm(QString edited)
{
    return EscapeLineBreaks(edited.replace(u'\n', QStringLiteral("\r\n")));
}

} // namespace

CDlgMsg::CDlgMsg(QWidget* parent) : OptionsPage(QStringLiteral("Message"), parent) {}

void CDlgMsg::CreateControls()
{
    m_notifyBox = new QCheckBox(QStringLiteral("New message &popup notification"), this);
    Place(m_notifyBox, 24, 18, 198, 10);
    m_formatEdit = new QPlainTextEdit(this);
    m_formatEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_formatEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_formatEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // it follows the cursor
    m_formatEdit->setTabChangesFocus(true);
    Place(m_formatEdit, 24, 32, 198, 25);
    m_blockLangBox = new QCheckBox(QStringLiteral("&Block language encoded in email"), this);
    Place(m_blockLangBox, 24, 62, 198, 10);

    m_listCharset = new QTreeWidget(this);
    m_listCharset->setColumnCount(2);
    m_listCharset->setHeaderLabels({QStringLiteral("Charset"), QStringLiteral("Language")});
    m_listCharset->setHeaderHidden(true);
    m_listCharset->setRootIsDecorated(false);
    m_listCharset->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listCharset->setColumnWidth(0, 80);
    m_listCharset->setColumnWidth(1, 150);
    Place(m_listCharset, 24, 77, 196, 50);

    m_strLangBlocked = ReadSettingText(Settings::kLangBlocked, Settings::kLangBlocked, QString());
    const QStringList blocked = SplitSettingList(m_strLangBlocked);
    for (const MailCharset& charset : LoadMailCharsets()) {
        auto* row = new QTreeWidgetItem(m_listCharset, {charset.name, charset.description});
        row->setToolTip(0, charset.name);
        row->setToolTip(1, charset.description);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, blocked.contains(charset.name, Qt::CaseInsensitive) ? Qt::Checked : Qt::Unchecked);
    }
    // 80 and 150 pixels held the texts at the small font the layout was drawn for; here the
    // check box and a larger font need more. The names take what they need and the
    // descriptions the rest of the list's width, so the list never scrolls sideways (a cut
    // description reads in full in its tooltip).
    m_listCharset->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listCharset->header()->setStretchLastSection(true);
    m_listCharset->resizeColumnToContents(0);
    m_listCharset->setColumnWidth(0, std::max(80, m_listCharset->columnWidth(0)));
    m_listCharset->setTextElideMode(Qt::ElideRight);

    m_formatEdit->setPlainText(EditedForm(ReadSettingText(
        Settings::kMsgNotify, Settings::kMsgFormat, QString::fromLatin1(Settings::kDefaultMsgFormat))));
    m_notifyBox->setChecked(FlagShowsTicked(
        ReadSettingInt(Settings::kMsgNotify, Settings::kEnabled, Settings::kDefaultMsgNotifyEnabled)));
    m_blockLangBox->setChecked(FlagShowsTicked(
        ReadSettingInt(Settings::kLangBlocked, Settings::kEnabled, Settings::kDefaultLangBlockedEnabled)));
}

void CDlgMsg::SaveSettings()
{
    if (!HasWindow())
        return;
    WriteSettingText(Settings::kMsgNotify, Settings::kMsgFormat, StoredForm(m_formatEdit->toPlainText()));
    WriteSettingFlag(Settings::kMsgNotify, Settings::kEnabled, m_notifyBox->isChecked());
    WriteSettingFlag(Settings::kLangBlocked, Settings::kEnabled, m_blockLangBox->isChecked());

    // Without rows (the table could not be read) there is nothing to take the list from, so
    // the stored one stays as it was.
    if (m_listCharset->topLevelItemCount() == 0)
        return;
    QStringList ticked;
    for (int i = 0; i < m_listCharset->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = m_listCharset->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked)
            ticked << row->text(0);
    }
    WriteSettingText(Settings::kLangBlocked, Settings::kLangBlocked, JoinSettingList(ticked));
}
