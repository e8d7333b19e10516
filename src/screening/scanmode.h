#pragma once

#include "scanpipeline.h"

#include <QString>

// `vellory --scan [--all]`: heals, then screens the messages of the watched folders' new/
// (with `all` also cur/) by the re-screening rule, in byte order of file names per folder,
// with a progress line on stderr when it is a terminal. Prints the summary; returns 0 when
// nothing failed, else 1; 2 when the Maildir is held by another process or is not there.
int RunScan(int& argc, char** argv, bool all);
