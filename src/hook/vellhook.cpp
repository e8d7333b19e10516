// libvellhook.so: the hook the program loads at the start of watching. It runs inside the
// program and watches the mail client's window on X11; on Wayland, or with no client
// configured, it does nothing.

#include "clientwindowwatcher.h"

#include "base/desktopsession.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <QPointer>

#define VELLHOOK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
QPointer<ClientWindowWatcher> g_watcher;
} // namespace

VELLHOOK_EXPORT void InstallHook(QObject* mainWindow)
{
    if (!mainWindow || g_watcher || IsWaylandSession())
        return;
    const QString windowClass =
        ReadSettingText(Settings::kMailClient, Settings::kWindowClass, QString());
    if (windowClass.isEmpty())
        return;
    if (auto display = X11Display::Open())
        g_watcher = new ClientWindowWatcher(mainWindow, std::move(display), windowClass);
}

VELLHOOK_EXPORT void UninstallHook()
{
    delete g_watcher.data();
}
