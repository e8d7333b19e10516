#include "trayprogram.h"

#include <cstdio>

int RunTrayProgram(int&, char**)
{
    std::fputs("vellory: the tray program is not built yet\n", stderr);
    return 1;
}
