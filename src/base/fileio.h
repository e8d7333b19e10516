#pragma once

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <optional>

// Whole-file reading and writing on descriptors, shared by the log and the store. Paths are
// bytes (the file system's own names).

// Writes every byte to the descriptor, going on after short writes and EINTR; false when the
// file takes no more (errno says why).
bool WriteAllBytes(int fd, const QByteArray& bytes);

// Reads a regular file (never through a symbolic link) until its end or until `enough` says
// the bytes read so far suffice (it is given them and the number the last read added); the
// first read takes at most `firstPiece` bytes. No value when the file cannot be opened, is not
// a regular file (errno EISDIR for a directory, else EINVAL) or a read fails; errno says why.
std::optional<QByteArray> ReadFileUntil(const QByteArray& path,
                                        const std::function<bool(const QByteArray&, qsizetype)>& enough,
                                        std::size_t firstPiece);

// The whole regular file at `path`.
std::optional<QByteArray> ReadWholeFile(const QByteArray& path);
