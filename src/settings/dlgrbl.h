#pragma once

#include "optionspage.h"

#include <functional>

class QCheckBox;
class QPushButton;
class SimpleComboBox;

// Whether Add takes `name` into a zone list: not when an entry already begins with it, in any
// letter case (so neither an entry's equal nor its beginning is added twice), and not when it
// is empty. A longer name that begins with an entry is taken.
bool AddZoneAllowed(const QStringList& entries, const QString& name);

// The RBL Options page: whether the blacklist check runs ("RBL" "Enabled") and its zones in
// the order they are asked ("RBL" "ServerList"), kept with Add and Delete.
class CDlgRBL : public OptionsPage {
    Q_OBJECT
public:
    // What the blacklist check knows of a zone, shown as its entry's tooltip; for a zone it
    // passes over this says why ("lists the world, not used"). Empty: no tooltip.
    using ZoneStateQuery = std::function<QString(const QString& zone)>;

    explicit CDlgRBL(QWidget* parent = nullptr);

    void SaveSettings() override;
    void SetZoneStateQuery(ZoneStateQuery query) { m_zoneState = std::move(query); }
    // The tooltip of the list's entry `row`.
    QString EntryToolTip(int row) const;

    void OnAdd();
    void OnDelete();

    // The controls, for tests; null until created.
    QCheckBox* EnabledBox() const { return m_enabledBox; }
    SimpleComboBox* ServerCombo() const { return m_comboServer; }

protected:
    void CreateControls() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCheckBox* m_enabledBox = nullptr;
    SimpleComboBox* m_comboServer = nullptr;
    ZoneStateQuery m_zoneState;
};
