#include "checkmode.h"

#include "base/log.h"
#include "modesupport.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "screenmessage.h"
#include "store/headerblock.h"
#include "store/maildirread.h"
#include "store/mimeheaders.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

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

// The file's head as the store reads it (at most kMaxHeadBytes of a long header block), or
// why it cannot be read. Anything but a regular file is refused before it is opened, so a
// FIFO or a device never holds the check up; the name may be a symbolic link.
std::optional<QByteArray> ReadCheckedFile(const QString& path, QByteArray& reason)
{
    const QByteArray name = QFile::encodeName(path);
    char* resolved = ::realpath(name.constData(), nullptr);
    struct stat st {};
    if (!resolved || ::stat(resolved, &st) != 0) {
        reason = std::strerror(errno);
        std::free(resolved);
        return std::nullopt;
    }
    const QByteArray real(resolved);
    std::free(resolved);
    if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return std::nullopt;
    }
    StoreResult<QByteArray> head = ReadMessageHead(real);
    if (!head.value)
        reason = std::strerror(head.status.Error());
    return std::move(head.value);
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
    report.output += "Mark: " + EscapeControls(v.mark).toUtf8() + '\n';
    return report;
}

int RunCheck(int& argc, char** argv, const QString& file)
{
    QCoreApplication app(argc, argv);
    QByteArray reason;
    const std::optional<QByteArray> message = ReadCheckedFile(file, reason);
    if (!message) {
        std::fprintf(stderr, "vellory: %s: %s\n", qPrintable(EscapeControls(file)), reason.constData());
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
