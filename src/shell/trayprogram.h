#pragma once

#include <QString>

// The tray program: the application object's life (single instance, "-uninstall", the main
// window run until Close).
int RunTrayProgram(int& argc, char** argv);
