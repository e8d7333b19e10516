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

std::optional<QByteArray> ReadWholeFile(const QByteArray& path)
{
    return ReadFileUntil(path, [](const QByteArray&, qsizetype) { return false; }, kWholePiece);
}
