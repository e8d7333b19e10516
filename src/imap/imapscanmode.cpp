#include "imapscanmode.h"

#include "imapscreener.h"
#include "imapsession.h"
#include "imapsettings.h"
#include "imapstate.h"
#include "passwordsource.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "screening/log.h"
#include "screening/modesupport.h"
#include "secretservice.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>

namespace {

void PrintError(const QString& reason)
{
    std::fprintf(stderr, "vellory: IMAP: %s\n", qPrintable(reason));
}

// The secret from its source (passwordsource.h), waiting for the Secret Service's answer.
Secret ObtainSecret(const ImapSettings& settings)
{
    if (ChooseSecretSource(settings) != SecretSource::SecretService)
        return FetchSecret(settings);
    Secret secret;
    QEventLoop loop;
    ReadSecretServicePassword(settings, &loop, [&](Secret s) {
        secret = std::move(s);
        loop.quit();
    });
    loop.exec();
    return secret;
}

} // namespace

int RunImapScan(int& argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 1;
    const ImapSettingsResult read = ReadImapSettings();
    if (!read.error.isEmpty()) {
        PrintError(read.error);
        return 2;
    }
    const ImapSettings& settings = read.settings;
    const QString statePath = ImapState::PathFor(settings);
    QString error;
    std::optional<ImapState> state = ImapState::Load(statePath, &error);
    if (!state) {
        PrintError(error);
        return 2;
    }

    ImapSession session(settings);
    Secret secret = ObtainSecret(settings);
    error = secret.error;
    if (error.isEmpty())
        error = session.Connect();
    if (error.isEmpty())
        error = session.Login(secret.value);
    Forget(secret);
    RBLChecker rbl;
    ImapScreener screener(session, settings, *state, statePath, rbl);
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
