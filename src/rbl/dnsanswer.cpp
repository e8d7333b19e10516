/*
 * Pulls an address, a reason text and a cache lifetime out of raw DNS answer bytes. c-ares reads
 * the address; the reason and the lifetime go through ReadSections, which walks header, questions
 * and records in wire order and notes where each record's data lies without copying it. Those
 * notes are offsets into the caller's bytes, so they mean something only together with the same
 * QByteArray. Bounds are checked during the walk, and a failed check makes the public reader
 * return nullopt.
 */
#include "dnsanswer.h"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int kHeaderSize = 12;
constexpr int kTypeTxt = 16;

constexpr int kTypeSoa = 6;

struct AnswerRecord {
    int type;
    quint32 ttl;
    // Counted from the start of the whole answer, as DNS compression pointers are, so names inside
    // the data can still be expanded.
    int offset; // of the record data
    int length;
};

struct AnswerSections {
    std::vector<AnswerRecord> answer;
    std::vector<AnswerRecord> authority;
};

// DNS numbers are big-endian: the bytes 0x01 0x2c read as 300. The caller checks that both bytes
// exist.
int Read16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
quint32 Read32(const unsigned char* p) { return (quint32(Read16(p)) << 16) | quint32(Read16(p + 2)); }

// Steps over one encoded name at `pos`; false when it runs outside the answer.
bool SkipName(const unsigned char* buf, int len, int& pos)
{
    char* name = nullptr;
    long used = 0;
    // The expanded text is not wanted, only `used`: the bytes the name takes at `pos`. A name that
    // is just a compression pointer advances `pos` by 2, however long the name it points to.
    if (ares_expand_name(buf + pos, buf, len, &name, &used) != ARES_SUCCESS)
        return false;
    ares_free_string(name);
    pos += int(used);
    return pos <= len;
}

bool ReadRecords(const unsigned char* buf, int len, int count, int& pos, std::vector<AnswerRecord>& records)
{
    for (int i = 0; i < count; ++i) {
        // Ten fixed bytes follow the owner name: type (2), class (2), TTL (4) and data length (2).
        if (!SkipName(buf, len, pos) || pos + 10 > len)
            return false;
        const int type = Read16(buf + pos);
        const quint32 ttl = Read32(buf + pos + 4);
        const int length = Read16(buf + pos + 8);
        pos += 10;
        // Holds for each stored record, so later code may read `length` bytes at `offset` without
        // checking against the answer again.
        if (pos + length > len)
            return false;
        records.push_back({type, ttl, pos, length});
        pos += length;
    }
    return true;
}

// The answer section, and the authority section when `withAuthority`.
std::optional<AnswerSections> ReadSections(const QByteArray& answer, bool withAuthority)
{
    const auto* buf = reinterpret_cast<const unsigned char*>(answer.constData());
    const int len = int(answer.size());
    if (len < kHeaderSize)
        return std::nullopt;
    const int questions = Read16(buf + 4);
    int pos = kHeaderSize;
    for (int i = 0; i < questions; ++i) {
        // A question is a name, then type and class of two bytes each.
        if (!SkipName(buf, len, pos) || pos + 4 > len)
            return std::nullopt;
        pos += 4;
    }
    AnswerSections sections;
    if (!ReadRecords(buf, len, Read16(buf + 6), pos, sections.answer))
        return std::nullopt;
    // `pos` now stands just past the last answer record, where the authority section begins, so
    // the answers have to be read first.
    if (withAuthority && !ReadRecords(buf, len, Read16(buf + 8), pos, sections.authority))
        return std::nullopt;
    return sections;
}

// The SOA record's MINIMUM: the last 32 bits of its data, after two names and four counters.
std::optional<quint32> SoaMinimum(const QByteArray& answer, const AnswerRecord& soa)
{
    const auto* buf = reinterpret_cast<const unsigned char*>(answer.constData());
    const int end = soa.offset + soa.length;
    int pos = soa.offset;
    // The record's end serves as the limit here, so neither name may run past it, while `buf`
    // still starts at the header for pointers back. Exactly five 32-bit fields must remain;
    // MINIMUM is the fifth, at +16.
    if (!SkipName(buf, end, pos) || !SkipName(buf, end, pos) || pos + 20 != end)
        return std::nullopt;
    return Read32(buf + pos + 16);
}

