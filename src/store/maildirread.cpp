/*
 * Lists the message files of a maildir and reads them, whole or just their start. ReadHeaderBlock
 * shortens what ReadMessageHead returns, and FindMessage searches the listings of
 * ListMessageFiles. A failure comes back as a status without a value, made from errno directly
 * after the failing call, before another call can change it.
 */
#include "store/maildirread.h"

#include "store/headerblock.h"
#include "store/istore.h"
#include "store/mailfilename.h"
#include "base/fd.h"
#include "base/fileio.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <dirent.h>

namespace {

// A head's first read, about the size of a long header block: a scan holds many heads at once.
constexpr std::size_t kHeadPiece = 8192;

StoreResult<QByteArray> ReadWhole(const QByteArray& path)
{
    std::optional<QByteArray> bytes = ReadWholeFile(path);
    if (!bytes)
        return {std::nullopt, StoreStatus::FromErrno(path)};
    return {std::move(bytes), {}};
}

} // namespace

StoreResult<QList<QByteArray>> ListMessageFiles(const QByteArray& dir, const QByteArray& sub)
{
    const QByteArray path = dir + '/' + sub;
    const Dir d(::opendir(path.constData()));
    if (!d)
        return {std::nullopt, StoreStatus::FromErrno(path)};
    QList<QByteArray> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // A value left from earlier would make a complete listing look failed.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e)
            break;
        if (e->d_name[0] == '.' || e->d_type == DT_DIR)
            continue;
        names.append(QByteArray(e->d_name));
    }
    const StoreStatus read = errno != 0 ? StoreStatus::FromErrno(path) : StoreStatus();
    if (!read)
        return {std::nullopt, read};
    std::sort(names.begin(), names.end());
    return {std::move(names), {}};
}

StoreResult<QByteArray> ReadMessageHead(const QByteArray& path)
{
    // The search starts three bytes before the new piece to catch a blank line split between two:
    // with 8192 bytes held and 8192 added, from is 8189, so a "\n\r\n" starting at 8190 is found.
    std::optional<QByteArray> head = ReadFileUntil(path, [](const QByteArray& b, qsizetype added) {
        // Enough once the blank line is in (LocateHeaderEnd finds its place again), or once
        // the bound is: LocateHeaderEnd looks no further.
        const qsizetype from = std::max<qsizetype>(0, b.size() - added - 3);
        // A file that opens with a line break has an empty header block, which the searches for a
        // doubled break could miss.
        return b.size() >= kMaxHeadBytes || b.startsWith('\n') || b.startsWith("\r\n") || b.indexOf("\n\n", from) >= 0
            || b.indexOf("\n\r\n", from) >= 0;
    }, kHeadPiece);
    if (!head)
        return {std::nullopt, StoreStatus::FromErrno(path)};
    head->squeeze();
    return {std::move(head), {}};
}

StoreResult<QByteArray> ReadHeaderBlock(const QByteArray& path)
{
    StoreResult<QByteArray> bytes = ReadMessageHead(path);
    if (bytes.value)
        bytes.value->truncate(LocateHeaderEnd(*bytes.value).insertAt);
    return bytes;
}

StoreResult<bool> IsMarkedCopyFile(const QByteArray& copyPath, const QByteArray& originalPath)
{
    const StoreResult<QByteArray> copy = ReadWhole(copyPath);
    if (!copy.value)
        return {std::nullopt, copy.status};
    const StoreResult<QByteArray> original = ReadWhole(originalPath);
    if (!original.value)
        return {std::nullopt, original.status};
    return {IsMarkedCopyOf(*copy.value, *original.value, kMarkHeader), {}};
}

// Both listings are gone through to the end, as the marked copy may come after the unmarked file.
// The higher OwnMarker wins; on a tie the one found first stays. A good status without a value
// means that no name matched.
StoreResult<MessageLocation> FindMessage(const QByteArray& dir, const QByteArray& identity,
                                         const std::function<QByteArray(const QByteArray&)>& identityOf)
{
    std::optional<MessageLocation> found;
    for (const char* sub : kMessageSubs) {
        const StoreResult<QList<QByteArray>> names = ListMessageFiles(dir, sub);
        if (!names.status)
            return {std::nullopt, names.status};
        for (const QByteArray& name : *names.value) {
            if (identityOf(name) != identity)
                continue;
            // While a crash's duplicate waits for healing, the marked copy is the message.
            if (!found || OwnMarker(SplitMaildirName(name).base) > OwnMarker(SplitMaildirName(found->fileName).base))
                found = MessageLocation{QByteArray(sub), name};
        }
    }
    return {found, {}};
}
