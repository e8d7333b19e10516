/*
 * Takes maildir file names apart and builds new ones as plain text, without touching the disk. A
 * name is first cut at its info separator; its base is then handled as comma-separated fields, the
 * first of which is the unique part. Size fields are dropped before a marker is looked for,
 * because a marked copy carries its size after the marker. Reading the marker, taking the identity
 * and naming the next copy share that order and so agree with each other.
 */
#include "store/mailfilename.h"

#include <QList>
#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <unistd.h>

namespace {

// Position of a trailing ".vq<digits>" in s, or -1.
qsizetype MarkerPos(const QByteArray& s)
{
    // For "abc.vq12" i stops at 6, behind the "q", and 3 is returned, the position of the dot.
    // Without trailing digits i does not move, and there is no marker.
    qsizetype i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9')
        --i;
    if (i == s.size() || i < 3 || !s.sliced(0, i).endsWith(".vq"))
        return -1;
    return i - 3;
}

// The base without its ","-separated fields that begin with one of `prefixes`.
QByteArray DropFields(const QByteArray& base, std::initializer_list<const char*> prefixes)
{
    const QList<QByteArray> parts = base.split(',');
    // The first part is kept without being tested, so a unique part that happens to begin with a
    // prefix survives.
    QByteArray out = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const bool dropped = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const char* p) { return parts[i].startsWith(p); });
        if (!dropped)
            out += ',' + parts[i];
    }
    return out;
}

} // namespace

namespace {

bool IsFlagLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Where the info separator of a name stands, or -1.
qsizetype InfoSeparatorPos(const QByteArray& fileName)
{
    if (const qsizetype colon = fileName.indexOf(':'); colon >= 0)
        return colon;
    // Without a colon the name is read from its end: for "abc!2,FS" i goes back to 6, behind the
    // comma, and 3 is returned. Without flag letters, "abc!2," gives 3 as well.
    qsizetype i = fileName.size();
    while (i > 0 && IsFlagLetter(fileName[i - 1]))
        --i;
    if (i < 3 || fileName[i - 1] != ',' || fileName[i - 2] != '2')
        return -1;
    const char sep = fileName[i - 3];
    return sep == '!' || sep == ';' ? i - 3 : -1;
}

} // namespace

MaildirName SplitMaildirName(const QByteArray& fileName)
{
    const qsizetype at = InfoSeparatorPos(fileName);
    if (at < 0)
        return {fileName, {}};
    return {fileName.left(at), fileName.mid(at)};
}

QByteArray InfoFlags(const QByteArray& suffix)
{
    return suffix.mid(1, 2) == "2," ? suffix.mid(3) : QByteArray();
}

QByteArray WithInfoFlags(const QByteArray& suffix, const QByteArray& flags)
{
    return suffix.mid(1, 2) == "2," ? suffix.left(3) + flags : suffix;
}

QByteArray WithoutUidField(const QByteArray& base)
{
    const QList<QByteArray> parts = base.split(',');
    QByteArray out = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (!parts[i].startsWith("U=")) {
            out += ',' + parts[i];
            continue;
        }
        // A marker written after the UID (".vq1") stays: only the number goes.
        qsizetype end = 2;
        while (end < parts[i].size() && parts[i][end] >= '0' && parts[i][end] <= '9')
            ++end;
        // Added without a comma, so "abc,U=12.vq1" becomes "abc.vq1"; a bare "U=12" adds nothing.
        out += parts[i].mid(end);
    }
    return out;
}

QByteArray StripSizeFields(const QByteArray& base)
{
    return DropFields(base, {"S=", "W="});
}

std::optional<qint64> SizeField(const QByteArray& base)
{
    const QList<QByteArray> parts = base.split(',');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (!parts[i].startsWith("S="))
            continue;
        bool ok = false;
        const qint64 v = parts[i].mid(2).toLongLong(&ok);
        // A field that is no number ("S=12x") or is negative does not end the search; a later one
        // may still count.
        if (ok && v >= 0)
            return v;
    }
    return std::nullopt;
}

int OwnMarker(const QByteArray& base)
{
    const QByteArray stripped = StripSizeFields(base);
    const qsizetype pos = MarkerPos(stripped);
    if (pos < 0)
        return 0;
    bool ok = false;
    const int n = stripped.mid(pos + 3).toInt(&ok);
    // A marker of 0, or one too large for an int, counts as none.
    return ok && n > 0 ? n : 0;
}

bool IsOwnFileName(const QByteArray& fileName)
{
    return OwnMarker(SplitMaildirName(fileName).base) > 0;
}

QByteArray MessageIdentity(const QByteArray& fileName)
{
    const QByteArray stripped = StripSizeFields(SplitMaildirName(fileName).base);
    const qsizetype pos = MarkerPos(stripped);
    // "abc.vq2,S=150:2,S" gives "abc", while "abc.vq0" stays whole because 0 is no marker.
    return pos < 0 || OwnMarker(stripped) == 0 ? stripped : stripped.left(pos);
}

QByteArray MarkedCopyBase(const QByteArray& base, qint64 newSize, int skip)
{
    // With newSize 150, "abc,S=100" becomes "abc.vq1,S=150" and "abc.vq1,S=100" becomes
    // "abc.vq2,S=150". A "W=" field is not written again, and a base without a readable size gets
    // none.
    QByteArray out = StripSizeFields(base);
    const int n = OwnMarker(base);
    if (n > 0)
        out.truncate(MarkerPos(out));
    out += ".vq" + QByteArray::number(n + 1 + skip);
    if (SizeField(base))
        out += ",S=" + QByteArray::number(newSize);
    return out;
}

QByteArray NewUniqueBase()
{
    // Keeps names apart when two threads ask within the same microsecond; the pid does so between
    // processes on one host.
    static std::atomic<quint64> counter{0};
    const qint64 us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    QByteArray host = QSysInfo::machineHostName().toUtf8();
    // A '/' would split the path and a ':' would be taken for the info separator, so both are
    // written as octal escapes.
    host.replace('/', "\\057").replace(':', "\\072");
    return QByteArray::number(us / 1000000) + ".M" + QByteArray::number(us % 1000000) + 'P'
        + QByteArray::number(::getpid()) + 'Q' + QByteArray::number(++counter) + '.' + host;
}
