/*
 * Starts programs through GIO's desktop entry support and reports the outcome as an errno.
 * LaunchExecLine wraps a bare command line in a desktop entry held in memory and passes it to
 * LaunchApp, so both ways of starting share one path. LaunchApp turns a GError into a number with
 * ErrnoOfLaunchError before freeing it.
 */
#include "desktopexec.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <vector>

namespace {

template <typename T> struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Runs in the new process before it executes the program.
void UnblockAllSignals(gpointer)
{
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec, so without this the program would start with whatever signals
    // the calling thread had blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

int ErrnoOfLaunchError(const GError* error)
{
    // The codes below have their meaning only within the spawn domain; the same number from
    // another domain is a different error, so it passes through unmapped.
    if (error->domain != G_SPAWN_ERROR)
        return error->code;
    switch (error->code) {
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return error->code;
    }
}

int LaunchApp(GAppInfo* app, const QStringList& uris)
{
    // The launch call below takes only a GDesktopAppInfo; a null app fails this check too.
    if (!G_IS_DESKTOP_APP_INFO(app))
        return ENOENT;
    std::vector<QByteArray> bytes;
    bytes.reserve(size_t(uris.size()));
    for (const QString& uri : uris)
        bytes.push_back(uri.toUtf8());
    GList* list = nullptr;
    // Prepending avoids a walk to the list's end, and going backwards keeps the order: for a, b it
    // adds b, then a, giving a, b. The nodes only point into `bytes`, which must stay unchanged
    // until the launch returns.
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
        list = g_list_prepend(list, it->data());
    GError* error = nullptr;
    const gboolean started = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(app), list, nullptr, G_SPAWN_SEARCH_PATH, UnblockAllSignals, nullptr,
        nullptr, nullptr, &error);
    g_list_free(list);
    if (started)
        return 0;
    const int code = ErrnoOfLaunchError(error);
    g_error_free(error);
    return code;
}

int LaunchExecLine(const QString& exec)
{
    if (exec.trimmed().isEmpty())
        return ENOENT;
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> entry(g_key_file_new(), g_key_file_free);
    g_key_file_set_string(entry.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE,
                          G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(entry.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, "Mail client");
    // Setting the string escapes it for the key file, so a backslash in `exec` is still there when
    // GIO reads the value back.
    g_key_file_set_string(entry.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC,
                          exec.toUtf8().constData());
    // GIO refuses an entry whose program it cannot find.
    const GObjectPtr<GDesktopAppInfo> app(g_desktop_app_info_new_from_keyfile(entry.get()));
    if (!app)
        return ENOENT;
    return LaunchApp(G_APP_INFO(app.get()), {});
}
