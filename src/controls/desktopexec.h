#pragma once

#include <QString>
#include <QStringList>

typedef struct _GAppInfo GAppInfo;
typedef struct _GError GError;

// Starting programs as the desktop does: GIO's desktop entry support reads the Exec line
// (quoting, escapes and field codes of the XDG Desktop Entry format) and starts the program
// without a shell, with no signal blocked whatever the calling thread blocks, and without
// leaving a zombie behind.

// Starts `app` with `uris` (each its own argument, where the Exec line's %u or %U stands).
// Returns 0, or the errno of a start that failed (ErrnoOfLaunchError).
int LaunchApp(GAppInfo* app, const QStringList& uris);

// Starts the command line `exec`, written as the Exec value of a desktop entry, with no file
// or URL: its %u %U %f %F are dropped and %% stands for "%". Returns 0, or ENOENT when its
// program is not installed (not in PATH, or not executable), or the errno of a failed start.
int LaunchExecLine(const QString& exec);

// The errno that GLib's launch error stands for: a spawn error (G_SPAWN_ERROR_NOENT, _ACCES,
// _NOMEM, _NOEXEC, ...) its errno; an error of another kind, or a spawn error no errno
// names, its own code.
int ErrnoOfLaunchError(const GError* error);
