/*
 * Turns the server setting into a list of numeric addresses with ports. Each entry is split into
 * host and optional port by its shape, then both halves are checked; an entry failing either check
 * is dropped alone, and the others keep their order.
 */
#include "dnsservers.h"

#include "settings/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

namespace {

bool IsAddressOf(int family, const QString& text)
{
    unsigned char buf[sizeof(in6_addr)];
    const QByteArray bytes = text.toLatin1();
    // inet_pton stops at a NUL, so text after one would go unnoticed without the check.
    return !text.isEmpty() && !bytes.contains('\0') && ::inet_pton(family, bytes.constData(), buf) == 1;
}

std::optional<int> ParsePort(QStringView text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    // toInt accepts a leading plus sign, which is refused here.
    if (!ok || port < 1 || port > 65535 || text.startsWith(QLatin1Char('+')))
        return std::nullopt;
    return port;
}

std::optional<DnsServerAddress> ParseEntry(const QString& raw)
{
    const QString entry = raw.trimmed();
    QString host = entry;
    std::optional<QStringView> port;
    int family = AF_INET;
    if (entry.startsWith(QLatin1Char('['))) {
        const qsizetype close = entry.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        const QStringView rest = QStringView(entry).mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            port = rest.mid(1);
        }
        // For "[2001:db8::53]:5353", `close` is 13: the host is the 12 characters between the
        // brackets, the port "5353".
        host = entry.mid(1, close - 1);
        family = AF_INET6;
    } else if (IsAddressOf(AF_INET6, entry)) {
        family = AF_INET6; // a bare IPv6 address: its colons are no port separator
    } else if (const qsizetype colon = entry.indexOf(QLatin1Char(':')); colon >= 0) {
        host = entry.left(colon);
        port = QStringView(entry).mid(colon + 1);
    }
    if (!IsAddressOf(family, host))
        return std::nullopt;
    DnsServerAddress out{host, family, 53};
    if (port) {
        const std::optional<int> number = ParsePort(*port);
        if (!number)
            return std::nullopt;
        out.port = *number;
    }
    return out;
}

} // namespace

std::vector<DnsServerAddress> ParseDnsServers(const QString& setting)
{
    std::vector<DnsServerAddress> out;
    for (const QString& entry : SplitSettingList(setting)) {
        if (const std::optional<DnsServerAddress> server = ParseEntry(entry))
            out.push_back(*server);
    }
    return out;
}
