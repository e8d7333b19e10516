#pragma once

#include "optionspage.h"

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;
class SimpleComboBox;

// The RBL Options page: whether the blacklist check runs ("RBL" "Enabled") and its zones in
// the order they are asked ("RBL" "ServerList"), kept with Add and Delete. Add refuses what
// can never be a zone, and a name the list holds already (AddZoneRefusal), and says why next
// to the field until the field changes.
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
    QLabel* RefusalLabel() const { return m_refusal; }

protected:
    void CreateControls() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCheckBox* m_enabledBox = nullptr;
    SimpleComboBox* m_comboServer = nullptr;
    QLabel* m_refusal = nullptr;
    ZoneStateQuery m_zoneState;
};
