#include "dlgoption.h"
#include "optionspage.h"

CDlgOption::CDlgOption(QWidget* parent) : QTabWidget(parent) {}

void CDlgOption::AddPage(OptionsPage* page)
{
    addTab(page, page->Title());
    // The first page reads its settings with the sheet, even when the window starts hidden.
    if (count() == 1)
        page->EnsureCreated();
}
