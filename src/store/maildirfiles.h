#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <vector>

// File-system operations on one maildir's directories. Paths are bytes (the file system's
// own names); nothing here follows a name outside the maildir.

// The two sub-folders that hold messages, in the order they are searched.
inline constexpr const char* kMessageSubs[] = {"new", "cur"};

struct MessageLocation {
    QByteArray sub;      // "new" or "cur"
    QByteArray fileName; // "<base>[:2,<flags>]"
    bool operator==(const MessageLocation&) const = default;
};

// The message files of dir/sub, in byte order of names (hidden names skipped).
QList<QByteArray> ListMessageFiles(const QByteArray& dir, const QByteArray& sub);

std::optional<QByteArray> ReadWholeFile(const QByteArray& path);
// The file's first bytes, read in pieces until they hold the blank line that ends its header
// block (or the whole file when it has none), so that a large body is not read. Often the
// whole file: a small message comes in one piece.
std::optional<QByteArray> ReadMessageHead(const QByteArray& path);
// ReadMessageHead cut at the end of the header block.
std::optional<QByteArray> ReadHeaderBlock(const QByteArray& path);

// rename(2) that never replaces a file: false with errno EEXIST when `to` exists.
bool RenameNoReplace(const QByteArray& from, const QByteArray& to);
void SyncDirectory(const QByteArray& dir);

// The message of that identity (see MessageIdentity) in new/ or cur/ now.
std::optional<MessageLocation> FindMessage(const QByteArray& dir, const QByteArray& identity);

// The marked copy of the message at dir/loc, made without ever leaving the folder without
// the message: written to tmp/, synced, given the original's times, renamed into place
// without replacing anything, then the original removed (and followed when the mail client
// renamed it meanwhile). `original` is the bytes read from the file, at least its header
// block: the rest of a file read only in part is read here, from the file found. Returns where
// the marked message now lies; std::nullopt when nothing changed or the message left the folder
// (or is no longer the one whose start was read).
std::optional<MessageLocation> WriteMarkedMessage(const QByteArray& dir, const MessageLocation& loc,
                                                  const QByteArray& original,
                                                  const QList<QByteArray>& lines);

// One message for WriteMarkedMessages: as WriteMarkedMessage takes it.
struct MarkRequest {
    MessageLocation loc;
    QByteArray original;
    QList<QByteArray> lines;
};

// WriteMarkedMessage for several messages of one maildir, each with the same steps and the
// same guarantee, their syncs shared: every copy written, then all synced side by side, then
// renamed into place and each directory synced once, then the originals removed and each
// directory synced once. Element i tells request i.
std::vector<std::optional<MessageLocation>> WriteMarkedMessages(const QByteArray& dir,
                                                                const std::vector<MarkRequest>& requests);

// Moves dir/loc into targetDir's same sub-folder under the name NameInOtherFolder gives it
// (",U=" dropped, keywords carried by name), or a fresh unique name (flags and size field
// kept) when a file of that base lies in targetDir's new/ or cur/. A message renamed
// meanwhile is found again by its base name (FindByBase) after every ENOENT. The new location.
std::optional<MessageLocation> MoveMessage(const QByteArray& dir, const MessageLocation& loc,
                                           const QByteArray& targetDir);
