#include "scanmode.h"

#include "modesupport.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "store/folderwatcher.h"
#include "store/maildirstore.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>
#include <utility>
#include <vector>

void ScanTally::Count(ScreeningVerdict::Outcome outcome)
{
    ++screened;
    switch (outcome) {
    case ScreeningVerdict::Outcome::Unreadable: ++failed; break;
    case ScreeningVerdict::Outcome::AlreadyMarked: ++alreadyMarked; break;
    case ScreeningVerdict::Outcome::Spam: ++spam; break;
    case ScreeningVerdict::Outcome::NotSpam: break;
    }
}

QString ScanTally::Summary() const
{
    return QStringLiteral("Screened %1 messages: %2 spam, %3 already marked, %4 failed.")
        .arg(screened).arg(spam).arg(alreadyMarked).arg(failed);
}

int RunScan(int& argc, char** argv, bool all)
{
    QCoreApplication app(argc, argv);
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 1;

    // The watcher chooses the folders and the Spam folder exactly as watching does; its
    // notifications need the event loop, which a scan never runs.
    QObject owner;
    FolderWatcher watcher(&owner, nullptr);
    if (!IsMaildir(watcher.MaildirPath())) {
        std::fprintf(stderr, "vellory: %s: not a Maildir\n", qPrintable(watcher.MaildirPath()));
        return 2;
    }
    const std::unique_ptr<MaildirLock> lock = ClaimMaildir(watcher.MaildirPath());
    if (!lock)
        return 2;
    watcher.StartWatching();

    std::vector<std::pair<IStoreFolder*, StoreMessageId>> work;
    for (IStoreFolder* folder : watcher.Folders()) {
        for (const StoreMessageId id : folder->MessageIds(MaildirSub::New))
            work.emplace_back(folder, id);
        if (all)
            for (const StoreMessageId id : folder->MessageIds(MaildirSub::Cur))
                work.emplace_back(folder, id);
    }

    RBLChecker rbl;
    ScanTally tally;
    const bool progress = ::isatty(STDERR_FILENO) == 1;
    for (const auto& [folder, id] : work) {
        tally.Count(RescreenMessage(folder, id, Rescreen::UnmarkedToo, watcher.Namespace(), watcher.SpamFolder(),
                                    rbl, nullptr));
        if (progress)
            std::fprintf(stderr, "\rScreening %d of %zu", tally.screened, work.size());
    }
    if (progress && !work.empty())
        std::fputs("\n", stderr);
    watcher.StopWatching();

    std::fprintf(stdout, "%s\n", qPrintable(tally.Summary()));
    return tally.failed == 0 ? 0 : 1;
}
