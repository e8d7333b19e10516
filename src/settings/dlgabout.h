#pragma once

#include "optionspage.h"

class QCheckBox;
class CUrlLabel;

// The General page: the product's name, version and icon, the link to its web page, and the
// two start-up switches ("General" "AutoRun" and "AutoHide").
class CDlgAbout : public OptionsPage {
    Q_OBJECT
public:
    // The project's web page, which the link shows and opens.
    static constexpr char kWebPage[] = "https://vellory.example.org/";

    explicit CDlgAbout(QWidget* parent = nullptr);

    void SaveSettings() override;

    // The controls, for the window that hosts the page and for tests; null until created.
    QCheckBox* AutoRunBox() const { return m_autoRunBox; }
    QCheckBox* AutoHideBox() const { return m_autoHideBox; }
    CUrlLabel* Link() const { return m_link; }

protected:
    void CreateControls() override;

private:
    QCheckBox* m_autoRunBox = nullptr;
    QCheckBox* m_autoHideBox = nullptr;
    CUrlLabel* m_link = nullptr;
};
