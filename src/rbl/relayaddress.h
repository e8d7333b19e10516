#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The relay addresses of a message, taken from the text of its Received lines: the first
// bracket pair of each line, when it encloses an IPv4 address in a form inet_addr accepts or,
// when asked for, an IPv6 address (IPv6RelayText). A line yields one address at most.
//
// Each family has a found list of its own, in the order of the lines, and its checking list
// is that list less its last entry (the hop nearest the sender) when it holds two or more; so
// the IPv6 relays never change which IPv4 relays are checked. The IPv6 lists follow the IPv4
// ones.

enum class RelayFamilies { IPv4, IPv4AndIPv6 };

struct ReceivedAddresses {
    QStringList checking;  // the checking lists, IPv4 then IPv6
    QString foundSummary;  // every found address followed by one blank, IPv4 then IPv6
};

ReceivedAddresses ExtractReceivedAddresses(const QString& headerText, RelayFamilies families = RelayFamilies::IPv4);

// Each entry followed by one blank, joined in order.
QString SummarizeAddresses(const QStringList& addresses);

// inet_addr's own value of an address text, in host byte order; nullopt where it gives
// INADDR_NONE (which rejects 255.255.255.255 too).
std::optional<uint32_t> ParseInetAddr(const QString& text);

// 10/8, 127/8, 172.16/12 and 192.168/16, bounds included, by the value inet_addr gives.
bool IsPrivateAddress(const QString& address);
