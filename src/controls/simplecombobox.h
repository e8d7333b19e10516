#pragma once

#include <QStringList>
#include <QWidget>

class QLineEdit;
class QListWidget;

// An edit field with its list always shown below it. Choosing an entry of the list puts its
// text into the edit field; typing does not change the list. Entries keep the order in which
// they were added. Removing the selected entry leaves nothing selected and the field empty.
class SimpleComboBox : public QWidget {
    Q_OBJECT
public:
    explicit SimpleComboBox(QWidget* parent = nullptr);

    QString EditText() const;
    void SetEditText(const QString& text);

    QStringList Entries() const;
    void AppendEntry(const QString& entry);
    // The selected entry's row, or -1 when none is selected.
    int SelectedRow() const;
    void SelectRow(int row);
    void RemoveRow(int row);

    QLineEdit* Edit() const { return m_edit; }
    QListWidget* List() const { return m_list; }

private:
    QLineEdit* m_edit;
    QListWidget* m_list;
    bool m_removing = false;
};
