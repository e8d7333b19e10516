#pragma once

#include "store/messagelocation.h"
#include "store/storestatus.h"

#include <QByteArray>
#include <QList>

#include <vector>

// Saving into a maildir durably: a message is rewritten (marked) without ever being absent
// from its folder, names are made without replacing a file, and directories are synced so that
// what was made or removed survives a crash. Every step that can fail says why (StoreStatus:
// the errno and the path), so that the caller can log it.

// rename(2) that never replaces a file: a failure with EEXIST when `to` exists. A failure names
// `to`.
StoreStatus RenameNoReplace(const QByteArray& from, const QByteArray& to);
// fsync(2) of a directory, so that the names made or removed in it survive a crash.
StoreStatus SyncDirectory(const QByteArray& dir);

// Test seam: every SyncDirectory goes through `sync` from now on (nullptr: the real one), so
// that a test can make a directory's sync fail.
using DirectorySyncFn = StoreStatus (*)(const QByteArray& dir);
void ReplaceDirectorySyncForTests(DirectorySyncFn sync);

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
