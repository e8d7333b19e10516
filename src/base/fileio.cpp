#include "fileio.h"

#include "fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::size_t kWholePiece = 65536;
} // namespace

bool WriteAllBytes(int fd, const QByteArray& bytes)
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

std::optional<QByteArray> ReadFileUntil(const QByteArray& path,
                                        const std::function<bool(const QByteArray&, qsizetype)>& enough,
                                        std::size_t firstPiece)
{
    Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    // Read straight into the result, the first piece no larger than the file and one byte (to
    // see its end): a scan reads thousands of small heads, and copying each out of a buffer of
    // the largest size, then shrinking it, cost more than the reading.
    QByteArray bytes;
    std::size_t piece = std::min({firstPiece, kWholePiece, std::size_t(std::max<off_t>(st.st_size, 0)) + 1});
    for (;; piece = kWholePiece) {
        const qsizetype had = bytes.size();
        bytes.resize(had + qsizetype(piece));
        const ssize_t n = ::read(fd.get(), bytes.data() + had, piece);
        const int error = errno;
        bytes.truncate(had + std::max<qsizetype>(n, 0));
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0) {
            errno = error;
            return std::nullopt;
        }
        if (n == 0)
            return bytes;
        if (enough(bytes, n))
            return bytes;
    }
}

std::optional<QByteArray> ReadWholeFile(const QByteArray& path)
{
    return ReadFileUntil(path, [](const QByteArray&, qsizetype) { return false; }, kWholePiece);
}
