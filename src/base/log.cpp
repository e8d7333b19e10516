/*
 * Formats a value into a stamped line and routes it either to the calling thread's redirection or
 * to log.txt. WriteLog builds the line with FormatLogLine and hands it to WriteLogLines, which
 * chooses the destination; calling AppendToLogFile directly bypasses a redirection. The
 * redirection and the cached stamp belong to each thread, so neither needs a lock. The log is
 * opened by relative name at each append, so it follows the current directory.
 */
#include "log.h"

#include "fd.h"
#include "fileio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
thread_local QByteArray* t_redirect = nullptr;

QByteArray TimeStamp()
{
    // A scan logs thousands of lines a second: each second is turned into text once per thread.
    thread_local std::time_t lastSecond = -1;
    thread_local QByteArray lastStamp;
    const std::time_t now = std::time(nullptr);
    if (now == lastSecond)
        return lastStamp;
    std::tm local{};
    // The line then goes out unstamped, and the cache stays unchanged so that the next call tries
    // again.
    if (!localtime_r(&now, &local))
        return {};
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
    lastSecond = now;
    lastStamp = QByteArray(buf, qsizetype(n));
    return lastStamp;
}
} // namespace

QString EscapeControls(const QString& value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Most values hold none: they come back shared, not copied.
    if (std::none_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return value;
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        // ESC (0x1b) gives kHex[1] and kHex[11], hence \x1B. A backslash already in the value
        // passes through unchanged.
        const char16_t u = c.unicode();
        if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u < 0x20 || u == 0x7f)
            out += QLatin1String("\\x") + QLatin1Char(kHex[u >> 4]) + QLatin1Char(kHex[u & 15]);
        else
            out += c;
    }
    return out;
}

QByteArray FormatLogLine(const QString& format, const QString& value)
{
    // Only the first "%s" is replaced; without one the value is dropped. The format is not
    // escaped, so it supplies the line's own newline.
    const qsizetype at = format.indexOf(QStringLiteral("%s"));
    if (at < 0)
        return TimeStamp() + format.toUtf8();
    const QString escaped = EscapeControls(value);
    QString text;
    text.reserve(format.size() - 2 + escaped.size());
    text.append(QStringView(format).first(at)).append(escaped).append(QStringView(format).sliced(at + 2));
    return TimeStamp() + text.toUtf8();
}

namespace {
// Why the file open at `fd` must not take log lines, or null when it may.
const char* LogRefusal(int fd)
{
    // Examines the open descriptor rather than the name, so the file judged is the very one
    // written to.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return "it cannot be examined";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return "it belongs to another user";
    if (st.st_nlink != 1)
        return "it has other names (hard links)";
    return nullptr;
}

void SayLogRefused(const char* why)
{
    // Shared by all threads: one refusal is reported per process, whatever the later reasons.
    static std::atomic_flag said = ATOMIC_FLAG_INIT;
    if (!said.test_and_set())
        std::fprintf(stderr, "vellory: log.txt refused: %s; no log lines are written to it\n", why);
}
} // namespace

void AppendToLogFile(const QByteArray& bytes)
{
    // O_NONBLOCK: a FIFO planted as log.txt must not hold the program up.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    Fd fd(::open("log.txt", kFlags | O_APPEND, 0600));
    bool empty = false; // the fallback of a log that cannot be appended to: write it anew
    // These three errors mean a link, a FIFO without a reader or a directory, which opening
    // without O_APPEND would not cure.
    if (fd.get() < 0 && errno != ELOOP && errno != ENXIO && errno != EISDIR) {
        fd = Fd(::open("log.txt", kFlags, 0600));
        empty = true;
    }
    if (fd.get() < 0) {
        if (errno == ELOOP)
            SayLogRefused("it is a symbolic link");
        else if (errno == ENXIO || errno == EISDIR)
            SayLogRefused("it is not a regular file");
        return;
    }
    // The refusal check comes before ftruncate, and the fallback open has no O_TRUNC, so a refused
    // file keeps its contents.
    if (const char* why = LogRefusal(fd.get()))
        SayLogRefused(why);
    else if (!empty || ::ftruncate(fd.get(), 0) == 0)
        WriteAllBytes(fd.get(), bytes);
}

void WriteLogLines(const QByteArray& lines)
{
    if (t_redirect)
        t_redirect->append(lines);
    else if (!lines.isEmpty())
        AppendToLogFile(lines);
}

void WriteLog(const QString& format, const QString& value) { WriteLogLines(FormatLogLine(format, value)); }

// Redirections must end in reverse order on the thread that began them, and `into` must outlive
// this object.
LogRedirect::LogRedirect(QByteArray* into) : m_previous(t_redirect) { t_redirect = into; }
LogRedirect::~LogRedirect() { t_redirect = m_previous; }
