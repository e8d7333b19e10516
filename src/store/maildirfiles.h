#pragma once

#include "store/storestatus.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>
#include <vector>

// File-system operations on one maildir's directories. Paths are bytes (the file system's
// own names); nothing here follows a name outside the maildir. Every step that can fail says
// why (StoreStatus: the errno and the path), so that the caller can log it.

// The two sub-folders that hold messages, in the order they are searched.
inline constexpr const char* kMessageSubs[] = {"new", "cur"};

struct MessageLocation {
    QByteArray sub;      // "new" or "cur"
    QByteArray fileName; // "<base>[:2,<flags>]"
    bool operator==(const MessageLocation&) const = default;
};

// A value, or why there is none. `value` may be empty with a status that is done where "none"
// is an answer (no such message); a failure always has a status that tells it.
template <typename T>
struct StoreResult {
    std::optional<T> value;
    StoreStatus status;
};

// The message files of dir/sub, in byte order of names (hidden names skipped). A directory that
// cannot be opened or read is a failure, never an empty folder.
StoreResult<QList<QByteArray>> ListMessageFiles(const QByteArray& dir, const QByteArray& sub);

// The file's first bytes, read in pieces until they hold the blank line that ends its header
// block or kMaxHeadBytes (or the whole file when it is shorter), so that neither a large body
// nor a huge header block is read. Often the whole file: a small message comes in one piece.
std::optional<QByteArray> ReadMessageHead(const QByteArray& path);
// ReadMessageHead cut at the end of the header block.
std::optional<QByteArray> ReadHeaderBlock(const QByteArray& path);

// rename(2) that never replaces a file: a failure with EEXIST when `to` exists. A failure names
// `to`.
StoreStatus RenameNoReplace(const QByteArray& from, const QByteArray& to);
// fsync(2) of a directory, so that the names made or removed in it survive a crash.
StoreStatus SyncDirectory(const QByteArray& dir);

// Test seam: every SyncDirectory goes through `sync` from now on (nullptr: the real one), so
// that a test can make a directory's sync fail.
using DirectorySyncFn = StoreStatus (*)(const QByteArray& dir);
void ReplaceDirectorySyncForTests(DirectorySyncFn sync);

// The message of that identity in new/ or cur/ now, `identityOf` giving each name's (see
// MessageIdentity); no value when the folder holds none.
StoreResult<MessageLocation> FindMessage(const QByteArray& dir, const QByteArray& identity,
                                         const std::function<QByteArray(const QByteArray&)>& identityOf);

// Whether the file at copyPath, named like this program's marked copy of the file at
// originalPath, is that: the original plus mark lines. Reads both whole.
bool IsMarkedCopyFile(const QByteArray& copyPath, const QByteArray& originalPath);

// One message to mark: where it lies in `dir`, the bytes read from it (at least its head,
// ReadMessageHead: the lines go where it places them, and the rest of a file read only in part
// is copied piece by piece when it is written, never held in memory), and the lines to add.
// `targetDir`: the maildir the marked copy goes into; empty for the message's own folder. A copy
// into another folder takes the same sub-folder and flags, without the ",U=" field of a
// synchronising client, and the original goes only once the copy is durable there: marking and
// moving in one step, so that a marked copy never lies outside the target and an unmarked
// original never leaves its folder.
struct MarkRequest {
    MessageLocation loc;
    QByteArray original;
    QList<QByteArray> lines;
    QByteArray targetDir;
};

// The marked copies of several messages of the maildir `dir`, each made without ever leaving
// the message absent from its folder: written to the target's tmp/, all synced side by side,
// given the original's times, renamed into place without replacing anything (a copy a crash
// left there with the same bytes is taken as it is) and each directory synced once; then each
// original removed, provided it is still the very file that was read (same inode, size and
// modification time), and followed when the mail client renamed it meanwhile (the copy follows
// it, and its directory is synced before the original goes); then each directory synced once.
// Whenever a step fails before the original went, the copy is removed again and the original is
// left as it was, unmarked, to be screened later: a failed directory sync stops the removal of
// the original. Element i tells request i: the marked message's location, or the failure
// (ENOENT when the message left the folder meanwhile: the user's action wins; EAGAIN when the
// file changed since it was read). A location with a failure: the message is marked, but the
// removal of its original was not made durable (a crash may leave a duplicate for healing).
std::vector<StoreResult<MessageLocation>> WriteMarkedMessages(const QByteArray& dir,
                                                              const std::vector<MarkRequest>& requests);

// Moves dir/loc into targetDir's same sub-folder under the name NameInOtherFolder gives it
// (",U=" dropped, keywords carried by name), or a fresh unique name (flags and size field
// kept) when a file of that base lies in targetDir's new/ or cur/. A message renamed
// meanwhile is found again by its base name after every ENOENT. The new location; the
// directories are not synced.
StoreResult<MessageLocation> MoveMessage(const QByteArray& dir, const MessageLocation& loc,
                                         const QByteArray& targetDir);
