#pragma once

#include "optionspage.h"

class QCheckBox;
class QPlainTextEdit;
class QTreeWidget;

// The Message page: the popup on a new message ("MsgNotify" "Enabled"), its text template
// ("MsgNotify" "MsgFormat", line breaks escaped), language blocking ("LangBlocked" "Enabled")
// and the blocked mail character sets ("LangBlocked" "LangBlocked"), ticked in a two-column
// list of the shipped character set table.
class CDlgMsg : public OptionsPage {
    Q_OBJECT
public:
    explicit CDlgMsg(QWidget* parent = nullptr);

    void SaveSettings() override;

    // The controls, for tests; null until created.
    QCheckBox* NotifyBox() const { return m_notifyBox; }
    QPlainTextEdit* FormatEdit() const { return m_formatEdit; }
    QCheckBox* BlockLangBox() const { return m_blockLangBox; }
    QTreeWidget* CharsetList() const { return m_listCharset; }

protected:
    void CreateControls() override;

private:
    QCheckBox* m_notifyBox = nullptr;
    QPlainTextEdit* m_formatEdit = nullptr;
    QCheckBox* m_blockLangBox = nullptr;
    QTreeWidget* m_listCharset = nullptr;
    // "LangBlocked" as read when the page was made: what Apply keeps when the list has no rows.
    QString m_strLangBlocked;
};
