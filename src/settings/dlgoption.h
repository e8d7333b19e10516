#pragma once

#include <QTabWidget>

class OptionsPage;

// The options sheet: tabs, one per page, and no buttons of its own (Apply, Hide and Close
// belong to the main window). Pages are shown in the order they are added; the first is
// selected at start and made at once, as the sheet itself is; every other page is made the
// first time its tab is shown.
class CDlgOption : public QTabWidget {
    Q_OBJECT
public:
    explicit CDlgOption(QWidget* parent = nullptr);

    // The sheet does not own the pages' objects' lifetime beyond Qt's parenting.
    void AddPage(OptionsPage* page);
};
