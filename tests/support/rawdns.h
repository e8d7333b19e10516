#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace vtest {

// One query as the responder received it.
struct DnsQuestion {
    QByteArray query; // the whole query in wire form
    QString name;     // the question's name, without a trailing dot
    int type = 0;
    bool tcp = false;
};

// An answer to a question, built record by record in the order given: the header copies the
// query's id and question, the counts follow the records. Bytes() may then be mangled freely.
class DnsAnswer {
public:
    explicit DnsAnswer(const DnsQuestion& question);

    DnsAnswer& Rcode(int rcode);
    DnsAnswer& Truncated();
    DnsAnswer& A(const QString& ipv4);
    DnsAnswer& Txt(const QList<QByteArray>& strings);
    DnsAnswer& Cname(const QString& target);

    QByteArray Bytes() const;

private:
    DnsAnswer& Record(int type, const QByteArray& data);

    QByteArray m_header;
    QByteArray m_question;
    QByteArray m_records;
    int m_count = 0;
};

// A DNS server on 127.0.0.1 and a free port, UDP and TCP, that answers each query with what the
// test's handler returns (nullopt: no answer at all). It gives what a well-behaved server never
// does: truncated, malformed, oversized answers, or none. It runs on its own thread so that a
// blocking lookup in the test can reach it; the handler runs there too.
//
// With a delay, every UDP answer is held that long after its query came, as a slow resolver
// holds it; any number of answers wait at once, each sent when its time is up, so the server
// stands for a resolver at that latency under any load. With `maxOutstanding` above 0, a UDP
// query that comes while that many answers are held is dropped unanswered, as a small
// resolver drops what it cannot hold.
class RawDnsResponder {
public:
    using Handler = std::function<std::optional<QByteArray>(const DnsQuestion&)>;

    explicit RawDnsResponder(Handler handler, std::chrono::milliseconds delay = {}, int maxOutstanding = 0);
    ~RawDnsResponder();
    RawDnsResponder(const RawDnsResponder&) = delete;
    RawDnsResponder& operator=(const RawDnsResponder&) = delete;

    int Port() const { return m_port; }
    // The [RBL] "DnsServers" value that points at this server.
    QString ServerSetting() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    // UDP queries dropped for want of room.
    int Dropped() const { return m_dropped; }

private:
    void Run();
    // Answers one query of a TCP connection; false when the connection is done with.
    bool ServeTcp(int connection);

    Handler m_handler;
    std::chrono::milliseconds m_delay;
    int m_maxOutstanding;
    std::atomic<int> m_dropped{0};
    int m_udp = -1;
    int m_tcp = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
};

} // namespace vtest
