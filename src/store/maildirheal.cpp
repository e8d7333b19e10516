#include "store/maildirheal.h"

#include "store/istore.h"
#include "store/headerblock.h"
#include "store/maildirread.h"
#include "store/maildirsave.h"
#include "store/maildirlookup.h"
#include "store/maildirstore.h"
#include "store/mailfilename.h"
#include "store/storelogging.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <iterator>

#include <unistd.h>

namespace {

// What healing needs to know of one folder's files.
struct FolderFiles {
    QByteArray dir;
    bool isSpam = false;
    QList<MessageLocation> copies;                             // names this program gives copies
    QHash<QByteArray, QList<MessageLocation>> byPairingKey;    // the files a copy may pair with
};

// The part of a name that a copy and its original share, in whichever folder the copy lies:
// the content tells which of the files sharing it is the copy of which.
QByteArray PairingKey(const QByteArray& fileName)
{
    return WithoutUidField(MessageIdentity(fileName));
}

// `elsewhere`: the pairing keys of copies in other folders whose originals may lie here.
StoreResult<FolderFiles> ListFolder(const QByteArray& dir, bool isSpam, const QSet<QByteArray>& elsewhere = {})
{
    FolderFiles files{dir, isSpam, {}, {}};
    QList<QByteArray> names[std::size(kMessageSubs)];
    QSet<QByteArray> wanted = elsewhere;
    for (std::size_t i = 0; i < std::size(kMessageSubs); ++i) {
        StoreResult<QList<QByteArray>> listed = ListMessageFiles(dir, kMessageSubs[i]);
        if (!listed.status)
            return {std::nullopt, listed.status};
        names[i] = std::move(*listed.value);
        for (const QByteArray& name : names[i]) {
            if (IsOwnFileName(name)) {
                files.copies.append({QByteArray(kMessageSubs[i]), name});
                wanted.insert(PairingKey(name));
            }
        }
    }
    // Only the files a copy may pair with are kept: most folders hold no copy at all, and a
    // table of every file of every folder would outweigh the scan that follows.
    for (std::size_t i = 0; i < std::size(kMessageSubs) && !wanted.isEmpty(); ++i) {
        for (const QByteArray& name : names[i]) {
            if (const QByteArray key = PairingKey(name); wanted.contains(key))
                files.byPairingKey[key].append({QByteArray(kMessageSubs[i]), name});
        }
    }
    return {std::move(files), {}};
}

QSet<QByteArray> PairingKeysOf(const QList<MessageLocation>& copies)
{
    QSet<QByteArray> keys;
    for (const MessageLocation& copy : copies)
        keys.insert(PairingKey(copy.fileName));
    return keys;
}

// Heals the copies of `copies` whose originals lie in `originals` (the same folder or another).
int HealPairs(const FolderFiles& copies, const FolderFiles& originals, QList<StoreStatus>& failures)
{
    int healed = 0;
    for (const MessageLocation& copy : copies.copies) {
        const QByteArray copyBase = SplitMaildirName(copy.fileName).base;
        for (const MessageLocation& original : originals.byPairingKey.value(PairingKey(copy.fileName))) {
            if (&copies == &originals && original == copy)
                continue;
            const QByteArray originalPath = PathOf(originals.dir, original);
            const StoreResult<bool> pair = IsMarkedCopyFile(PathOf(copies.dir, copy), originalPath);
            LogStoreFailure("comparing a copy with its original", pair.status);
            if (!pair.value.value_or(false))
                continue;
            // The original may have changed sub-folder or flags since the copy was made; a copy in
            // another folder (Spam) keeps its name, whose keyword letters are that folder's. No
            // other file of the folder may share the name's base (Dovecot counts that as a fault).
            MessageLocation target = copy;
            if (copies.dir == originals.dir) {
                const StoreResult<MessageLocation> free = FreeLocation(
                    copies.dir, {original.sub, copyBase + SplitMaildirName(original.fileName).suffix}, copy);
                LogStoreFailure("looking for a free name", free.status);
                target = *free.value;
            }
            StoreStatus step;
            if (target != copy)
                step = RenameNoReplace(PathOf(copies.dir, copy), PathOf(copies.dir, target));
            if (step)
                step = SyncDirectory(copies.dir + '/' + target.sub);
            if (step && ::unlink(originalPath.constData()) != 0)
                step = StoreStatus::FromErrno(originalPath);
            if (step)
                step = SyncDirectory(originals.dir + '/' + original.sub);
            if (step)
                ++healed;
            else
                failures.append(step);
            break;
        }
    }
    return healed;
}

} // namespace

HealReport HealMaildir(const QString& maildirPath)
{
    HealReport report;
    if (!IsMaildir(maildirPath))
        return report;
    QList<QPair<QByteArray, bool>> dirs{{QFile::encodeName(maildirPath), false}};
    const QDir root(maildirPath);
    for (const QString& name : root.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString path = root.filePath(name);
        if (name.startsWith(QLatin1Char('.')) && IsMaildir(path))
            dirs.append({QFile::encodeName(path), name.mid(1).compare(QLatin1String("spam"), Qt::CaseInsensitive) == 0});
    }
    QList<FolderFiles> folders;
    for (const auto& [dir, isSpam] : dirs) {
        StoreResult<FolderFiles> listed = ListFolder(dir, isSpam);
        if (listed.value)
            folders.append(std::move(*listed.value));
        else
            report.failures.append(listed.status);
    }
    for (const FolderFiles& folder : folders)
        report.healed += HealPairs(folder, folder, report.failures);
    // Spam marked and moved in one step: its copy in Spam, its original in the folder it came
    // from. The folders are listed afresh, since the healing above removed files.
    for (const FolderFiles& spam : folders) {
        if (!spam.isSpam)
            continue;
        const StoreResult<FolderFiles> copies = ListFolder(spam.dir, true);
        if (!copies.value || copies.value->copies.isEmpty())
            continue;
        const QSet<QByteArray> keys = PairingKeysOf(copies.value->copies);
        for (const FolderFiles& other : folders) {
            if (other.isSpam)
                continue;
            const StoreResult<FolderFiles> originals = ListFolder(other.dir, false, keys);
            if (originals.value)
                report.healed += HealPairs(*copies.value, *originals.value, report.failures);
        }
    }
    return report;
}
