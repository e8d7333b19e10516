/*
 * Judges by environment variables alone, without contacting a display server or caching the
 * answer.
 */
#include "desktopsession.h"

#include <QString>

bool IsWaylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}
