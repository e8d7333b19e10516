#pragma once

#include "screenmessage.h"

#include <QString>

// The tally of a one-off scan.
struct ScanTally {
    int screened = 0; // every message looked at
    int spam = 0;
    int alreadyMarked = 0;
    int failed = 0;

    void Count(ScreeningVerdict::Outcome outcome);
    // "Screened N messages: S spam, M already marked, F failed."
    QString Summary() const;
};

// `vellory --scan [--all]`: heals, then screens the messages of the watched folders' new/
// (with `all` also cur/) by the re-screening rule, in byte order of file names per folder,
// with a progress line on stderr when it is a terminal. Prints the summary; returns 0 when
// nothing failed, else 1; 2 when the Maildir is held by another process or is not there.
int RunScan(int& argc, char** argv, bool all);
