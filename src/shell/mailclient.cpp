/*
 * Drives the configured mail client from outside, through its X11 window, its command line and a
 * hook library loaded at run time. Settings are read again at each use, so a changed window class
 * or program takes effect on the next call. Each window operation opens its own display connection
 * and does nothing when there is none. LoadHook remembers the main window, which UnloadHook later
 * notifies before the library goes.
 */
#include "mailclient.h"

#include "base/desktopsession.h"
#include "controls/desktopexec.h"
#include "base/log.h"
#include "base/privatelibrary.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "hook/mailclienthook.h"
#include "hook/windowmessage.h"
#include "x11/x11display.h"

#include <QCoreApplication>
#include <QFile>

#include <dlfcn.h>

// The loaded hook library; unloaded with the object.
class MailClientControl::HookLibrary {
public:
    static std::unique_ptr<HookLibrary> Load(const QString& path)
    {
        // RTLD_NOW resolves the library's undefined functions here, so a missing one gives a null
        // handle now instead of a crash at a later call.
        void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        return handle ? std::unique_ptr<HookLibrary>(new HookLibrary(handle)) : nullptr;
    }
    ~HookLibrary() { ::dlclose(m_handle); }
    HookLibrary(const HookLibrary&) = delete;
    HookLibrary& operator=(const HookLibrary&) = delete;

    void Install(QObject* mainWindow)
    {
        if (auto install = reinterpret_cast<InstallHookFunction>(::dlsym(m_handle, kInstallHookExport)))
            install(mainWindow);
    }
    void Uninstall()
    {
        if (auto uninstall =
                reinterpret_cast<UninstallHookFunction>(::dlsym(m_handle, kUninstallHookExport)))
            uninstall();
    }

private:
    explicit HookLibrary(void* handle) : m_handle(handle) {}
    void* m_handle;
};

QString HookLibraryPath(const QString& executableDir)
{
    return PrivateLibraryPath(executableDir, QLatin1String(kHookLibraryFile));
}

MailClientControl::MailClientControl(QString hookLibrary) : m_strHookLibrary(std::move(hookLibrary))
{
    if (m_strHookLibrary.isEmpty())
        m_strHookLibrary = HookLibraryPath(QCoreApplication::applicationDirPath());
}

MailClientControl::~MailClientControl()
{
    // The library must still be mapped for this call; the member's destructor closes it after this
    // body ends.
    if (m_hook)
        m_hook->Uninstall();
}

std::unique_ptr<X11Display> MailClientControl::OpenDisplay()
{
    if (IsWaylandSession()) {
        if (!m_bWaylandLogged)
            WriteLog(QStringLiteral("[MailClient] %s\n"),
                     QStringLiteral("a Wayland session: the mail client's window is left alone"));
        m_bWaylandLogged = true;
        return nullptr;
    }
    return X11Display::Open();
}

void MailClientControl::LoadHook(QObject* mainWindow)
{
    // Kept even if the load below fails, because UnloadHook sends its stop message to this window
    // either way.
    m_pMainWindow = mainWindow;
    m_hook = HookLibrary::Load(m_strHookLibrary);
    if (m_hook)
        m_hook->Install(mainWindow);
}

void MailClientControl::RestartClient()
{
    const QString windowClass =
        ReadSettingText(Settings::kMailClient, Settings::kWindowClass, QString());
    if (!windowClass.isEmpty()) {
        if (auto display = OpenDisplay()) {
            if (const xcb_window_t window = display->FindMainWindow(windowClass))
                display->CloseAndWait(window, kClientCloseTimeoutMs);
        }
    }
    // Reached whatever became of the old window: not configured, not found, closed, or still open
    // when the wait ran out.
    const QString program = ReadSettingText(Settings::kMailClient, Settings::kProgram, QString());
    if (!program.isEmpty())
        LaunchExecLine(program);
}

void MailClientControl::ToggleClientWindow()
{
    const QString windowClass =
        ReadSettingText(Settings::kMailClient, Settings::kWindowClass, QString());
    if (windowClass.isEmpty())
        return;
    auto display = OpenDisplay();
    if (!display)
        return;
    const xcb_window_t window = display->FindMainWindow(windowClass);
    if (!window)
        return;
    // A window that is iconified or withdrawn is not viewable, so both cases take the second
    // branch.
    if (display->IsViewable(window))
        display->ShowMinimized(window);
    else
        display->ShowMaximized(window);
}

void MailClientControl::ShowWindowMinimized(quintptr window)
{
    if (auto display = OpenDisplay())
        display->ShowMinimized(xcb_window_t(window));
}

void MailClientControl::HideWindow(quintptr window)
{
    if (auto display = OpenDisplay())
        display->Hide(xcb_window_t(window));
}

void MailClientControl::UnloadHook()
{
    if (m_pMainWindow) {
        // sendEvent returns only after the window has handled the message, so its handling is over
        // before the hook is uninstalled.
        WindowMessageEvent stop(kMsgStopClientHook, 0, 0);
        QCoreApplication::sendEvent(m_pMainWindow, &stop);
    }
    if (!m_hook)
        m_hook = HookLibrary::Load(m_strHookLibrary);
    if (m_hook)
        m_hook->Uninstall();
    // Last, since closing the library unmaps the code that Uninstall calls.
    m_hook.reset();
}
