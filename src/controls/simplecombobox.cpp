#include "simplecombobox.h"

#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

SimpleComboBox::SimpleComboBox(QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_list(new QListWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    layout->addWidget(m_edit);
    layout->addWidget(m_list, 1);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setTextElideMode(Qt::ElideNone);
    // The selection, not the current item: a click sets the current item before it selects,
    // and the list's first focus makes an item current without selecting it.
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        const int row = SelectedRow();
        if (row >= 0 && !m_removing)
            m_edit->setText(m_list->item(row)->text());
    });
    setFocusProxy(m_edit);
}

QString SimpleComboBox::EditText() const { return m_edit->text(); }

void SimpleComboBox::SetEditText(const QString& text) { m_edit->setText(text); }

QStringList SimpleComboBox::Entries() const
{
    QStringList entries;
    for (int row = 0; row < m_list->count(); ++row)
        entries << m_list->item(row)->text();
    return entries;
}

void SimpleComboBox::AppendEntry(const QString& entry) { m_list->addItem(entry); }

int SimpleComboBox::SelectedRow() const
{
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    return selected.isEmpty() ? -1 : m_list->row(selected.first());
}

void SimpleComboBox::SelectRow(int row) { m_list->setCurrentRow(row); }

void SimpleComboBox::RemoveRow(int row)
{
    const bool wasSelected = row == SelectedRow();
    m_removing = true; // the list moves its selection on to the next entry as it goes
    delete m_list->takeItem(row);
    m_list->clearSelection();
    m_removing = false;
    if (wasSelected)
        m_edit->clear();
}
