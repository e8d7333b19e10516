#pragma once

#include "store/messagelocation.h"
#include "store/storestatus.h"

#include <QByteArray>
#include <QList>

#include <functional>

// Reading one maildir: its listings and its message files. Paths are bytes (the file system's
// own names); nothing here follows a name outside the maildir. Every read that can fail says
// why (StoreStatus: the errno and the path), so that the caller can log it.

// The message files of dir/sub, in byte order of names (hidden names skipped). A directory that
// cannot be opened or read is a failure, never an empty folder.
StoreResult<QList<QByteArray>> ListMessageFiles(const QByteArray& dir, const QByteArray& sub);

// The file's first bytes, read in pieces until they hold the blank line that ends its header
// block or kMaxHeadBytes (or the whole file when it is shorter), so that neither a large body
// nor a huge header block is read. Often the whole file: a small message comes in one piece.
// A file that cannot be opened or read, or is not a regular file (EINVAL; EISDIR for a
// directory), is a failure naming `path`.
StoreResult<QByteArray> ReadMessageHead(const QByteArray& path);
// ReadMessageHead cut at the end of the header block.
StoreResult<QByteArray> ReadHeaderBlock(const QByteArray& path);

// Whether the file at copyPath, named like this program's marked copy of the file at
// originalPath, is that: the original plus mark lines. Reads both whole; a file that cannot be
// read is a failure naming it, never "not a copy".
StoreResult<bool> IsMarkedCopyFile(const QByteArray& copyPath, const QByteArray& originalPath);

// The message of that identity in new/ or cur/ now, `identityOf` giving each name's (see
// MessageIdentity); no value when the folder holds none.
StoreResult<MessageLocation> FindMessage(const QByteArray& dir, const QByteArray& identity,
                                         const std::function<QByteArray(const QByteArray&)>& identityOf);
