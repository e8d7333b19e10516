#include "store/maildirkeywords.h"

#include "base/fileio.h"
#include "base/log.h"
#include "store/maildirsave.h"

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

KeywordTable ReadKeywords(const QByteArray& dir)
{
    return ParseDovecotKeywords(ReadWholeFile(dir + '/' + kKeywordsFileName).value_or(QByteArray()));
}

// The lock file, created exclusively; -1 when it cannot be had within kLockWait.
int TakeKeywordsLock(const QByteArray& lockPath, mode_t mode)
{
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        const int fd = ::open(lockPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        struct stat st {};
        if (::lstat(lockPath.constData(), &st) == 0 && std::time(nullptr) - st.st_mtime > kStaleLock.count())
            ::unlink(lockPath.constData());
        else if (std::chrono::steady_clock::now() > until)
            return -1;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The mapping without the names it gave letters that `target` does not hold: those are dropped.
CarriedKeywords WithoutNewNames(const KeywordMapping& m, const KeywordTable& target)
{
    CarriedKeywords carried{{}, m.dropped};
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
        return {flags, {}};
    const KeywordTable source = ReadKeywords(sourceDir);
    KeywordTable target = ReadKeywords(targetDir);
    KeywordMapping m = MapKeywordLetters(flags, source, target);
    if (m.target == target)
        return {m.flags, m.dropped};

    const QByteArray path = targetDir + '/' + kKeywordsFileName;
    const QByteArray lockPath = targetDir + '/' + kKeywordsLockName;
    struct stat st {};
    const mode_t mode = ::stat(path.constData(), &st) == 0 || ::stat(targetDir.constData(), &st) == 0
        ? st.st_mode & 0666 : 0600;
    const int fd = TakeKeywordsLock(lockPath, mode);
    if (fd < 0)
        return WithoutNewNames(m, target);
    // Another writer may have added names since the file was read: map again from what the
    // file holds under the lock.
    target = ReadKeywords(targetDir);
    m = MapKeywordLetters(flags, source, target);
    bool ok = WriteAllBytes(fd, FormatDovecotKeywords(m.target)) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(lockPath.constData(), path.constData()) == 0;
    if (!ok) {
        ::unlink(lockPath.constData());
        return WithoutNewNames(m, target);
    }
    SyncDirectory(targetDir);
    return {m.flags, m.dropped};
}
