#include "store/maildirheal.h"

#include "store/istore.h"
#include "store/headerblock.h"
#include "store/maildirfiles.h"
#include "store/maildirlookup.h"
#include "store/maildirstore.h"
#include "store/mailfilename.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <unistd.h>

namespace {

int HealFolder(const QByteArray& dir)
{
    QList<MessageLocation> copies;
    QHash<QByteArray, QList<MessageLocation>> byStrippedBase;
    for (const char* sub : kMessageSubs) {
        for (const QByteArray& name : ListMessageFiles(dir, sub)) {
            const QByteArray base = SplitMaildirName(name).base;
            byStrippedBase[StripSizeFields(base)].append({QByteArray(sub), name});
            if (OwnMarker(base) > 0)
                copies.append({QByteArray(sub), name});
        }
    }
    int healed = 0;
    for (const MessageLocation& copy : copies) {
        const QByteArray copyBase = SplitMaildirName(copy.fileName).base;
        for (const MessageLocation& original : byStrippedBase.value(OriginalStrippedBase(copyBase))) {
            const QByteArray originalPath = dir + '/' + original.sub + '/' + original.fileName;
            const auto copyBytes = ReadWholeFile(dir + '/' + copy.sub + '/' + copy.fileName);
            const auto originalBytes = ReadWholeFile(originalPath);
            if (!copyBytes || !originalBytes || !IsMarkedCopyOf(*copyBytes, *originalBytes, kMarkHeader))
                continue;
            // The original may have changed sub-folder or flags since the copy was made.
            // No other file of the folder may share the name's base (Dovecot counts that as a fault).
            const MessageLocation target =
                FreeLocation(dir, {original.sub, copyBase + SplitMaildirName(original.fileName).suffix}, copy);
            if (target != copy
                && !RenameNoReplace(dir + '/' + copy.sub + '/' + copy.fileName,
                                    dir + '/' + target.sub + '/' + target.fileName))
                continue;
            SyncDirectory(dir + '/' + target.sub);
            if (::unlink(originalPath.constData()) == 0) {
                SyncDirectory(dir + '/' + original.sub);
                ++healed;
            }
            break;
        }
    }
    return healed;
}

} // namespace

int HealMaildir(const QString& maildirPath)
{
    if (!IsMaildir(maildirPath))
        return 0;
    int healed = HealFolder(QFile::encodeName(maildirPath));
    const QDir root(maildirPath);
    for (const QString& name : root.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString path = root.filePath(name);
        if (name.startsWith(QLatin1Char('.')) && IsMaildir(path))
            healed += HealFolder(QFile::encodeName(path));
    }
    return healed;
}
