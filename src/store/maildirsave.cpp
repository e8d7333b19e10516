#include "store/maildirsave.h"

#include "store/headerblock.h"
#include "store/maildirlookup.h"
#include "store/mailfilename.h"
#include "store/storelogging.h"
#include "store/writecompletion.h"
#include "base/fd.h"
#include "base/fileio.h"
#include "base/workerpool.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DirectorySyncFn g_directorySync = nullptr;

StoreStatus SyncDirectoryNow(const QByteArray& dir)
{
    Fd fd(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        return StoreStatus::FromErrno(dir);
    if (!fd.Close())
        return StoreStatus::FromErrno(dir);
    return {};
}

// Whether the file at `path` is still the one `read` was taken of: the same inode with the
// same size and modification time. A writer still at work, or a file replaced under the same
// name, fails with EAGAIN: it is screened again later.
StoreStatus StillTheFileRead(const QByteArray& path, const struct stat& read)
{
    struct stat now {};
    if (::lstat(path.constData(), &now) != 0)
        return StoreStatus::FromErrno(path);
    if (now.st_dev != read.st_dev || now.st_ino != read.st_ino || now.st_size != read.st_size
        || now.st_mtim.tv_sec != read.st_mtim.tv_sec || now.st_mtim.tv_nsec != read.st_mtim.tv_nsec)
        return StoreStatus::Failure(EAGAIN, path);
    return {};
}

// Copies bytes [from, to) of `in` to the end of `out` in pieces: the rest of a message after
// its head never needs to be in memory. False when either file gives out first; errno is
// EAGAIN when `in` is shorter than it was (not the file that was read).
bool CopyFileBytes(int in, int out, qint64 from, qint64 to)
{
    char buf[65536];
    while (from < to) {
        const ssize_t n = ::pread(in, buf, size_t(std::min<qint64>(qint64(sizeof buf), to - from)), off_t(from));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EAGAIN;
        if (n <= 0 || !WriteAllBytes(out, QByteArray::fromRawData(buf, qsizetype(n))))
            return false;
        from += n;
    }
    return true;
}

bool SameContent(const QByteArray& path, const QByteArray& otherPath)
{
    const auto bytes = ReadWholeFile(path);
    return bytes && bytes == ReadWholeFile(otherPath);
}

} // namespace

StoreStatus RenameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0)
        return StoreStatus::FromErrno(to); // where it was to go: the place a user looks at
    return {};
}

StoreStatus SyncDirectory(const QByteArray& dir)
{
    return g_directorySync ? g_directorySync(dir) : SyncDirectoryNow(dir);
}

void ReplaceDirectorySyncForTests(DirectorySyncFn sync)
{
    g_directorySync = sync;
}

