#include "dnsanswer.h"

#include <ares.h>
#include <arpa/inet.h>

#include <vector>

namespace {

constexpr int kHeaderSize = 12;
constexpr int kTypeTxt = 16;

struct AnswerRecord {
    int type;
    int offset; // of the record data
    int length;
};

int Read16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

// Steps over one encoded name at `pos`; false when it runs outside the answer.
bool SkipName(const unsigned char* buf, int len, int& pos)
{
    char* name = nullptr;
    long used = 0;
    if (ares_expand_name(buf + pos, buf, len, &name, &used) != ARES_SUCCESS)
        return false;
    ares_free_string(name);
    pos += int(used);
    return pos <= len;
}

std::optional<std::vector<AnswerRecord>> ReadAnswerSection(const QByteArray& answer)
{
    const auto* buf = reinterpret_cast<const unsigned char*>(answer.constData());
    const int len = int(answer.size());
    if (len < kHeaderSize)
        return std::nullopt;
    const int questions = Read16(buf + 4);
    const int answers = Read16(buf + 6);
    int pos = kHeaderSize;
    for (int i = 0; i < questions; ++i) {
        if (!SkipName(buf, len, pos) || pos + 4 > len)
            return std::nullopt;
        pos += 4;
    }
    std::vector<AnswerRecord> records;
    for (int i = 0; i < answers; ++i) {
        if (!SkipName(buf, len, pos) || pos + 10 > len)
            return std::nullopt;
        const int type = Read16(buf + pos);
        const int length = Read16(buf + pos + 8);
        pos += 10;
        if (pos + length > len)
            return std::nullopt;
        records.push_back({type, pos, length});
        pos += length;
    }
    return records;
}

// The character strings of one TXT record's data; nullopt when a string runs past the data.
std::optional<QByteArray> TxtStrings(const unsigned char* data, int length, int& count)
{
    QByteArray joined;
    count = 0;
    int pos = 0;
    while (pos < length) {
        const int size = data[pos];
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
    int count = 1;
    hostent* host = nullptr;
    const int status = ares_parse_a_reply(reinterpret_cast<const unsigned char*>(answer.constData()),
                                          int(answer.size()), &host, addresses, &count);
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
    const std::optional<std::vector<AnswerRecord>> records = ReadAnswerSection(answer);
    if (!records || records->empty())
        return std::nullopt;
    const auto* buf = reinterpret_cast<const unsigned char*>(answer.constData());
    QByteArray reason;
    for (const AnswerRecord& r : *records) {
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
    return QString::fromUtf8(reason);
}
