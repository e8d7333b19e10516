#include "store/maildirfiles.h"

#include "store/headerblock.h"
#include "store/maildirlookup.h"
#include "store/mailfilename.h"
#include "screening/log.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray Join(const QByteArray& dir, const QByteArray& sub, const QByteArray& name = {})
{
    QByteArray p = dir + '/' + sub;
    if (!name.isEmpty())
        p += '/' + name;
    return p;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { if (m_fd >= 0) ::close(m_fd); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// `head` followed by the rest of the file at `path`, `size` bytes in all (maildir messages
// never change in place, so the start read earlier still stands).
std::optional<QByteArray> CompleteMessage(const QByteArray& path, const QByteArray& head, qint64 size)
{
    if (head.size() == size)
        return head;
    if (head.size() > size)
        return std::nullopt; // not the file that was read
    Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    QByteArray bytes = head;
    bytes.resize(qsizetype(size));
    qsizetype done = head.size();
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + done, size_t(bytes.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += n;
    }
    return bytes;
}

bool SameContent(const QByteArray& path, const QByteArray& otherPath)
{
    const auto bytes = ReadWholeFile(path);
    return bytes && bytes == ReadWholeFile(otherPath);
}

} // namespace

QList<QByteArray> ListMessageFiles(const QByteArray& dir, const QByteArray& sub)
{
    QList<QByteArray> names;
    DIR* d = ::opendir(Join(dir, sub).constData());
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || e->d_type == DT_DIR)
            continue;
        names.append(QByteArray(e->d_name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

constexpr std::size_t kWholePiece = 65536;
// A head's first read, about the size of a long header block: a scan holds many heads at once.
constexpr std::size_t kHeadPiece = 8192;

// Reads a regular file (never through a symbolic link) until its end or until `enough`
// says the bytes read so far suffice; the first read takes at most `firstPiece` bytes.
template <typename Enough>
std::optional<QByteArray> ReadFileUntil(const QByteArray& path, Enough enough, std::size_t firstPiece)
{
    Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    QByteArray bytes;
    char buf[kWholePiece];
    for (std::size_t piece = std::min(firstPiece, sizeof buf);; piece = sizeof buf) {
        const ssize_t n = ::read(fd.get(), buf, piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        bytes.append(buf, n);
        if (enough(bytes, n))
            return bytes;
    }
}

} // namespace

std::optional<QByteArray> ReadWholeFile(const QByteArray& path)
{
    return ReadFileUntil(path, [](const QByteArray&, qsizetype) { return false; }, kWholePiece);
}

std::optional<QByteArray> ReadMessageHead(const QByteArray& path)
{
    std::optional<QByteArray> head = ReadFileUntil(path, [](const QByteArray& b, qsizetype added) {
        // Enough once the blank line is in; LocateHeaderEnd finds its place again.
        const qsizetype from = std::max<qsizetype>(0, b.size() - added - 3);
        return b.startsWith('\n') || b.startsWith("\r\n") || b.indexOf("\n\n", from) >= 0
            || b.indexOf("\n\r\n", from) >= 0;
    }, kHeadPiece);
    if (head)
        head->squeeze();
    return head;
}

std::optional<QByteArray> ReadHeaderBlock(const QByteArray& path)
{
    auto bytes = ReadMessageHead(path);
    if (bytes)
        bytes->truncate(LocateHeaderEnd(*bytes).insertAt);
    return bytes;
}

bool RenameNoReplace(const QByteArray& from, const QByteArray& to)
{
    return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
}

void SyncDirectory(const QByteArray& dir)
{
    Fd fd(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

std::optional<MessageLocation> FindMessage(const QByteArray& dir, const QByteArray& identity)
{
    std::optional<MessageLocation> found;
    for (const char* sub : kMessageSubs) {
        for (const QByteArray& name : ListMessageFiles(dir, sub)) {
            if (MessageIdentity(name) != identity)
                continue;
            // While a crash's duplicate waits for healing, the marked copy is the message.
            if (!found || OwnMarker(SplitMaildirName(name).base) > OwnMarker(SplitMaildirName(found->fileName).base))
                found = MessageLocation{QByteArray(sub), name};
        }
    }
    return found;
}

namespace {

// One message of a WriteMarkedMessages batch on its way.
struct MarkWork {
    MaildirName name;
    MessageLocation current; // the original, where it lies now
    struct stat st {};
    QByteArray copyBase;
    QByteArray tmpPath;
    Fd fd{-1}; // the copy in tmp/, written, not yet synced
    MessageLocation copy;
    bool ok = false;
    std::optional<QByteArray> removedFrom; // the sub-folder the original left
};

// Where the original lies, its bytes with the mark lines, and the copy written to tmp/ (not
// yet synced, given the original's times).
void WriteCopy(const QByteArray& dir, const MarkRequest& r, MarkWork& w)
{
    w.name = SplitMaildirName(r.loc.fileName);
    w.current = r.loc;
    if (::stat(Join(dir, w.current.sub, w.current.fileName).constData(), &w.st) != 0) {
        const auto moved = FindByBase(dir, w.name.base, w.current);
        if (!moved || ::stat(Join(dir, moved->sub, moved->fileName).constData(), &w.st) != 0)
            return;
        w.current = *moved;
    }
    const std::optional<QByteArray> whole =
        CompleteMessage(Join(dir, w.current.sub, w.current.fileName), r.original, w.st.st_size);
    if (!whole)
        return;
    // Held only while it is written: a batch of large messages need not fit in memory at once.
    const QByteArray marked = InsertHeaderLines(*whole, r.lines);
    w.copyBase = MarkedCopyBase(w.name.base, marked.size());
    w.tmpPath = Join(dir, "tmp", w.copyBase);
    const mode_t mode = w.st.st_mode & 0666;
    int fd = ::open(w.tmpPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        // A copy a crash left here: ours by name, rebuilt from the original.
        ::unlink(w.tmpPath.constData());
        fd = ::open(w.tmpPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    if (fd < 0)
        return;
    w.fd = Fd(fd);
    const struct timespec times[2] = {w.st.st_atim, w.st.st_mtim};
    w.ok = WriteAllBytes(fd, marked) && ::futimens(fd, times) == 0;
}

// Runs `step` for each of `work`, from a few threads at once: the file system folds syncs
// that wait side by side into few journal commits, where one after the other each pays a
// commit of its own, and the removal of one file waits on the disk while others go on.
template <typename Step>
void ForEachSideBySide(std::vector<MarkWork>& work, Step step)
{
    std::atomic<std::size_t> next{0};
    const auto some = [&work, &next, &step] {
        for (std::size_t i = next++; i < work.size(); i = next++)
            step(work[i]);
    };
    constexpr std::size_t kLanes = 8;
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < std::min(kLanes, work.size()); ++t)
        threads.emplace_back(some);
    some();
    for (std::thread& t : threads)
        t.join();
}

// Gives the copy the original's current sub-folder and flags, finding the copy again while it
// is renamed too. False when the copy is gone from the folder.
bool FollowOriginal(const QByteArray& dir, MarkWork& w)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const MessageLocation follow =
            FreeLocation(dir, {w.current.sub, w.copyBase + SplitMaildirName(w.current.fileName).suffix}, w.copy);
        if (follow == w.copy
            || RenameNoReplace(Join(dir, w.copy.sub, w.copy.fileName), Join(dir, follow.sub, follow.fileName))) {
            w.copy = follow;
            w.copyBase = SplitMaildirName(follow.fileName).base;
            return true;
        }
        if (errno != ENOENT)
            return true; // it stays where it is, still the marked message
        const auto copy = FindByBase(dir, w.copyBase, w.copy);
        if (!copy)
            return false;
        w.copy = *copy;
    }
    return true;
}

// Removes the original, following it when the mail client renamed it meanwhile, and the
// copy with it (Dovecot moves both from new/ to cur/ while a client has the folder open):
// after every ENOENT each is found again by its base, until the one marked copy is left. The
// sub-folder the original was removed from; std::nullopt when it could not be removed or is
// gone, and then the copy is removed as well: it must not stay as a duplicate or as a message
// the user removed.
std::optional<QByteArray> RemoveOriginal(const QByteArray& dir, MarkWork& w)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::unlink(Join(dir, w.current.sub, w.current.fileName).constData()) == 0) {
            if (const auto copy = FindByBase(dir, w.copyBase, w.copy))
                w.copy = *copy;
            return w.current.sub;
        }
        if (errno != ENOENT)
            break;
        const auto moved = FindByBase(dir, w.name.base, w.current);
        if (!moved)
            break; // deleted or moved away by the user: the user's action wins
        w.current = *moved;
        if (!FollowOriginal(dir, w))
            return std::nullopt; // the copy left the folder: the original stays as the message
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::unlink(Join(dir, w.copy.sub, w.copy.fileName).constData()) == 0 || errno != ENOENT)
            break;
        const auto copy = FindByBase(dir, w.copyBase, w.copy);
        if (!copy)
            break;
        w.copy = *copy;
    }
    return std::nullopt;
}

} // namespace

