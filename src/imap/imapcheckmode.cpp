/*
 * Screens one message on the server and prints the report, changing nothing there. RunImapCheck
 * parses the target, logs in, fetches that message's header and disconnects before judging it.
 * What the local state or the server's keyword knows of an earlier screening is put into the
 * header by HeaderWithKnownMark, so that CheckMessageBytes finds it where a file would have it.
 */
#include "imapcheckmode.h"

#include "imapscreener.h"
#include "imapsession.h"
#include "imapstate.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "screening/checkmode.h"
#include "base/log.h"
#include "screening/modesupport.h"
#include "store/istore.h"

#include <QCoreApplication>

#include <cstdio>

std::optional<ImapCheckTarget> ParseImapCheckTarget(const QString& text, const QStringList& folders)
{
    // "Lists:2024:17" gives folder "Lists:2024" and UID 17; a plain "17" takes the first
    // configured folder, or INBOX when none is configured.
    const qsizetype colon = text.lastIndexOf(u':');
    ImapCheckTarget target;
    target.folder = colon < 0 ? folders.value(0, QStringLiteral("INBOX")) : text.left(colon);
    const QString number = colon < 0 ? text : text.mid(colon + 1);
    bool ok = false;
    const qulonglong uid = number.toULongLong(&ok, 10);
    // toULongLong takes blanks and a sign around the digits; a UID is digits only.
    for (const QChar c : number)
        ok = ok && c.isDigit();
    // The number was read as 64 bits, so 4294967296 is refused here instead of wrapping to 0 in
    // the cast below. ":17" fails for its empty folder name, "INBOX:" for its missing number.
    if (!ok || uid == 0 || uid > 0xffffffffULL || target.folder.isEmpty())
        return std::nullopt;
    target.uid = quint32(uid);
    return target;
}

QByteArray HeaderWithKnownMark(const QByteArray& header, const std::optional<QString>& mark)
{
    if (!mark)
        return header;
    return QByteArray(kMarkHeader) + ": " + mark->toUtf8() + "\r\n" + header;
}

namespace {

int Fail(const QString& reason)
{
    std::fprintf(stderr, "vellory: IMAP: %s\n", qPrintable(EscapeControls(reason)));
    return 2;
}

} // namespace

int RunImapCheck(int& argc, char** argv, const QString& target)
{
    QCoreApplication app(argc, argv);
    std::optional<ImapAccount> account = LoadImapAccount();
    // LoadImapAccount has already printed its reason to stderr, so only the exit status is left to
    // give.
    if (!account)
        return 2;
    const std::optional<ImapCheckTarget> message = ParseImapCheckTarget(target, account->settings.folders);
    if (!message) {
        std::fprintf(stderr, "vellory: %s: not a UID (a number, or FOLDER:NUMBER)\n",
                     qPrintable(EscapeControls(target)));
        return 2;
    }
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 2;

    ImapSession session(account->settings);
    QString error = OpenScreeningSession(session, account->settings);
    ImapFolderState folderState;
    if (error.isEmpty())
        error = session.Select(message->folder, &folderState, true);
    QList<ImapMessageHeader> fetched;
    // The same UID as first and last makes a range of one message.
    if (error.isEmpty())
        error = session.FetchHeaders(message->uid, &fetched, message->uid);
    // Reached after a failed step too: each step above is skipped once `error` is set, and the
    // session is closed before the error is reported.
    session.Disconnect();
    if (!error.isEmpty())
        return Fail(error);
    // IMAP passes over a UID that does not exist without an error, so an empty result is the sign
    // of a missing message.
    if (fetched.isEmpty()) {
        std::fprintf(stderr, "vellory: %s UID %u: no such message\n", qPrintable(EscapeControls(message->folder)),
                     message->uid);
        return 2;
    }

    // The state's marks count only under the UIDVALIDITY they were recorded with; this copy of
    // the state is never saved.
    ImapState& state = account->state;
    state.SetUidValidity(message->folder, folderState.uidValidity);
    std::optional<QString> mark = state.Mark(message->folder, message->uid);
    // The state's own mark wins; the keyword only shows that the message was screened, so it
    // yields the general keyword mark.
    if (!mark && fetched.first().flags.contains(QString::fromLatin1(kScreenedKeyword), Qt::CaseInsensitive))
        mark = QString::fromLatin1(kKeywordOnlyMark);

    RBLChecker rbl;
    const CheckReport report = CheckMessageBytes(HeaderWithKnownMark(fetched.first().header, mark), rbl);
    // Written by length, so a zero byte in the output does not cut it short.
    std::fwrite(report.output.constData(), 1, size_t(report.output.size()), stdout);
    return report.status;
}
