#pragma once

#include <QString>

#include <vector>

// The DNS servers a check asks, from [RBL] "DnsServers": a ";"-list of IP addresses, each
// optionally followed by ":port", IPv6 addresses in brackets when a port follows
// ("192.0.2.53", "192.0.2.53:5353", "[2001:db8::53]:53", "2001:db8::53"). Blanks around an
// entry are ignored. Host names are not taken: a resolver's own name cannot be resolved
// before there is a resolver.

struct DnsServerAddress {
    QString address; // the address as written, without brackets
    int family = 0;  // AF_INET or AF_INET6
    int port = 53;

    bool operator==(const DnsServerAddress&) const = default;
};

// The entries in order; an entry that names no address is left out.
std::vector<DnsServerAddress> ParseDnsServers(const QString& setting);
