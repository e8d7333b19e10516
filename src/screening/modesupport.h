#pragma once

#include "store/maildirlock.h"

#include <QString>

#include <memory>

// What the screening modes share at their start.

// The per-Maildir lock of a mode that changes the Maildir; null after printing
// "vellory: <maildir>: in use by <holder>" on stderr (the mode then exits with status 2).
std::unique_ptr<MaildirLock> ClaimMaildir(const QString& maildirPath);

struct ScanTally;

// The end of a one-off scan: prints the tally's summary (and the waiting line) on stdout and
// each failure on stderr; the exit status, 0 when nothing failed or waits and `complete`
// (every folder was read), else 1.
int ReportScan(const ScanTally& tally, bool complete);

// Prints "Resolver library initialization failed." on stderr when the library failed.
bool ResolverReady(bool ok);
