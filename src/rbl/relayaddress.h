#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The relay addresses of a message, taken from the text of its Received lines: the first
// bracket pair of each line, when it encloses an IPv4 address in a form inet_addr accepts.

struct ReceivedAddresses {
    QStringList checking;  // the found addresses less the last (the hop nearest the sender)
    QString foundSummary;  // every found address followed by one blank
};

ReceivedAddresses ExtractReceivedAddresses(const QString& headerText);

// Each entry followed by one blank, joined in order.
QString SummarizeAddresses(const QStringList& addresses);

// inet_addr's own value of an address text, in host byte order; nullopt where it gives
// INADDR_NONE (which rejects 255.255.255.255 too).
std::optional<uint32_t> ParseInetAddr(const QString& text);

// 10/8, 127/8, 172.16/12 and 192.168/16, bounds included, by the value inet_addr gives.
bool IsPrivateAddress(const QString& address);
