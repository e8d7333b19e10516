/*
 * Sorts failures by errno, so that a file gone meanwhile is logged below the category's default
 * warning threshold and other failures show.
 */
#include "storelogging.h"

#include "storestatus.h"

#include <cerrno>

Q_LOGGING_CATEGORY(lcStore, "vellory.store", QtWarningMsg)

void LogStoreFailure(const char* what, const StoreStatus& status)
{
    if (status.Ok())
        return;
    if (status.Error() == ENOENT)
        qCInfo(lcStore, "%s: %s", what, qPrintable(status.Text()));
    else
        qCWarning(lcStore, "%s: %s", what, qPrintable(status.Text()));
}
