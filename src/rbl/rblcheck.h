#pragma once

#include "dnsresolver.h"
#include "zonehealth.h"

#include <QString>

#include <chrono>
#include <optional>

// The DNS blacklist check of a message's relays.
//
// Each public relay address of the checking list is looked up in each zone of [RBL]
// "ServerList": the A record of its query name must begin with "127.0.0." and a TXT lookup of
// the same name must give records, whose text is the reason. The verdict is the first listing
// in checking-list order, then zone order, exactly as if the lookups ran one after the other;
// they are all sent at once instead, the TXT queries as soon as their A answer lists.

// An address text cut at its first three dots; parts without their closing dot stay empty and
// d takes what remains ("10.1" gives a = "10", b = c = "", d = "1").
struct RBLAddressParts {
    QString a, b, c, d;
};
RBLAddressParts SplitRBLAddress(const QString& address);

// d.c.b.a.<zone>, the zone exactly as stored.
QString MakeRBLQueryName(const RBLAddressParts& parts, const QString& zone);

// One zone's answer for one query name, asked on its own through the servers of [RBL]
// "DnsServers": the reason text when the zone lists the name, nullopt when not (or when no
// answer comes within RBLChecker::kCheckBound).
std::optional<QString> LookupRBLZone(const QString& queryName);

class RBLChecker {
public:
    // One check ends within this time whatever the zones do; a lookup without an answer by then
    // counts as not listing.
    static constexpr std::chrono::milliseconds kCheckBound{4500};

    // `clock` times the zone-health memory only (tests move it on).
    explicit RBLChecker(ZoneHealth::Clock clock = &std::chrono::steady_clock::now);
    RBLChecker(const RBLChecker&) = delete;
    RBLChecker& operator=(const RBLChecker&) = delete;

    // Settings are read afresh at every call. Off ([RBL] "Enabled" 0): returns 0 and writes
    // nothing, `resultText` untouched. Otherwise logs "[Received] ", "[Checking] ", any
    // "[RBLZone] " lines of zones whose state this check learned, then "[RBLResult] "; sets
    // `resultText` to "OK" or "<address> <zone>: <reason>"; returns 1 when listed, else 0.
    int CheckRBL(const QString& receivedText, QString& resultText);

    // The zone's state as its last probe found it ("lists the world, not used", "blind
    // (<why>), not used", "no test point", "healthy"); empty while nothing is known.
    QString ZoneStateText(const QString& zone) const;

private:
    struct Check;
    void StartProbe(const QString& zone);

    ZoneHealth m_health;     // before m_resolver: its queries end while the health still exists
    DnsResolver m_resolver;
    bool m_checking = false; // zone lines belong inside a check's lines
};
