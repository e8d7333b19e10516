#pragma once

#include "store/maildirlock.h"

#include <QString>

#include <memory>

// What the screening modes share at their start.

// The per-Maildir lock of a mode that changes the Maildir; null after printing
// "vellory: <maildir>: in use by <holder>" on stderr (the mode then exits with status 2).
std::unique_ptr<MaildirLock> ClaimMaildir(const QString& maildirPath);

// Prints "Resolver library initialization failed." on stderr when the library failed.
bool ResolverReady(bool ok);
