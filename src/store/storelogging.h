#pragma once

#include <QLoggingCategory>

class StoreStatus;

// Diagnostics of the store ("vellory.store"): which folders are watched (info, off unless
// enabled, e.g. QT_LOGGING_RULES="vellory.store.info=true"), and the failures a caller goes on
// past. Not the program's log: what a user must know goes to log.txt.
Q_DECLARE_LOGGING_CATEGORY(lcStore)

// Tells a failure that the caller goes on past, `what` naming the step ("reading a head"): at
// info when the file went meanwhile (ENOENT: the mail client's renames and removals are
// ordinary), else as a warning. Nothing when `status` is done.
void LogStoreFailure(const char* what, const StoreStatus& status);
