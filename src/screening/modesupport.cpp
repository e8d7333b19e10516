#include "modesupport.h"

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
