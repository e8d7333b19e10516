#pragma once

// What passes between the executable and its tray module, "libvellorytray.so" (the tray
// program with its windows, and every library of the desktop behind them: Qt's widgets, X11,
// D-Bus). The executable loads it only to start the tray program, so that the headless modes
// never map those libraries; it is loaded and called by name only.
inline constexpr char kTrayModuleFile[] = "libvellorytray.so";
inline constexpr char kTrayMainExport[] = "VelloryTrayMain";

// Runs the tray program on the command line (Qt's own arguments among it) and returns its exit
// status. Without a display to open, only "-uninstall" is run (offscreen: it needs none); for
// any other command line it says so on stderr and returns `headless(argc, argv)` instead.
using HeadlessFunction = int (*)(int argc, char** argv);
using TrayMainFunction = int (*)(int argc, char** argv, HeadlessFunction headless);
