#pragma once

#include <QString>

// The folder of the user's private run-time files: $XDG_RUNTIME_DIR/vellory, else
// "vellory" in the user's cache directory. Made with mode 0700 when missing; an existing one
// must be a real folder owned by the user and closed to everyone else. Empty when it cannot
// be used, with the reason in *error.
QString PrivateRuntimeDirectory(QString* error);
