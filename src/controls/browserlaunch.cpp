/*
 * Looks up the desktop's default browser through GIO, starts it with an address and words the
 * message for a failed start. Finding the id and opening an address both go through
 * DefaultBrowser, afresh on each call. The errno from LaunchApp travels in OpenUrlResult to
 * OpenErrorText, which picks its wording by it.
 */
#include "browserlaunch.h"
#include "desktopexec.h"

#include <gio/gio.h>

#include <cerrno>
#include <memory>

namespace {

// GIO hands over a reference with the default it returns; the smart pointer drops it on every
// return path.
struct AppInfoUnref {
    void operator()(GAppInfo* app) const { g_object_unref(app); }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, AppInfoUnref>;

AppInfoPtr DefaultBrowser()
{
    if (GAppInfo* https = g_app_info_get_default_for_uri_scheme("https"))
        return AppInfoPtr(https);
    // FALSE also accepts a handler that takes only files, not URIs.
    return AppInfoPtr(g_app_info_get_default_for_type("text/html", FALSE));
}

} // namespace

QString FindBrowserId()
{
    const AppInfoPtr browser = DefaultBrowser();
    // The id belongs to the app object, so it is copied into the QString before the object is
    // released.
    return browser ? QString::fromUtf8(g_app_info_get_id(browser.get())) : QString();
}

OpenUrlResult OpenUrlInBrowser(const QString& url)
{
    const AppInfoPtr browser = DefaultBrowser();
    if (!browser)
        return {OpenUrlResult::NoAssociation, 0};
    const int error = LaunchApp(browser.get(), {url});
    if (error != 0)
        return {OpenUrlResult::StartFailed, error};
    // Opened means that the process started, not that the page loaded.
    return {OpenUrlResult::Opened, 0};
}

QString OpenErrorText(const OpenUrlResult& result)
{
    QString why;
    if (result.kind == OpenUrlResult::NoAssociation) {
        why = QStringLiteral("No web browser is set.\nSet one with \"xdg-settings set default-web-browser NAME.desktop\",\n"
                             "or name it for x-scheme-handler/https in ~/.config/mimeapps.list.");
    } else {
        switch (result.error) {
        case ENOENT: why = QStringLiteral("The specified file was not found."); break;
        case EACCES: why = QStringLiteral("The operating system denied\naccess to the specified file."); break;
        case ENOMEM: why = QStringLiteral("There was not enough memory to complete the operation."); break;
        case ENOEXEC: why = QStringLiteral("The program file is invalid\n(not an ELF program or an error in its image)."); break;
        default: why = QStringLiteral("Unknown Error (%1) occurred.").arg(result.error); break;
        }
    }
    return QStringLiteral("Unable to open hyperlink:\n\n") + why;
}
