#include "relayaddress6.h"

#include "relayaddress.h"

#include <arpa/inet.h>

#include <algorithm>

namespace {

constexpr QLatin1StringView kTag("IPv6:");

// The text before the zone id, when there is one.
QStringView AddressPart(QStringView text)
{
    const qsizetype percent = text.indexOf(QLatin1Char('%'));
    return percent < 0 ? text : text.left(percent);
}

std::optional<IPv6Bytes> ParseAddressPart(QStringView text)
{
    const QByteArray bytes = text.toLatin1();
    IPv6Bytes address;
    if (::inet_pton(AF_INET6, bytes.constData(), address.data()) != 1)
        return std::nullopt;
    return address;
}

// Whether the first `bits` bits of the address equal those of `prefix`.
bool InPrefix(const IPv6Bytes& address, const IPv6Bytes& prefix, int bits)
{
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xFF : uint8_t(0xFF << (8 - bits));
        if ((address[i] & mask) != (prefix[i] & mask))
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> IPv6RelayText(QStringView bracketText)
{
    const QStringView text =
        bracketText.startsWith(kTag, Qt::CaseInsensitive) ? bracketText.mid(kTag.size()) : bracketText;
    const QStringView address = AddressPart(text);
    const QStringView zone = text.mid(address.size()); // "%" and the zone id, or nothing
    // inet_pton stops at a NUL, so a text with one inside is no address; a zone id names an
    // interface, a word, and the log separates addresses with blanks.
    const bool badZone =
        zone.size() == 1 || std::any_of(zone.begin(), zone.end(), [](QChar c) { return c.isSpace(); });
    if (text.contains(QChar(0)) || badZone || !ParseAddressPart(address))
        return std::nullopt;
    return text.toString();
}

std::optional<IPv6Bytes> ParseIPv6Relay(const QString& text)
{
    if (IPv6RelayText(text) != text)
        return std::nullopt;
    return ParseAddressPart(AddressPart(text));
}

IPv6RelayUse ClassifyIPv6Relay(const IPv6Bytes& address)
{
    struct Range { IPv6Bytes prefix; int bits; };
    static constexpr Range skipped[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}, // ::1, loopback
        {{0xFE, 0x80}, 10},                                       // fe80::/10, link-local
        {{0xFE, 0xC0}, 10},                                       // fec0::/10, site-local
        {{0xFC}, 7},                                              // fc00::/7, unique-local
    };
    for (const Range& r : skipped) {
        if (InPrefix(address, r.prefix, r.bits))
            return IPv6RelayUse::Skipped;
    }
    static constexpr IPv6Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (InPrefix(address, mapped, 96))
        return IsPrivateAddress(EmbeddedIPv4Text(address)) ? IPv6RelayUse::Skipped : IPv6RelayUse::MappedIPv4;
    return IPv6RelayUse::Public;
}

QString EmbeddedIPv4Text(const IPv6Bytes& address)
{
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    return QString::fromLatin1(text);
}

QString MakeRBLQueryName6(const IPv6Bytes& address, const QString& zone)
{
    static constexpr char hex[] = "0123456789abcdef";
    QString name;
    name.reserve(64 + zone.size());
    for (auto it = address.rbegin(); it != address.rend(); ++it) {
        name += QLatin1Char(hex[*it & 0x0F]);
        name += QLatin1Char('.');
        name += QLatin1Char(hex[*it >> 4]);
        name += QLatin1Char('.');
    }
    return name + zone;
}
