#include "dlgoption.h"
#include "optionspage.h"

CDlgOption::CDlgOption(QWidget* parent) : QTabWidget(parent) {}

void CDlgOption::AddPage(OptionsPage* page)
{
    addTab(page, page->Title());
}
