#include "checkmode.h"

#include "log.h"
#include "modesupport.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "screenmessage.h"
#include "store/headerblock.h"
#include "store/mimeheaders.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A message file's headers, read the way the store reads them; nothing can be added.
class FileHeaders : public IMimePropertySet {
public:
    explicit FileHeaders(const QByteArray& message)
        : m_fields(message.left(LocateHeaderEnd(message).insertAt)) {}
    std::optional<QString> GetProp(const QString& name, quint32 flags) const override
    {
        return m_fields.Get(name, flags);
    }
    bool AppendProp(const QString&, quint32, const QString&) override { return false; }

private:
    MimeHeaderFields m_fields;
};

// The whole file, or the errno that kept it from being read.
std::optional<QByteArray> ReadWholeFile(const QString& path, int& error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buf, n);
    }
    ::close(fd);
    return bytes;
}
} // namespace

CheckReport CheckMessageBytes(const QByteArray& message, RBLChecker& rbl)
{
    CheckReport report;
    const FileHeaders headers(message);
    ScreeningVerdict v;
    {
        const LogRedirect redirect(&report.output);
        v = JudgeMessage(headers, rbl);
    }
    switch (v.outcome) {
    case ScreeningVerdict::Outcome::Spam:
        report.output += "Verdict: spam\n";
        report.status = 1;
        break;
    case ScreeningVerdict::Outcome::AlreadyMarked:
        report.output += "Verdict: already screened\n";
        break;
    case ScreeningVerdict::Outcome::WaitsForDns:
        // No verdict, so no mark either.
        report.output += "Verdict: no answer from " + v.unanswered.join(QStringLiteral(", ")).toUtf8() + '\n';
        report.status = 2;
        return report;
    default:
        report.output += "Verdict: not spam\n";
        break;
    }
    report.output += "Mark: " + v.mark.toUtf8() + '\n';
    return report;
}

int RunCheck(int& argc, char** argv, const QString& file)
{
    QCoreApplication app(argc, argv);
    int error = 0;
    const std::optional<QByteArray> message = ReadWholeFile(file, error);
    if (!message) {
        std::fprintf(stderr, "vellory: %s: %s\n", qPrintable(file), std::strerror(error));
        return 2;
    }
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 2;
    RBLChecker rbl;
    const CheckReport report = CheckMessageBytes(*message, rbl);
    std::fwrite(report.output.constData(), 1, size_t(report.output.size()), stdout);
    return report.status;
}
