#pragma once

#include <QLoggingCategory>

// Diagnostics of the blacklist lookups ("vellory.rbl"): how the DNS channel is set up and how
// its query window moves (info, off unless enabled). Not the program's log: nothing here
// belongs to a message.
Q_DECLARE_LOGGING_CATEGORY(lcRbl)
