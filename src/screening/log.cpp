/*
 * Builds time-stamped log lines and appends them to log.txt in the working directory, or to a
 * buffer while a LogRedirect lives on the calling thread. WriteLog goes through FormatLogLine and
 * WriteLogLines, which picks the target.
 */
#include "log.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {
thread_local QByteArray* t_redirect = nullptr;

QByteArray TimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return {};
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
    return QByteArray(buf, qsizetype(n));
}
} // namespace

QByteArray FormatLogLine(const QString& format, const QString& value)
{
    QString text = format;
    // Only the first "%s" is replaced, and the value is not searched again, so a "%s" inside it
    // stays as it is.
    const qsizetype at = text.indexOf(QStringLiteral("%s"));
    if (at >= 0)
        text.replace(at, 2, value);
    return TimeStamp() + text.toUtf8();
}

void AppendToLogFile(const QByteArray& bytes)
{
    int fd = ::open("log.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fd = ::open("log.txt", O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    // The lines are dropped without a word, as the caller gets no result.
    if (fd < 0)
        return;
    WriteAllBytes(fd, bytes);
    ::close(fd);
}

bool WriteAllBytes(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part: of 100 bytes it may accept 60, and the next round offers the
        // other 40. Zero counts as failure, or the loop might not end.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void WriteLogLines(const QByteArray& lines)
{
    if (t_redirect)
        t_redirect->append(lines);
    else if (!lines.isEmpty())
        AppendToLogFile(lines);
}

void WriteLog(const QString& format, const QString& value) { WriteLogLines(FormatLogLine(format, value)); }

// Keeping the previous target lets redirects nest, provided they end in reverse order on the same
// thread.
LogRedirect::LogRedirect(QByteArray* into) : m_previous(t_redirect) { t_redirect = into; }
LogRedirect::~LogRedirect() { t_redirect = m_previous; }
