/*
 * Cuts the header text into lines, takes the bracketed text of each and sorts it by family: what
 * inet_addr reads is IPv4, and the rest is tried as IPv6 only when asked for. The summary is built
 * from the full found lists, the checking list from shortened copies. ParseInetAddr also feeds the
 * private-range test, so both agree on what a text means.
 */
#include "relayaddress.h"

#include "relayaddress6.h"

#include <arpa/inet.h>

std::optional<uint32_t> ParseInetAddr(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    // inet_addr stops at a NUL; an address text with one inside is no address.
    if (bytes.contains('\0'))
        return std::nullopt;
    const in_addr_t a = ::inet_addr(bytes.constData());
    if (a == INADDR_NONE)
        return std::nullopt;
    // Host order puts the first octet on top, so an address range is one span of numbers.
    return ntohl(a);
}

namespace {
QStringList WithoutLast(QStringList found)
{
    // A lone relay stays, or nothing would be checked: A, B, C gives A, B, while A alone gives A.
    if (found.size() >= 2)
        found.removeLast();
    return found;
}
} // namespace

ReceivedAddresses ExtractReceivedAddresses(const QString& headerText, RelayFamilies families)
{
    QStringList found, found6;
    qsizetype pos = 0;
    const qsizetype length = headerText.size();
    while (pos < length) {
        qsizetype end = headerText.indexOf(QLatin1Char('\n'), pos);
        if (end < 0)
            end = length;
        const QStringView line = QStringView(headerText).mid(pos, end - pos);
        pos = end + 1;

        const qsizetype open = line.indexOf(QLatin1Char('['));
        if (open < 0)
            continue;
        // Only the first "]" of the line counts: one before the "[" spoils the line.
        const qsizetype close = line.indexOf(QLatin1Char(']'));
        // A line without "]" ends here too, as close is then -1.
        if (close < open)
            continue;
        const QStringView inside = line.mid(open + 1, close - open - 1);
        const QString address = inside.toString();
        if (ParseInetAddr(address)) {
            found << address;
        } else if (families == RelayFamilies::IPv4AndIPv6) {
            if (const std::optional<QString> address6 = IPv6RelayText(inside))
                found6 << *address6;
        }
    }
    return {WithoutLast(found) + WithoutLast(found6), SummarizeAddresses(found) + SummarizeAddresses(found6)};
}

QString SummarizeAddresses(const QStringList& addresses)
{
    QString out;
    for (const QString& a : addresses)
        out += a + QLatin1Char(' ');
    return out;
}

// False also covers text that is no IPv4 address, so it does not by itself mean a public one.
bool IsPrivateAddress(const QString& address)
{
    const std::optional<uint32_t> v = ParseInetAddr(address);
    if (!v)
        return false;
    struct Range { uint32_t low, high; };
    static constexpr Range ranges[] = {
        {0x0A000000u, 0x0AFFFFFFu}, // 10.0.0.0 - 10.255.255.255
        {0x7F000000u, 0x7FFFFFFFu}, // 127.0.0.0 - 127.255.255.255
        {0xAC100000u, 0xAC1FFFFFu}, // 172.16.0.0 - 172.31.255.255
        {0xC0A80000u, 0xC0A8FFFFu}, // 192.168.0.0 - 192.168.255.255
    };
    for (const Range& r : ranges) {
        if (*v >= r.low && *v <= r.high)
            return true;
    }
    return false;
}
