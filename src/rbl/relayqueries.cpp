/*
 * Turns relay addresses and zone lists into the names to ask. The text alone picks the family, by
 * the same IPv4 test that sorted it when it was extracted, and an IPv4-mapped address rejoins the
 * IPv4 path. An empty result means there is nothing to ask, either because the address is exempt
 * or unreadable or because its family has no zones.
 */
#include "relayqueries.h"

#include "rblcheck.h"
#include "relayaddress.h"
#include "relayaddress6.h"
#include "zonehealth.h"

namespace {

std::vector<RelayQuery> IPv4Queries(const QString& address, const QStringList& zones)
{
    std::vector<RelayQuery> queries;
    if (IsPrivateAddress(address))
        return queries;
    const RBLAddressParts parts = SplitRBLAddress(address);
    for (const QString& zone : zones)
        queries.push_back({zone, MakeRBLQueryName(parts, zone)});
    return queries;
}

} // namespace

std::vector<RelayQuery> RelayQueries(const QString& address, const QStringList& zones, const QStringList& zones6)
{
    if (ParseInetAddr(address))
        return IPv4Queries(address, zones);
    const std::optional<IPv6Bytes> address6 = ParseIPv6Relay(address);
    if (!address6)
        return {};
    switch (ClassifyIPv6Relay(*address6)) {
    case IPv6RelayUse::Skipped:
        return {};
    case IPv6RelayUse::MappedIPv4:
        return IPv4Queries(EmbeddedIPv4Text(*address6), zones);
    case IPv6RelayUse::Public:
        break;
    }
    std::vector<RelayQuery> queries;
    for (const QString& zone : zones6)
        queries.push_back({zone, MakeRBLQueryName6(*address6, zone)});
    return queries;
}

std::vector<ZoneProbe> ZoneProbes(const QStringList& zones, const QStringList& zones6)
{
    std::vector<ZoneProbe> probes;
    for (const QString& zone : zones)
        probes.push_back({zone, ListedTestPoint(zone), UnlistedTestPoint(zone)});
    for (const QString& zone : zones6) {
        // ZoneHealth keeps one entry per zone name, so a zone in both lists must get a single
        // probe.
        if (!zones.contains(zone))
            probes.push_back({zone, ListedTestPoint6(zone), UnlistedTestPoint6(zone)});
    }
    return probes;
}
