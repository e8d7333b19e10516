#include "store/maildirkeywords.h"

#include "base/fileio.h"
#include "base/log.h"
#include "base/fd.h"
#include "store/maildirsave.h"
#include "store/storelogging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bool IsKeywordLetter(char c)
{
    return c >= 'a' && c <= 'z';
}

std::optional<int> IndexOfName(const KeywordTable& table, const QByteArray& name)
{
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    return std::nullopt;
}

std::optional<int> FreeIndex(const KeywordTable& table)
{
    for (int i = 0; i < kKeywordLetters; ++i) {
        if (!table.contains(i))
            return i;
    }
    return std::nullopt;
}

} // namespace

KeywordTable ParseDovecotKeywords(const QByteArray& bytes)
{
    KeywordTable table;
    for (const QByteArray& line : bytes.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space <= 0 || space + 1 >= line.size())
            continue;
        bool ok = false;
        const int index = line.left(space).toInt(&ok);
        if (ok && index >= 0 && index < kKeywordLetters)
            table.insert(index, line.mid(space + 1));
    }
    return table;
}

QByteArray FormatDovecotKeywords(const KeywordTable& table)
{
    QByteArray out;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        out += QByteArray::number(it.key()) + ' ' + it.value() + '\n';
    return out;
}

KeywordMapping MapKeywordLetters(const QByteArray& flags, const KeywordTable& source, const KeywordTable& target)
{
    KeywordMapping m;
    m.target = target;
    for (const char c : flags) {
        if (!IsKeywordLetter(c)) {
            m.flags += c;
            continue;
        }
        const auto name = source.constFind(c - 'a');
        if (name == source.cend()) {
            m.dropped.append(QByteArray("letter ") + c);
            continue;
        }
        std::optional<int> index = IndexOfName(m.target, *name);
        if (!index) {
            index = FreeIndex(m.target);
            if (!index) {
                m.dropped.append(*name);
                continue;
            }
            m.target.insert(*index, *name);
        }
        m.flags += char('a' + *index);
    }
    std::sort(m.flags.begin(), m.flags.end());
    m.flags.erase(std::unique(m.flags.begin(), m.flags.end()), m.flags.end());
    return m;
}

namespace {

// Dovecot removes a lock older than this as left behind by a crash; it holds one only while
// it rewrites the small file.
constexpr std::chrono::seconds kStaleLock{120};
constexpr std::chrono::seconds kLockWait{10};

// The names of dir's keywords file; none when there is no file.
StoreResult<KeywordTable> ReadKeywords(const QByteArray& dir)
{
    const QByteArray path = dir + '/' + kKeywordsFileName;
    const std::optional<QByteArray> bytes = ReadWholeFile(path);
    if (!bytes && errno != ENOENT)
        return {std::nullopt, StoreStatus::FromErrno(path)};
    return {ParseDovecotKeywords(bytes.value_or(QByteArray())), {}};
}

// The lock file, created exclusively; a failure when it cannot be made, with EEXIST when
// another writer holds it longer than kLockWait.
StoreResult<int> TakeKeywordsLock(const QByteArray& lockPath, mode_t mode)
{
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        const int fd = ::open(lockPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0)
            return {fd, {}};
        if (errno != EEXIST)
            return {std::nullopt, StoreStatus::FromErrno(lockPath)};
        struct stat st {};
        if (::lstat(lockPath.constData(), &st) == 0 && std::time(nullptr) - st.st_mtime > kStaleLock.count())
            ::unlink(lockPath.constData());
        else if (std::chrono::steady_clock::now() > until)
            return {std::nullopt, StoreStatus::Failure(EEXIST, lockPath)};
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The mapping without the names it gave letters that `target` does not hold: those are dropped.
CarriedKeywords WithoutNewNames(const KeywordMapping& m, const KeywordTable& target, StoreStatus why)
{
    CarriedKeywords carried{{}, m.dropped, std::move(why)};
    for (const char c : m.flags) {
        if (!IsKeywordLetter(c) || target.contains(c - 'a'))
            carried.flags += c;
    }
    for (auto it = m.target.cbegin(); it != m.target.cend(); ++it) {
        if (!target.contains(it.key()))
            carried.dropped.append(it.value());
    }
    return carried;
}

} // namespace

CarriedKeywords CarryKeywords(const QByteArray& sourceDir, const QByteArray& targetDir, const QByteArray& flags)
{
    if (std::none_of(flags.cbegin(), flags.cend(), IsKeywordLetter))
        return {flags, {}, {}};
    // A source file that cannot be read names no keyword: its letters are dropped.
    const StoreResult<KeywordTable> readSource = ReadKeywords(sourceDir);
    const KeywordTable source = readSource.value.value_or(KeywordTable());
    StoreResult<KeywordTable> target = ReadKeywords(targetDir);
    // A target file that cannot be read: its letters cannot be told, and a file rewritten from
    // nothing would lose its names.
    if (!target.value)
        return WithoutNewNames(MapKeywordLetters(flags, source, {}), {}, target.status);
    KeywordMapping m = MapKeywordLetters(flags, source, *target.value);
    if (m.target == *target.value)
        return {m.flags, m.dropped, readSource.status};

    const QByteArray path = targetDir + '/' + kKeywordsFileName;
    const QByteArray lockPath = targetDir + '/' + kKeywordsLockName;
    struct stat st {};
    const mode_t mode = ::stat(path.constData(), &st) == 0 || ::stat(targetDir.constData(), &st) == 0
        ? st.st_mode & 0666 : 0600;
    const StoreResult<int> lock = TakeKeywordsLock(lockPath, mode);
    if (!lock.value)
        return WithoutNewNames(m, *target.value, lock.status);
    Fd fd(*lock.value);
    // Another writer may have added names since the file was read: map again from what the
    // file holds under the lock.
    target = ReadKeywords(targetDir);
    StoreStatus written = target.status;
    if (target.value) {
        m = MapKeywordLetters(flags, source, *target.value);
        if (!WriteAllBytes(fd.get(), FormatDovecotKeywords(m.target)) || ::fsync(fd.get()) != 0 || !fd.Close())
            written = StoreStatus::FromErrno(lockPath);
        else if (::rename(lockPath.constData(), path.constData()) != 0)
            written = StoreStatus::FromErrno(path);
    }
    if (!written) {
        ::unlink(lockPath.constData());
        return target.value ? WithoutNewNames(m, *target.value, written)
                            : WithoutNewNames(MapKeywordLetters(flags, source, {}), {}, written);
    }
    LogStoreFailure("syncing a keywords file's folder", SyncDirectory(targetDir));
    return {m.flags, m.dropped, readSource.status};
}
