#pragma once

#include <QLoggingCategory>

// Diagnostics of the screening ("vellory.screening"): when a message is to be screened again
// (info, off unless enabled, e.g. QT_LOGGING_RULES="vellory.screening.info=true"). Not the
// program's log: what a user must know goes to log.txt.
Q_DECLARE_LOGGING_CATEGORY(lcScreening)
