/*
 * Renames a message file from one maildir into another, in a loop of up to sixteen tries. The
 * errno of a failed rename picks the next step: EEXIST switches to fresh names, ENOENT searches
 * for the source again, anything else ends the loop. The last rename's failure is returned when
 * the tries run out.
 */
#include "store/maildirmove.h"

#include "store/maildirlookup.h"
#include "store/maildirsave.h"
#include "store/mailfilename.h"
#include "store/storelogging.h"

#include <cerrno>

StoreResult<MessageLocation> MoveMessage(const QByteArray& dir, const MessageLocation& loc,
                                         const QByteArray& targetDir)
{
    MessageLocation current = loc;
    // Stays set once a rename has met an existing file, so later rounds, even after an ENOENT, use
    // a fresh name.
    bool taken = false;
    StoreStatus moved;
    for (int attempt = 0; attempt < 16; ++attempt) {
        MessageLocation to{current.sub, NameInOtherFolder(dir, current.fileName, targetDir)};
        if (taken) {
            to = FreshLocation(to);
        } else {
            const StoreResult<MessageLocation> free = FreeLocation(targetDir, to);
            LogStoreFailure("looking for a free name", free.status);
            to = *free.value;
        }
        moved = RenameNoReplace(PathOf(dir, current), PathOf(targetDir, to));
        if (moved)
            return {to, {}};
        if (moved.Error() == EEXIST) {
            taken = true;
            continue;
        }
        if (moved.Error() != ENOENT)
            break;
        // Renamed meanwhile (Dovecot moving new/ to cur/, a flag change): find it again.
        const StoreResult<MessageLocation> found = FindByBase(dir, SplitMaildirName(current.fileName).base, current);
        // A lookup that worked but found nothing reports the rename's ENOENT; one that failed
        // reports its own error.
        if (!found.value)
            return {std::nullopt, found.status ? moved : found.status};
        current = *found.value;
    }
    return {std::nullopt, moved};
}
