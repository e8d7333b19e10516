#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class X11Display;

// How long the start of watching waits for the client to close its window.
inline constexpr int kClientCloseTimeoutMs = 5000;

// The hook library to load: "libvellhook.so" beside the executable in `executableDir` when
// there is one (the build tree), else the one in the installed library folder
// (<libdir>/vellory).
QString HookLibraryPath(const QString& executableDir);

// The mail client named by [MailClient] "WindowClass" (its main window's WM_CLASS) and
// "Program" (a command line read as a desktop entry's Exec value: no shell, field codes such
// as %U dropped, "%%" read as "%"), and the hook library that watches its window. With no client configured every
// operation leaves the desktop as it is; on Wayland the window is never touched (the log says
// so once). The headless modes never make one.
class MailClientControl {
public:
    // `hookLibrary`: the hook library's path; empty means HookLibraryPath() of this executable.
    explicit MailClientControl(QString hookLibrary = {});
    // A hook still loaded (the watch never stopped) is uninstalled and unloaded here.
    ~MailClientControl();
    MailClientControl(const MailClientControl&) = delete;
    MailClientControl& operator=(const MailClientControl&) = delete;

    // Start of watching: load the hook library and hand it the main window.
    void LoadHook(QObject* mainWindow);
    // Start of watching, after the folders: ask the client's window to close, wait until it is
    // gone (at most kClientCloseTimeoutMs), then start "Program" without waiting for it.
    void RestartClient();
    // The delayed single click on the tray icon: iconify the shown window, or map and maximise
    // the iconified or hidden one.
    void ToggleClientWindow();
    // Message 1124: show that window minimised.
    void ShowWindowMinimized(quintptr window);
    // Message 1125 with wParam 1: hide that window.
    void HideWindow(quintptr window);
    // End of watching: kMsgStopClientHook to the main window, then "UninstallHook" (loading
    // the library for it when the first load failed) and unload.
    void UnloadHook();

private:
    class HookLibrary;

    // The display to act on, or null: none, or a Wayland session.
    std::unique_ptr<X11Display> OpenDisplay();

    QString m_strHookLibrary;
    QObject* m_pMainWindow = nullptr;
    std::unique_ptr<HookLibrary> m_hook;
    bool m_bWaylandLogged = false;
};
