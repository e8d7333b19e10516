#include "store/maildirlookup.h"

#include "base/fd.h"
#include "base/log.h"
#include "store/maildirkeywords.h"
#include "store/mailfilename.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

bool Exists(const QByteArray& dir, const MessageLocation& loc)
{
    struct stat st {};
    return ::lstat(PathOf(dir, loc).constData(), &st) == 0;
}

// The first file of `base` in dir/sub other than `except`, from one read of the directory. A
// directory that cannot be opened or read is a failure.
StoreResult<MessageLocation> ReadForBase(const QByteArray& dir, const char* sub, const QByteArray& base,
                                         const std::optional<MessageLocation>& except)
{
    const QByteArray path = dir + '/' + sub;
    const Dir d(::opendir(path.constData()));
    if (!d)
        return {std::nullopt, StoreStatus::FromErrno(path)};
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e)
            break;
        // Cheap test first: the name must begin with the base.
        if (e->d_name[0] == '.' || std::strncmp(e->d_name, base.constData(), size_t(base.size())) != 0)
            continue;
        const MessageLocation loc{QByteArray(sub), QByteArray(e->d_name)};
        if (SplitMaildirName(loc.fileName).base == base && loc != except)
            return {loc, {}};
    }
    if (errno != 0)
        return {std::nullopt, StoreStatus::FromErrno(path)};
    return {};
}

// The file of `base` in new/ or cur/ other than `except`, from one read of each: found in
// either, or the first directory that could not be read, or none.
StoreResult<MessageLocation> ReadSubsForBase(const QByteArray& dir, const QByteArray& base,
                                             const std::optional<MessageLocation>& except)
{
    StoreStatus unread;
    // new/ before cur/: a file moved from new/ to cur/ during the reads is still seen in cur/.
    for (const char* sub : kMessageSubs) {
        StoreResult<MessageLocation> found = ReadForBase(dir, sub, base, except);
        if (found.value)
            return found;
        if (unread && !found.status)
            unread = found.status;
    }
    return {std::nullopt, unread};
}

} // namespace

StoreResult<MessageLocation> FindByBase(const QByteArray& dir, const QByteArray& base,
                                        const std::optional<MessageLocation>& hint)
{
    const QByteArray suffix = hint ? SplitMaildirName(hint->fileName).suffix : QByteArray();
    const char separator = suffix.isEmpty() ? ':' : suffix[0];
    std::vector<MessageLocation> likely;
    if (hint)
        likely.push_back(*hint);
    likely.push_back({"new", base});
    likely.push_back({"cur", base + separator + "2,"});
    if (!suffix.isEmpty())
        likely.push_back({"cur", base + suffix});
    // A directory read may miss a file renamed inside the directory while it is read (a flag
    // change in cur/), so a message is taken for gone only when two looks miss it.
    StoreResult<MessageLocation> found;
    for (int look = 0; look < 2; ++look) {
        for (const MessageLocation& loc : likely) {
            if (Exists(dir, loc))
                return {loc, {}};
        }
        found = ReadSubsForBase(dir, base, std::nullopt);
        if (found.value)
            return found;
    }
    return found;
}

StoreResult<bool> BaseTaken(const QByteArray& dir, const QByteArray& base, const std::optional<MessageLocation>& except)
{
    const StoreResult<MessageLocation> found = ReadSubsForBase(dir, base, except);
    if (!found.value && !found.status)
        return {std::nullopt, found.status};
    return {found.value.has_value(), {}};
}

StoreResult<MessageLocation> FreeLocation(const QByteArray& dir, const MessageLocation& loc,
                                          const std::optional<MessageLocation>& except)
{
    const StoreResult<bool> taken = BaseTaken(dir, SplitMaildirName(loc.fileName).base, except);
    return {taken.value.value_or(false) ? FreshLocation(loc) : loc, taken.status};
}

MessageLocation FreshLocation(const MessageLocation& loc)
{
    const MaildirName name = SplitMaildirName(loc.fileName);
    QByteArray base = NewUniqueBase();
    if (const auto size = SizeField(name.base))
        base += ",S=" + QByteArray::number(*size);
    return {loc.sub, base + name.suffix};
}

QByteArray NameInOtherFolder(const QByteArray& sourceDir, const QByteArray& fileName, const QByteArray& targetDir)
{
    const MaildirName name = SplitMaildirName(fileName);
    const CarriedKeywords carried = CarryKeywords(sourceDir, targetDir, InfoFlags(name.suffix));
    const QString why = carried.failure ? QString() : QStringLiteral(" (") + carried.failure.Text() + QLatin1Char(')');
    for (const QByteArray& keyword : carried.dropped)
        WriteLog(QStringLiteral("[Keyword] %s\n"), QString::fromUtf8("keyword \"" + keyword + "\" of " + fileName
                                                                     + " cannot be carried into " + targetDir + ": dropped")
                                                       + why);
    return WithoutUidField(name.base) + WithInfoFlags(name.suffix, carried.flags);
}
