#pragma once

#include "store/messagelocation.h"
#include "store/storestatus.h"

#include <QByteArray>

// Moving a message from one maildir into another: a rename, so never a copy of its bytes.

// Moves dir/loc into targetDir's same sub-folder under the name NameInOtherFolder gives it
// (",U=" dropped, keywords carried by name), or a fresh unique name (flags and size field
// kept) when a file of that base lies in targetDir's new/ or cur/ (when they cannot be listed,
// that is logged and the rename, which replaces nothing, goes ahead). A message renamed
// meanwhile is found again by its base name after every ENOENT. The new location; the
// directories are not synced.
StoreResult<MessageLocation> MoveMessage(const QByteArray& dir, const MessageLocation& loc,
                                         const QByteArray& targetDir);