// The character strings of one TXT record's data; nullopt when a string runs past the data.
std::optional<QByteArray> TxtStrings(const unsigned char* data, int length, int& count)
{
    QByteArray joined;
    count = 0;
    int pos = 0;
    while (pos < length) {
        const int size = data[pos];
        // The length byte itself counts too: the data 3 "abc" 2 "de" takes 7 bytes and gives
        // "abcde" with a count of 2.
        if (pos + 1 + size > length)
            return std::nullopt;
        joined.append(reinterpret_cast<const char*>(data + pos + 1), size);
        pos += 1 + size;
        ++count;
    }
    return joined;
}

} // namespace

std::optional<QString> FirstIPv4Address(const QByteArray& answer)
{
    ares_addrttl addresses[1];
    // Room in `addresses` going in, the number of entries filled coming out.
    int count = 1;
    hostent* host = nullptr;
    const int status = ares_parse_a_reply(reinterpret_cast<const unsigned char*>(answer.constData()),
                                          int(answer.size()), &host, addresses, &count);
    // Freed before the status is looked at, so the early returns below leak nothing.
    if (host)
        ares_free_hostent(host);
    if (status != ARES_SUCCESS || count < 1)
        return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &addresses[0].ipaddr, text, sizeof text))
        return std::nullopt;
    return QString::fromLatin1(text);
}

bool IsListingAddress(const QString& dotted)
{
    return dotted.startsWith(QLatin1String("127.0.0."));
}

std::optional<QString> ReadTxtReason(const QByteArray& answer)
{
    // The authority section is left unread, so damage there does not cost the reason text.
    const std::optional<AnswerSections> sections = ReadSections(answer, false);
    if (!sections || sections->answer.empty())
        return std::nullopt;
    const auto* buf = reinterpret_cast<const unsigned char*>(answer.constData());
    QByteArray reason;
    for (const AnswerRecord& r : sections->answer) {
        if (r.type != kTypeTxt)
            break;
        int count = 0;
        const std::optional<QByteArray> strings = TxtStrings(buf + r.offset, r.length, count);
        if (!strings)
            return std::nullopt;
        if (count == 0)
            break;
        reason += *strings;
    }
    // Decoded only after joining, since a multi-byte character may be split across two strings.
    return QString::fromUtf8(reason);
}

std::optional<std::chrono::seconds> AnswerLifetime(int aresStatus, const QByteArray& answer)
{
    if (aresStatus != ARES_SUCCESS && aresStatus != ARES_ENOTFOUND && aresStatus != ARES_ENODATA)
        return std::nullopt;
    const std::optional<AnswerSections> sections = ReadSections(answer, true);
    if (!sections)
        return std::nullopt;
    std::optional<quint32> ttl;
    // Keeps the smallest value given: 300, 60, 900 leaves 60. It stays empty when no record
    // supplies one.
    const auto least = [&ttl](quint32 t) { ttl = ttl ? std::min(*ttl, t) : t; };
    if (aresStatus == ARES_SUCCESS) {
        for (const AnswerRecord& r : sections->answer)
            least(r.ttl);
    } else {
        for (const AnswerRecord& r : sections->authority) {
            if (r.type != kTypeSoa)
                continue;
            const std::optional<quint32> minimum = SoaMinimum(answer, r);
            if (!minimum)
                return std::nullopt;
            // A TTL of 3600 with a MINIMUM of 300 gives 300. Only the first SOA record is used.
            least(std::min(r.ttl, *minimum));
            break;
        }
    }
    // A TTL with its top bit set counts as 0 (RFC 2181).
    if (!ttl || *ttl == 0 || *ttl > 0x7fffffffu)
        return std::nullopt;
    return std::chrono::seconds(*ttl);
}
