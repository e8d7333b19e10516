#pragma once

#include <QObject>

// The mail client named by [MailClient] "WindowClass" and "Program", and the hook library
// that watches its window. With no client configured every operation does nothing.
class MailClientControl {
public:
    MailClientControl();
    ~MailClientControl();
    MailClientControl(const MailClientControl&) = delete;
    MailClientControl& operator=(const MailClientControl&) = delete;

    // Start of watching: load the hook library beside the executable and hand it the main window.
    void LoadHook(QObject* mainWindow);
    // Start of watching, after the folders: close the client's window (bounded wait), start "Program".
    void RestartClient();
    // The delayed single click on the tray icon: iconify the visible window, or map and maximise it.
    void ToggleClientWindow();
    // Message 1124: show that window minimised.
    void ShowWindowMinimized(quintptr window);
    // Message 1125 with wParam 1: hide that window.
    void HideWindow(quintptr window);
    // End of watching: tell the client's window (1127), then "UninstallHook" and unload.
    void UnloadHook();
};
