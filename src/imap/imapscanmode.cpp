/*
 * Screens each configured folder of the account once and reports the totals. The account is held
 * first, then the session is opened and the Spam folder found, and only then are the folders
 * screened into one shared tally. A failure before the first folder ends the run with 2, while one
 * inside a folder lets the others go on.
 */
#include "imapscanmode.h"

#include "imapscreener.h"
#include "imapsession.h"
#include "imapsettings.h"
#include "imapstate.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "base/log.h"
#include "screening/modesupport.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void PrintError(const QString& reason)
{
    std::fprintf(stderr, "vellory: IMAP: %s\n", qPrintable(reason));
}

} // namespace

int RunImapScan(int& argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 1;
    std::optional<HeldImapAccount> held = HoldImapAccount();
    if (!held)
        return 2;
    // These references point into `held`, which must outlive the screener and keeps the account's
    // lock until the function returns.
    ImapAccount& account = held->account;
    const ImapSettings& settings = account.settings;
    ImapState& state = account.state;
    ImapSession session(settings);
    QString error = OpenScreeningSession(session, settings);
    RBLChecker rbl;
    ImapScreener screener(session, settings, state, account.statePath, rbl);
    // Must come before ScreenFolder, which moves spam to the folder chosen here.
    if (error.isEmpty())
        error = screener.FindSpamFolder();
    if (!error.isEmpty()) {
        PrintError(error);
        WriteLog(QStringLiteral("[IMAP] %s\n"), error);
        return 2;
    }

    ScanTally tally;
    bool passedAll = true; // a folder whose pass stopped is a failure, not an empty folder
    for (const QString& folder : settings.folders) {
        error = screener.ScreenFolder(folder, tally);
        if (!error.isEmpty()) {
            passedAll = false;
            PrintError(error);
            WriteLog(QStringLiteral("[IMAP] %s\n"), error);
        }
    }
    session.Disconnect();

    return ReportScan(tally, passedAll);
}
