#pragma once

#include <QByteArray>

#include <ctime>

struct stat;

// Whether a message file is complete. Delivery agents write to tmp/ and rename, but many tools
// (scripts, cp, dd, some fetchers) create the file right in new/ and write it over seconds; a
// copy made of it meanwhile would cut it short. A file is complete when a read lease can be
// taken on it: the kernel refuses one while any process has the file open for writing. Where
// no lease can be had (a file of another owner, a file system without leases), a file counts
// as complete once its modification time lies kSettleSeconds in the past: no write for that
// long.

enum class WriteState {
    Complete, // a read lease was granted: nobody has the file open for writing
    Writing,  // refused: a writer has it open; its closing (IN_CLOSE_WRITE) is the next sign
    Unknown,  // no lease can be had here
};

inline constexpr int kSettleSeconds = 3;

// Takes a read lease on `fd` (opened read-only) and holds it until ReleaseReadLease or the
// descriptor's close. Should another process open the file for writing meanwhile, the lease is
// given up at once from the lease-break signal (set up here, so that the signal never kills the
// process), and LeaseStillHeld tells it: no other program is ever held up by the lease.
WriteState TakeReadLease(int fd);
bool LeaseStillHeld(int fd);
void ReleaseReadLease(int fd);

// The file at `path` probed: a lease taken and given up at once. Unknown too when it cannot be
// opened (gone, or unreadable: the screening finds that out itself).
WriteState ProbeWriteState(const QByteArray& path);

// The fallback where no lease can be had: no write to the file for kSettleSeconds up to `now`.
bool LooksSettled(const struct stat& st, std::time_t now);

// The file at `path` by the rules above: ProbeWriteState, its Unknown taken as Complete once the
// file LooksSettled. Unknown then means: not yet still, look again in a while.
WriteState CompletionOf(const QByteArray& path);
