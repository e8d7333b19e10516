#pragma once

#include "store/storestatus.h"

#include <QList>
#include <QString>

// Finishes what an interrupted mark left half done, in the Inbox and every top-level folder
// of the Maildir: where a marked copy (a file this program named "<base>.vq<N>") and the
// original it names both lie in new/ or cur/, and the copy is the original plus mark lines,
// the copy takes the original's current sub-folder and flags and the original is removed. The
// copy lies in the original's own folder, or in a Spam folder ("spam" in any letter case) when
// the original lies in any other folder: spam is marked and moved in one step, and a crash
// between the copy and the removal leaves the marked copy in Spam and the unmarked original
// where it was (a ",U=" field of a synchronising client is left out when names are paired).
// Anything else is left as it is (tmp/ is left to the readers' 36-hour rule). Runs before
// screening starts: the watcher's StartWatching and the one-off scan.
struct HealReport {
    int healed = 0;               // messages healed
    QList<StoreStatus> failures;  // folders that could not be listed, steps that failed
};
HealReport HealMaildir(const QString& maildirPath);
