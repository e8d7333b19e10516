#pragma once

#include "hook/windowmessage.h"

#include <QObject>

// What passes between the program and its hook library, "libvellhook.so" beside the
// executable. The library is loaded and called by name only; the program runs the same
// without it.
//
// The library watches the mail client's window and, when the user minimises it, posts the
// main window a WindowMessageEvent of type kMsgHideWindow (1125) with wParam 1 and the X window
// id as lParam, so that the client hides into the tray.
inline constexpr char kHookLibraryFile[] = "libvellhook.so";
inline constexpr char kInstallHookExport[] = "InstallHook";
inline constexpr char kUninstallHookExport[] = "UninstallHook";

using InstallHookFunction = void (*)(QObject* mainWindow);
using UninstallHookFunction = void (*)();

// Sent (synchronously) to the main window at the end of watching, before "UninstallHook": the
// hook, which filters the main window's events, stops watching the client and takes the event.
inline constexpr int kMsgStopClientHook = 1127;
