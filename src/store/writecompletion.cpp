#include "store/writecompletion.h"

#include "base/fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lease-break signal. Without a handler it would end the process (SIGIO's default).
constexpr int kLeaseBreakSignal = SIGIO;

void OnLeaseBreak(int, siginfo_t* info, void*)
{
    const int saved = errno;
    // Given up at once, so the writer that broke it goes on without waiting for the break time.
    ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

void HandleLeaseBreaks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = OnLeaseBreak;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(kLeaseBreakSignal, &sa, nullptr);
    });
}

} // namespace

WriteState TakeReadLease(int fd)
{
    HandleLeaseBreaks();
    // With a signal set explicitly, the handler is told which descriptor's lease broke.
    if (::fcntl(fd, F_SETSIG, kLeaseBreakSignal) != 0)
        return WriteState::Unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return WriteState::Complete;
    return errno == EAGAIN ? WriteState::Writing : WriteState::Unknown;
}

bool LeaseStillHeld(int fd)
{
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

void ReleaseReadLease(int fd)
{
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

WriteState ProbeWriteState(const QByteArray& path)
{
    const Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        return WriteState::Unknown;
    const WriteState state = TakeReadLease(fd.get());
    if (state == WriteState::Complete)
        ReleaseReadLease(fd.get());
    return state;
}

bool LooksSettled(const struct stat& st, std::time_t now)
{
    return st.st_mtim.tv_sec + kSettleSeconds <= now;
}

WriteState CompletionOf(const QByteArray& path)
{
    const WriteState state = ProbeWriteState(path);
    if (state != WriteState::Unknown)
        return state;
    struct stat st {};
    const bool still = ::lstat(path.constData(), &st) == 0 && LooksSettled(st, std::time(nullptr));
    return still ? WriteState::Complete : WriteState::Unknown;
}
