/*
 * Runs one scan from start to exit code: it checks the resolver, claims the Maildir, gathers the
 * messages of the watched folders into one work list, hands that list to ScanMessages and reports
 * the tally. The claim is taken before a folder is opened, and it stays in place until the
 * function returns. The work list holds bare folder pointers, so the watcher must outlive the
 * screening.
 */
#include "scanmode.h"

#include "base/log.h"
#include "modesupport.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "store/folderwatcher.h"
#include "store/maildirstore.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>
#include <vector>

int RunScan(int& argc, char** argv, bool all)
{
    QCoreApplication app(argc, argv);
    // Declared before the checker, so it is destroyed after it.
    const ResolverLibrary resolver;
    if (!ResolverReady(resolver.ok()))
        return 1;

    // The watcher chooses the folders and the Spam folder exactly as watching does, but opens
    // them without the watch: a scan reads each folder once and needs no notifications.
    QObject owner;
    FolderWatcher watcher(&owner, nullptr);
    if (!IsMaildir(watcher.MaildirPath())) {
        std::fprintf(stderr, "vellory: %s: not a Maildir\n", qPrintable(watcher.MaildirPath()));
        return 2;
    }
    const std::unique_ptr<MaildirLock> lock = ClaimMaildir(watcher.MaildirPath());
    if (!lock)
        return 2;
    watcher.OpenFolders();

    std::vector<ScanItem> work;
    bool listedAll = true; // a folder that cannot be listed is a failure, not an empty folder
    // The order built here (folder by folder, new/ before cur/) is the order in which the pipeline
    // numbers its log blocks.
    for (IStoreFolder* folder : watcher.Folders()) {
        for (const MaildirSub sub : {MaildirSub::New, MaildirSub::Cur}) {
            if (sub == MaildirSub::Cur && !all)
                continue;
            StoreStatus listed;
            const QList<StoreMessageId> ids = folder->MessageIds(sub, &listed);
            work.reserve(work.size() + std::size_t(ids.size()));
            for (const StoreMessageId id : ids)
                work.push_back({folder, id});
            // Ids that came back with a failed listing are already in the list and are screened;
            // the flag only reaches the report.
            if (!listed) {
                listedAll = false;
                std::fprintf(stderr, "vellory: %s\n", qPrintable(listed.Text()));
                WriteLog("Cannot list a folder: %s\n", listed.Text());
            }
        }
    }

    RBLChecker rbl;
    const bool progress = ::isatty(STDERR_FILENO) == 1;
    const auto showProgress = [&work](const ScanTally& t) {
        std::fprintf(stderr, "\rScreening %d of %zu", t.screened, work.size());
    };
    // Off a terminal the function passed is empty, which the pipeline tests before calling it.
    const ScanTally tally = ScanMessages(work, watcher.Namespace(), watcher.SpamFolder(), rbl, kDefaultScanWindow,
                                         progress ? std::function<void(const ScanTally&)>(showProgress) : nullptr);
    if (progress && !work.empty())
        std::fputs("\n", stderr);
    watcher.StopWatching();

    return ReportScan(tally, listedAll);
}
