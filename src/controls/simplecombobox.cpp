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
    connect(m_list, &QListWidget::currentTextChanged, this, [this](const QString& text) {
        if (SelectedRow() >= 0)
            m_edit->setText(text);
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
    delete m_list->takeItem(row);
    m_list->clearSelection();
}
