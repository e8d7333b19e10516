#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

// IPv6 relay addresses as Received lines write them inside brackets: the address literal of
// an SMTP reply path ("IPv6:2001:db8::1", the tag in any letter case) or the address alone
// ("2001:db8::1"), either with a zone id after a "%" ("fe80::1%eth0"). The address itself is
// read by inet_pton, in every text form it accepts, the dotted IPv4 ending included.

using IPv6Bytes = std::array<uint8_t, 16>;

// The address a bracket pair's text names, as the log and the mark show it: the text without
// its "IPv6:" tag, otherwise exactly as written (zone id included). nullopt when the text is
// no IPv6 address, or its zone id is empty or holds a blank or a NUL.
std::optional<QString> IPv6RelayText(QStringView bracketText);

// The address of a text IPv6RelayText gave, its zone id left aside (the zone names an
// interface of the host that wrote the line, not a part of the address); nullopt for any other
// text.
std::optional<IPv6Bytes> ParseIPv6Relay(const QString& text);

// What the blacklist check makes of an IPv6 relay.
enum class IPv6RelayUse {
    // looked up in nibble form in the IPv6 zones
    Public,
    // never looked up: loopback ::1, link-local fe80::/10, the retired private site-local
    // fec0::/10, unique-local fc00::/7, and an IPv4-mapped address of a private or loopback
    // IPv4 range
    Skipped,
    // ::ffff:a.b.c.d of a public IPv4 address: an IPv4 peer seen through a dual-stack socket,
    // so it is the IPv4 address that is looked up, in the IPv4 zones (IPv6 zones list no
    // mapped addresses; they hold their test points there)
    MappedIPv4,
};
IPv6RelayUse ClassifyIPv6Relay(const IPv6Bytes& address);

// The dotted IPv4 address in the last four bytes (the mapped relay of MappedIPv4).
QString EmbeddedIPv4Text(const IPv6Bytes& address);

// RFC 5782 section 2.4: the address's 32 nibbles, the last first, each a lower-case hex digit
// followed by a dot, then the zone exactly as stored.
QString MakeRBLQueryName6(const IPv6Bytes& address, const QString& zone);
