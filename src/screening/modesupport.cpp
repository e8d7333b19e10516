/*
 * Holds the steps the modes share: claiming the Maildir, checking the resolver and reporting a
 * scan. Results go to stdout and problems to stderr.
 */
#include "modesupport.h"

#include "scanpipeline.h"

#include <cstdio>

std::unique_ptr<MaildirLock> ClaimMaildir(const QString& maildirPath)
{
    auto lock = std::make_unique<MaildirLock>(maildirPath);
    if (lock->TryLock())
        return lock;
    std::fprintf(stderr, "vellory: %s: in use by %s\n", qPrintable(maildirPath), qPrintable(lock->HolderText()));
    return nullptr;
}

bool ResolverReady(bool ok)
{
    if (!ok)
        std::fputs("Resolver library initialization failed.\n", stderr);
    return ok;
}

int ReportScan(const ScanTally& tally, bool complete)
{
    std::fprintf(stdout, "%s\n", qPrintable(tally.Summary()));
    if (tally.waiting > 0)
        std::fprintf(stdout, "%s\n", qPrintable(tally.WaitingLine()));
    for (const QString& failure : tally.failures)
        std::fprintf(stderr, "vellory: %s\n", qPrintable(failure));
    // A message still waiting for DNS gives 1 even when nothing failed, so 0 means that the scan
    // left nothing undone.
    return tally.failed == 0 && tally.waiting == 0 && complete ? 0 : 1;
}