namespace {

// How many higher markers a copy tries when its name is taken by other messages.
constexpr int kMarkerSkips = 8;

// One message of a WriteMarkedMessages batch on its way.
struct MarkWork {
    MaildirName name;
    MessageLocation current; // the original, where it lies now
    struct stat st {};       // the original's file as it was read
    Fd original{-1};         // open while the copy is made, under a read lease when one was had
    bool leased = false;
    QByteArray targetDir;    // where the copy goes
    QByteArray sourceBase;   // what the copy's name is made from
    qint64 markedSize = 0;
    QByteArray copyBase;
    QByteArray tmpPath;
    Fd fd{-1}; // the copy in tmp/, written, not yet synced
    MessageLocation copy;
    bool copyInPlace = false; // the copy lies at targetDir/copy
    StoreStatus status;
    std::optional<QByteArray> removedFrom; // the sub-folder the original left
};

// Opens the original where it lies now, following it once when the mail client renamed it.
Fd OpenOriginal(const QByteArray& dir, MarkWork& w)
{
    const auto open = [&dir, &w] {
        return Fd(::open(PathOf(dir, w.current).constData(),
                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    };
    Fd fd = open();
    if (fd.get() >= 0 || errno != ENOENT)
        return fd;
    const StoreResult<MessageLocation> moved = FindByBase(dir, w.name.base, w.current);
    if (!moved.value) {
        w.status = moved.status ? StoreStatus::Failure(ENOENT, PathOf(dir, w.current))
                                : moved.status;
        return Fd(-1);
    }
    w.current = *moved.value;
    return open();
}

// Where the original lies, its bytes with the mark lines, and the copy written to the target's
// tmp/ (not yet synced, given the original's times).
void WriteCopy(const QByteArray& dir, const MarkRequest& r, MarkWork& w)
{
    w.name = SplitMaildirName(r.loc.fileName);
    w.current = r.loc;
    w.targetDir = r.targetDir.isEmpty() ? dir : r.targetDir;
    w.original = OpenOriginal(dir, w);
    const QByteArray originalPath = PathOf(dir, w.current);
    if (w.original.get() < 0) {
        if (w.status)
            w.status = StoreStatus::FromErrno(originalPath);
        return;
    }
    if (::fstat(w.original.get(), &w.st) != 0) {
        w.status = StoreStatus::FromErrno(originalPath);
        return;
    }
    // A file still being written in place is not copied: it is screened again once complete.
    const WriteState state = TakeReadLease(w.original.get());
    w.leased = state == WriteState::Complete;
    if (state == WriteState::Writing || (state == WriteState::Unknown && !LooksSettled(w.st, std::time(nullptr)))) {
        w.status = StoreStatus::Failure(EAGAIN, originalPath);
        return;
    }
    // The lines go where the head read places them; the rest of the file (maildir messages
    // never change in place, and the file is checked again before its original goes) is copied
    // from it behind them, never held in memory.
    const QByteArray& head = r.original;
    const bool placedByHead = head.size() == w.st.st_size || LocateHeaderEnd(head).insertAt < head.size();
    if (head.size() > w.st.st_size || !placedByHead) {
        w.status = StoreStatus::Failure(EAGAIN, originalPath); // not the file whose start was read
        return;
    }
    const QByteArray markedHead = InsertHeaderLines(head, r.lines);
    w.sourceBase = w.targetDir == dir ? w.name.base : WithoutUidField(w.name.base);
    w.markedSize = markedHead.size() + (w.st.st_size - head.size());
    w.copyBase = MarkedCopyBase(w.sourceBase, w.markedSize);
    w.tmpPath = w.targetDir + "/tmp/" + w.copyBase;
    const mode_t mode = w.st.st_mode & 0666;
    int fd = ::open(w.tmpPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        // A copy a crash left here: ours by name, rebuilt from the original.
        ::unlink(w.tmpPath.constData());
        fd = ::open(w.tmpPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    if (fd < 0) {
        w.status = StoreStatus::FromErrno(w.tmpPath);
        return;
    }
    w.fd = Fd(fd);
    const struct timespec times[2] = {w.st.st_atim, w.st.st_mtim};
    if (!WriteAllBytes(fd, markedHead))
        w.status = StoreStatus::FromErrno(w.tmpPath);
    else if (!CopyFileBytes(w.original.get(), fd, head.size(), w.st.st_size))
        w.status = StoreStatus::FromErrno(errno == EAGAIN ? originalPath : w.tmpPath);
    else if (::futimens(fd, times) != 0)
        w.status = StoreStatus::FromErrno(w.tmpPath);
}

// Runs `step` for each of `work`, from a few threads at once where the files lie on a disk:
// the file system folds syncs that wait side by side into few journal commits, where one after
// the other each pays a commit of its own, and the removal of one file waits on the disk while
// others go on. In memory nothing waits, and steps side by side would only queue for the
// directory's lock.
template <typename Step>
void ForEachSideBySide(const QByteArray& dir, std::vector<MarkWork>& work, Step step)
{
    const std::size_t lanes = SyncCostOf(dir) == SyncCost::Disk ? 8 : 1;
    WorkerPool::Shared().ForEach(work.size(), lanes, [&work, &step](std::size_t i) { step(work[i]); });
}

// The flags part of the copy's name for an original named `fileName` in `dir`: the original's
// own, or, into another folder, with the keyword letters carried by name (NameInOtherFolder).
QByteArray CopySuffix(const QByteArray& dir, const QByteArray& fileName, const QByteArray& targetDir)
{
    return SplitMaildirName(targetDir == dir ? fileName : NameInOtherFolder(dir, fileName, targetDir)).suffix;
}

// Takes the copy away again: the original stays as it was, unmarked, to be screened later.
// Dovecot may have moved the copy from new/ to cur/ meanwhile: it is found again by its base.
void DropCopy(MarkWork& w)
{
    for (int attempt = 0; w.copyInPlace && attempt < 16; ++attempt) {
        if (::unlink(PathOf(w.targetDir, w.copy).constData()) == 0 || errno != ENOENT)
            break;
        const StoreResult<MessageLocation> moved = FindByBase(w.targetDir, w.copyBase, w.copy);
        // A copy that cannot be found again stays for healing to pair with its original.
        LogStoreFailure("finding a marked copy to take away", moved.status);
        if (!moved.value)
            break;
        w.copy = *moved.value;
    }
    w.copyInPlace = false;
}

// Removes the original, following it when the mail client renamed it meanwhile. The
// sub-folder the original was removed from; std::nullopt when it could not be removed, is gone
// or is no longer the file that was read, and then the copy is removed as well: it must not
// stay as a duplicate or as a message the user removed.
std::optional<QByteArray> RemoveOriginal(const QByteArray& dir, MarkWork& w)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray originalPath = PathOf(dir, w.current);
        w.status = StillTheFileRead(originalPath, w.st);
        // A lease that broke: someone opened the file for writing since it was read.
        if (w.status && w.leased && !LeaseStillHeld(w.original.get()))
            w.status = StoreStatus::Failure(EAGAIN, originalPath);
        if (w.status && ::unlink(originalPath.constData()) == 0) {
            // Where the copy lies now, should Dovecot have moved it to cur/ meanwhile.
            const StoreResult<MessageLocation> copy = FindByBase(w.targetDir, w.copyBase, w.copy);
            LogStoreFailure("finding a marked copy", copy.status);
            if (copy.value)
                w.copy = *copy.value;
            return w.current.sub;
        }
        if (w.status)
            w.status = StoreStatus::FromErrno(originalPath);
        if (w.status.Error() != ENOENT)
            break;
        // The mail client renamed the original meanwhile (flags, new/ to cur/): follow it.
        const StoreResult<MessageLocation> moved = FindByBase(dir, w.name.base, w.current);
        if (!moved.value) {
            if (!moved.status)
                w.status = moved.status;
            break; // deleted or moved away by the user: the user's action wins
        }
        const MessageLocation follow{moved.value->sub, w.copyBase + CopySuffix(dir, moved.value->fileName, w.targetDir)};
        if (follow != w.copy) {
            w.status = RenameNoReplace(PathOf(w.targetDir, w.copy),
                                       PathOf(w.targetDir, follow));
            if (w.status.Error() == ENOENT) {
                // Dovecot moved the copy too: find it again, and the original with it.
                const StoreResult<MessageLocation> copy = FindByBase(w.targetDir, w.copyBase, w.copy);
                if (!copy.value) {
                    w.status = copy.status ? w.status : copy.status;
                    w.copyInPlace = false; // the copy left the folder: the original stays the message
                    break;
                }
                w.copy = *copy.value;
                w.current = *moved.value;
                w.status = {};
                continue;
            }
            if (!w.status)
                break;
            w.copy = follow;
            // The copy's new name must be durable before the original goes.
            w.status = SyncDirectory(w.targetDir + '/' + follow.sub);
            if (!w.status)
                break;
        }
        w.current = *moved.value;
    }
    DropCopy(w);
    return std::nullopt;
}

// Syncs each directory once; the failure of each directory that failed.
std::map<QByteArray, StoreStatus> SyncEach(const std::set<QByteArray>& dirs)
{
    std::map<QByteArray, StoreStatus> failed;
    for (const QByteArray& dir : dirs) {
        if (StoreStatus s = SyncDirectory(dir); !s)
            failed.emplace(dir, std::move(s));
    }
    return failed;
}

} // namespace

std::vector<StoreResult<MessageLocation>> WriteMarkedMessages(const QByteArray& dir,
                                                              const std::vector<MarkRequest>& requests)
{
    std::vector<MarkWork> work(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
        WriteCopy(dir, requests[i], work[i]);
    ForEachSideBySide(dir, work, [](MarkWork& w) {
        if (w.status && ::fsync(w.fd.get()) != 0)
            w.status = StoreStatus::FromErrno(w.tmpPath);
    });
    for (MarkWork& w : work) {
        if (w.fd.get() < 0)
            continue; // nothing was written
        if (!w.fd.Close() && w.status)
            w.status = StoreStatus::FromErrno(w.tmpPath);
        if (!w.status)
            ::unlink(w.tmpPath.constData());
    }

    // Every copy in place and its directory synced before any original goes.
    std::set<QByteArray> toSync;
    for (MarkWork& w : work) {
        if (!w.status)
            continue;
        const QByteArray suffix = CopySuffix(dir, w.current.fileName, w.targetDir);
        // A name taken by a file that is not this copy (another message named like a copy)
        // makes the marker count on.
        bool renamed = false;
        for (int skip = 1;; ++skip) {
            w.copy = {w.current.sub, w.copyBase + suffix};
            const QByteArray copyPath = PathOf(w.targetDir, w.copy);
            w.status = RenameNoReplace(w.tmpPath, copyPath);
            renamed = w.status.Ok();
            // A copy of the same bytes that a crash left in place is this copy.
            if (w.status.Error() == EEXIST && SameContent(copyPath, w.tmpPath))
                w.status = {};
            if (w.status.Error() != EEXIST || skip > kMarkerSkips)
                break;
            w.copyBase = MarkedCopyBase(w.sourceBase, w.markedSize, skip);
        }
        if (!renamed)
            ::unlink(w.tmpPath.constData());
        w.copyInPlace = w.status.Ok();
        if (w.copyInPlace)
            toSync.insert(w.targetDir + '/' + w.copy.sub);
    }
    for (const auto& [syncDir, failure] : SyncEach(toSync)) {
        for (MarkWork& w : work) {
            if (w.copyInPlace && w.targetDir + '/' + w.copy.sub == syncDir) {
                w.status = failure;
                DropCopy(w);
            }
        }
    }

    ForEachSideBySide(dir, work, [&dir](MarkWork& w) {
        if (w.status)
            w.removedFrom = RemoveOriginal(dir, w);
    });
    toSync.clear();
    for (const MarkWork& w : work) {
        if (w.removedFrom)
            toSync.insert(dir + '/' + *w.removedFrom);
    }
    const std::map<QByteArray, StoreStatus> failedSyncs = SyncEach(toSync);
    std::vector<StoreResult<MessageLocation>> result(work.size());
    for (std::size_t i = 0; i < work.size(); ++i) {
        MarkWork& w = work[i];
        result[i].status = w.status;
        if (!w.removedFrom)
            continue;
        result[i].value = w.copy;
        if (const auto failed = failedSyncs.find(dir + '/' + *w.removedFrom); failed != failedSyncs.end())
            result[i].status = failed->second;
    }
    return result;
}

