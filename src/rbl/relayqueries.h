#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// The DNS questions the blacklist check asks: for each relay of the checking list, and for
// each zone's health probe. The IPv4 zones are those of [RBL] "ServerList", the IPv6 zones
// those of [RBL] "ServerList6".

// One question: the name asked of one zone.
struct RelayQuery {
    QString zone;
    QString name;
    bool operator==(const RelayQuery&) const = default;
};

// The questions for one address of the checking list, in zone order:
// - an IPv4 address: none when it is private or loopback (IsPrivateAddress), else its
//   reversed parts (MakeRBLQueryName) in each IPv4 zone;
// - an IPv6 address: none when it is skipped (ClassifyIPv6Relay), its nibble name
//   (MakeRBLQueryName6) in each IPv6 zone, or for an IPv4-mapped one its IPv4 address's name
//   in each IPv4 zone.
std::vector<RelayQuery> RelayQueries(const QString& address, const QStringList& zones, const QStringList& zones6);

// A zone's two test points (the names whose A records JudgeZoneProbe reads).
struct ZoneProbe {
    QString zone;
    QString listed;
    QString unlisted;
    bool operator==(const ZoneProbe&) const = default;
};

// Every zone once: the IPv4 zones at their IPv4 test points, then the IPv6 zones not among
// them at their IPv6 ones (a zone in both lists serves both families and is judged as an IPv4
// zone).
std::vector<ZoneProbe> ZoneProbes(const QStringList& zones, const QStringList& zones6);
