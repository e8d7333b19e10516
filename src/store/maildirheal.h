#pragma once

#include <QString>

// Finishes what an interrupted mark left half done, in the Inbox and every top-level folder
// of the Maildir: where a marked copy (a file this program named "<base>.vq<N>") and the
// original it names both lie in new/ or cur/, and the copy is the original plus mark lines,
// the copy takes the original's current sub-folder and flags and the original is removed.
// Anything else is left as it is (tmp/ is left to the readers' 36-hour rule). Runs before
// screening starts: the watcher's StartWatching and the one-off scan. Returns the number of
// messages healed.
int HealMaildir(const QString& maildirPath);
