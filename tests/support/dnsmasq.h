#pragma once

#include <QString>
#include <QStringList>

namespace vtest {

// A real dnsmasq on 127.0.0.1 and a free port, serving only the records a test gives it.
// Names under a zone declared with Zone() that have no record answer NXDOMAIN; nothing is
// forwarded anywhere. Stopped by the destructor.
class Dnsmasq {
public:
    Dnsmasq();
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    // Declares a zone served locally (unknown names below it are NXDOMAIN).
    Dnsmasq& Zone(const QString& zone);
    // An A record for exactly this name.
    Dnsmasq& A(const QString& name, const QString& ipv4);
    // An A record for the name and every name below it.
    Dnsmasq& Wildcard(const QString& domain, const QString& ipv4);
    // One TXT record with one or more strings (without commas).
    Dnsmasq& Txt(const QString& name, const QStringList& strings);
    Dnsmasq& Cname(const QString& alias, const QString& target);
    // Names under the zone are asked of another server on 127.0.0.1 (one that never answers,
    // say), instead of being answered here.
    Dnsmasq& Forward(const QString& zone, int port);
    // Any further dnsmasq option.
    Dnsmasq& Option(const QString& option);

    // Starts the server and waits until it answers; false when it could not be started.
    bool Start();
    void Stop();

    int Port() const { return m_port; }
    // The [RBL] "DnsServers" value that points at this server.
    QString ServerSetting() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

private:
    QStringList m_options;
    int m_port = 0;
    qint64 m_pid = 0;
};

// A free UDP (TCP) port on 127.0.0.1 (free at the moment of the call).
int FreeUdpPort();
int FreeTcpPort();

} // namespace vtest
