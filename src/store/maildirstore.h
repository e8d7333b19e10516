#pragma once

#include "store/istore.h"

#include <memory>

// The Maildir++ implementation of the store interfaces. `maildirPath` is the Inbox's
// directory; nullptr when it is not a maildir (no cur/ new/ tmp/ there). The namespace must
// outlive every folder and message opened through it.
std::unique_ptr<IStoreNamespace> CreateMaildirNamespace(const QString& maildirPath);

// Whether `path` is a maildir: a directory holding cur/, new/ and tmp/ directories.
bool IsMaildir(const QString& path);
