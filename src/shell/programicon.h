#pragma once

#include <QIcon>

// The program's icon (a letter with a screening shield), built into the executable at the
// sizes the tray, the window and the menu entry use.
QIcon ProgramIcon();
