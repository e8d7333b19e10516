#include "store/maildirfiles.h"

#include "store/headerblock.h"
#include "store/mailfilename.h"

#include <algorithm>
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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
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

bool WriteAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Writes tmp/<name> with the bytes, synced, with the times of `timesOf`.
bool WriteTmpFile(const QByteArray& path, const QByteArray& bytes, const struct stat& timesOf)
{
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, timesOf.st_mode & 0666);
    if (fd < 0 && errno == EEXIST) {
        // A copy a crash left here: ours by name, rebuilt from the original.
        ::unlink(path.constData());
        fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, timesOf.st_mode & 0666);
    }
    if (fd < 0)
        return false;
    Fd file(fd);
    const struct timespec times[2] = {timesOf.st_atim, timesOf.st_mtim};
    const bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0 && ::futimens(fd, times) == 0 && file.Close();
    if (!ok)
        ::unlink(path.constData());
    return ok;
}

// Where the file of that base lies now (the mail client renames files to change flags and
// to move them from new/ to cur/).
std::optional<MessageLocation> FindByBase(const QByteArray& dir, const QByteArray& base)
{
    for (const char* sub : kMessageSubs) {
        for (const QByteArray& n : ListMessageFiles(dir, sub)) {
            if (SplitMaildirName(n).base == base)
                return MessageLocation{QByteArray(sub), n};
        }
    }
    return std::nullopt;
}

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

bool SameContent(const QByteArray& path, const QByteArray& bytes)
{
    const auto existing = ReadWholeFile(path);
    return existing && *existing == bytes;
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

// Reads a regular file (never through a symbolic link) until its end or until `enough`
// says the bytes read so far suffice.
template <typename Enough>
std::optional<QByteArray> ReadFileUntil(const QByteArray& path, Enough enough)
{
    Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    QByteArray bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
    return ReadFileUntil(path, [](const QByteArray&, qsizetype) { return false; });
}

std::optional<QByteArray> ReadMessageHead(const QByteArray& path)
{
    return ReadFileUntil(path, [](const QByteArray& b, qsizetype added) {
        // Enough once the blank line is in; LocateHeaderEnd finds its place again.
        const qsizetype from = std::max<qsizetype>(0, b.size() - added - 3);
        return b.startsWith('\n') || b.startsWith("\r\n") || b.indexOf("\n\n", from) >= 0
            || b.indexOf("\n\r\n", from) >= 0;
    });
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

std::optional<MessageLocation> WriteMarkedMessage(const QByteArray& dir, const MessageLocation& loc,
                                                  const QByteArray& original,
                                                  const QList<QByteArray>& lines)
{
    const MaildirName name = SplitMaildirName(loc.fileName);
    MessageLocation current = loc;
    struct stat st {};
    if (::stat(Join(dir, current.sub, current.fileName).constData(), &st) != 0) {
        const auto moved = FindByBase(dir, name.base);
        if (!moved || ::stat(Join(dir, moved->sub, moved->fileName).constData(), &st) != 0)
            return std::nullopt;
        current = *moved;
    }
    const std::optional<QByteArray> whole =
        CompleteMessage(Join(dir, current.sub, current.fileName), original, st.st_size);
    if (!whole)
        return std::nullopt;
    const QByteArray marked = InsertHeaderLines(*whole, lines);
    const QByteArray copyBase = MarkedCopyBase(name.base, marked.size());
    const QByteArray tmpPath = Join(dir, "tmp", copyBase);
    if (!WriteTmpFile(tmpPath, marked, st))
        return std::nullopt;

    MessageLocation copy{current.sub, copyBase + SplitMaildirName(current.fileName).suffix};
    if (!RenameNoReplace(tmpPath, Join(dir, copy.sub, copy.fileName))) {
        const bool alreadyThere = errno == EEXIST && SameContent(Join(dir, copy.sub, copy.fileName), marked);
        ::unlink(tmpPath.constData());
        if (!alreadyThere)
            return std::nullopt;
    }
    SyncDirectory(Join(dir, copy.sub));

    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray currentPath = Join(dir, current.sub, current.fileName);
        if (::unlink(currentPath.constData()) == 0) {
            SyncDirectory(Join(dir, current.sub));
            return copy;
        }
        if (errno != ENOENT)
            break;
        // The mail client renamed the original meanwhile (flags, new/ to cur/): follow it.
        const auto moved = FindByBase(dir, name.base);
        if (!moved)
            break; // deleted or moved away by the user: the user's action wins
        const MessageLocation follow{moved->sub, copyBase + SplitMaildirName(moved->fileName).suffix};
        if (follow != copy) {
            if (!RenameNoReplace(Join(dir, copy.sub, copy.fileName), Join(dir, follow.sub, follow.fileName)))
                break;
            copy = follow;
        }
        current = *moved;
    }
    // The original could not be removed or is gone: the copy must not stay as a duplicate
    // or as a message the user removed.
    ::unlink(Join(dir, copy.sub, copy.fileName).constData());
    return std::nullopt;
}

std::optional<MessageLocation> MoveMessage(const QByteArray& dir, const MessageLocation& loc,
                                           const QByteArray& targetDir)
{
    const QByteArray from = Join(dir, loc.sub, loc.fileName);
    MessageLocation to = loc;
    if (RenameNoReplace(from, Join(targetDir, to.sub, to.fileName)))
        return to;
    for (int attempt = 0; attempt < 8 && errno == EEXIST; ++attempt) {
        const MaildirName name = SplitMaildirName(loc.fileName);
        QByteArray base = NewUniqueBase();
        if (const auto size = SizeField(name.base))
            base += ",S=" + QByteArray::number(*size);
        to.fileName = base + name.suffix;
        if (RenameNoReplace(from, Join(targetDir, to.sub, to.fileName)))
            return to;
    }
    return std::nullopt;
}