std::vector<std::optional<MessageLocation>> WriteMarkedMessages(const QByteArray& dir,
                                                                const std::vector<MarkRequest>& requests)
{
    std::vector<MarkWork> work(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
        WriteCopy(dir, requests[i], work[i]);
    ForEachSideBySide(work, [](MarkWork& w) {
        if (w.ok)
            w.ok = ::fsync(w.fd.get()) == 0;
    });
    for (MarkWork& w : work) {
        if (w.fd.get() < 0)
            continue; // nothing was written
        if (!w.fd.Close())
            w.ok = false;
        if (!w.ok)
            ::unlink(w.tmpPath.constData());
    }

    // Every copy in place and its directory synced before any original goes.
    std::set<QByteArray> toSync;
    for (MarkWork& w : work) {
        if (!w.ok)
            continue;
        w.copy = {w.current.sub, w.copyBase + SplitMaildirName(w.current.fileName).suffix};
        if (!RenameNoReplace(w.tmpPath, Join(dir, w.copy.sub, w.copy.fileName))) {
            const bool alreadyThere = errno == EEXIST && SameContent(Join(dir, w.copy.sub, w.copy.fileName), w.tmpPath);
            ::unlink(w.tmpPath.constData());
            w.ok = alreadyThere;
        }
        if (w.ok)
            toSync.insert(w.copy.sub);
    }
    for (const QByteArray& sub : toSync)
        SyncDirectory(Join(dir, sub));

    ForEachSideBySide(work, [&dir](MarkWork& w) {
        if (w.ok)
            w.removedFrom = RemoveOriginal(dir, w);
    });
    toSync.clear();
    std::vector<std::optional<MessageLocation>> result(work.size());
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (work[i].removedFrom) {
            toSync.insert(*work[i].removedFrom);
            result[i] = work[i].copy;
        }
    }
    for (const QByteArray& sub : toSync)
        SyncDirectory(Join(dir, sub));
    return result;
}

std::optional<MessageLocation> WriteMarkedMessage(const QByteArray& dir, const MessageLocation& loc,
                                                  const QByteArray& original,
                                                  const QList<QByteArray>& lines)
{
    return WriteMarkedMessages(dir, {MarkRequest{loc, original, lines}}).front();
}

std::optional<MessageLocation> MoveMessage(const QByteArray& dir, const MessageLocation& loc,
                                           const QByteArray& targetDir)
{
    MessageLocation current = loc;
    bool taken = false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        MessageLocation to{current.sub, NameInOtherFolder(dir, current.fileName, targetDir)};
        to = taken ? FreshLocation(to) : FreeLocation(targetDir, to);
        if (RenameNoReplace(Join(dir, current.sub, current.fileName), Join(targetDir, to.sub, to.fileName)))
            return to;
        if (errno == EEXIST) {
            taken = true;
            continue;
        }
        if (errno != ENOENT)
            return std::nullopt;
        // Renamed meanwhile (Dovecot moving new/ to cur/, a flag change): find it again.
        const auto moved = FindByBase(dir, SplitMaildirName(current.fileName).base, current);
        if (!moved)
            return std::nullopt;
        current = *moved;
    }
    return std::nullopt;
}
