#pragma once

#include <QLoggingCategory>

// Diagnostics of the IMAP account ("vellory.imap"): what the local state file held when it was
// read (info, off unless enabled, e.g. QT_LOGGING_RULES="vellory.imap.info=true"). Not the
// program's log: what a user must know goes to log.txt.
Q_DECLARE_LOGGING_CATEGORY(lcImap)
