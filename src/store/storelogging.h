#pragma once

#include <QLoggingCategory>

// Diagnostics of the store ("vellory.store"): which folders are watched (info, off unless
// enabled, e.g. QT_LOGGING_RULES="vellory.store.info=true"). Not the program's log: what a
// user must know goes to log.txt.
Q_DECLARE_LOGGING_CATEGORY(lcStore)
