/*
 * Parses raw DNS queries, builds wire-form answers and serves them over UDP and TCP from one
 * thread. Run() polls the stop pipe, both sockets and the open connections; each query goes
 * through ReadQuestion to the handler, whose bytes are sent unchanged. DnsAnswer collects header
 * flags and records, and writes the counts when Bytes() is called. UDP answers may wait in a
 * queue, while TCP ones go out at once. The handler runs on the same thread, so a slow one holds
 * up everything else.
 */
#include "rawdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace vtest {

namespace {

// Big-endian, as DNS wants it: 300 goes out as 0x01 0x2c. Bits above the low sixteen are cut off.
void Put16(QByteArray& out, int v)
{
    out.append(char((v >> 8) & 0xff));
    out.append(char(v & 0xff));
}

// Each label goes out behind its length byte and a zero byte ends the name: "a.bc" becomes 1 a 2 b
// c 0. Empty parts are skipped because a zero length in the middle would end the name early.
QByteArray EncodeName(const QString& name)
{
    QByteArray out;
    for (const QString& label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const QByteArray bytes = label.toUtf8();
        out.append(char(bytes.size()));
        out.append(bytes);
    }
    out.append('\0');
    return out;
}

std::optional<DnsQuestion> ReadQuestion(const QByteArray& query, bool tcp)
{
    // The header takes twelve bytes and the question starts right behind it.
    if (query.size() < 12)
        return std::nullopt;
    DnsQuestion q;
    q.query = query;
    q.tcp = tcp;
    QStringList labels;
    int pos = 12;
    while (pos < query.size() && query[pos] != '\0') {
        const int len = uchar(query[pos]);
        // A length above 63 is no plain label, which also turns away compression pointers, whose
        // first byte is at least 192. The second test keeps the label inside the query.
        if (len > 63 || pos + 1 + len > query.size())
            return std::nullopt;
        labels << QString::fromUtf8(query.mid(pos + 1, len));
        pos += 1 + len;
    }
    // Five bytes must remain: the zero that ends the name, two of type and two of class. This also
    // catches a name that ran to the end without its zero.
    if (pos + 5 > query.size())
        return std::nullopt;
    q.name = labels.join(QLatin1Char('.'));
    q.type = (uchar(query[pos + 1]) << 8) | uchar(query[pos + 2]);
    return q;
}

bool ReadFully(int fd, char* buf, int len)
{
    int done = 0;
    while (done < len) {
        // The two seconds apply to each wait, not to the whole read, so a peer that trickles bytes
        // can take longer.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1)
            return false;
        const ssize_t n = ::read(fd, buf + done, size_t(len - done));
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

} // namespace

// Expects a question that ReadQuestion accepted, since the length of the query is not checked
// again here.
DnsAnswer::DnsAnswer(const DnsQuestion& question)
{
    m_header = question.query.left(4);
    m_header[2] = char(uchar(m_header[2]) | 0x80); // QR: a response
    m_header[3] = char(0x80);                       // RA, rcode 0
    int pos = 12;
    while (pos < question.query.size() && question.query[pos] != '\0')
        pos += 1 + uchar(question.query[pos]);
    // The name with its zero, then type and class. For "a.b" the zero sits at 16, so 16 + 5 - 12 =
    // 9 bytes are copied. Whatever follows in the query is left out, which fits the zero
    // additional count in Bytes().
    m_question = question.query.mid(12, pos + 5 - 12);
}

DnsAnswer& DnsAnswer::Rcode(int rcode)
{
    // Keeps the upper half with the RA bit: rcode 3 gives 0x83.
    m_header[3] = char((uchar(m_header[3]) & 0xf0) | (rcode & 0x0f));
    return *this;
}

DnsAnswer& DnsAnswer::Truncated()
{
    m_header[2] = char(uchar(m_header[2]) | 0x02);
    return *this;
}

DnsAnswer& DnsAnswer::Record(int type, const QByteArray& data)
{
    // A compression pointer: 0xc000 marks it and 12 is the offset at which the question starts.
    Put16(m_records, 0xc00c); // the question's name
    Put16(m_records, type);
    Put16(m_records, 1);
    // The TTL takes four bytes, high half first: 0 and 60 make 60 seconds.
    Put16(m_records, 0);
    Put16(m_records, 60);
    Put16(m_records, int(data.size()));
    m_records.append(data);
    ++m_count;
    return *this;
}

DnsAnswer& DnsAnswer::A(const QString& ipv4)
{
    in_addr a{};
    ::inet_pton(AF_INET, ipv4.toLatin1().constData(), &a);
    return Record(1, QByteArray(reinterpret_cast<const char*>(&a), 4));
}

DnsAnswer& DnsAnswer::Txt(const QList<QByteArray>& strings)
{
    QByteArray data;
    for (const QByteArray& s : strings) {
        // One length byte per string, so a string can hold at most 255 bytes.
        data.append(char(s.size()));
        data.append(s);
    }
    return Record(16, data);
}

DnsAnswer& DnsAnswer::Cname(const QString& target) { return Record(5, EncodeName(target)); }

QByteArray DnsAnswer::Bytes() const
{
    QByteArray out = m_header;
    // Four counts complete the twelve-byte header: questions, answers, authority, additional.
    Put16(out, m_question.isEmpty() ? 0 : 1);
    Put16(out, m_count);
    Put16(out, 0);
    Put16(out, 0);
    return out + m_question + m_records;
}

RawDnsResponder::RawDnsResponder(Handler handler, std::chrono::milliseconds delay, int maxOutstanding)
    : m_handler(std::move(handler)), m_delay(delay), m_maxOutstanding(maxOutstanding)
{
    // One port for both: bind UDP to a free port, then TCP to the same one.
    for (int attempt = 0; attempt < 20 && !m_port; ++attempt) {
        m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Room for the bursts a checker at MaxQueries sends before the first answer is due.
        const int buffer = 4 << 20;
        ::setsockopt(m_udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(m_udp, reinterpret_cast<sockaddr*>(&a), &len);
        m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // getsockname() put the port the kernel chose into the address, so this asks TCP for the
        // same number. If that fails, both sockets are closed and the next round tries another
        // port.
        if (::bind(m_tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_tcp, 8) == 0) {
            m_port = ntohs(a.sin_port);
        } else {
            ::close(m_udp);
            ::close(m_tcp);
        }
    }
    if (::pipe2(m_stop, O_CLOEXEC) != 0 || !m_port)
        return;
    // Started last, because Run() uses the sockets, the pipe and the delay without a lock.
    m_thread = std::thread([this] { Run(); });
}

RawDnsResponder::~RawDnsResponder()
{
    if (m_thread.joinable()) {
        const char stop = 1;
        (void)!::write(m_stop[1], &stop, 1);
        // Joined before the descriptors are closed, as Run() polls them until it sees the stop
        // byte.
        m_thread.join();
    }
    for (int fd : {m_udp, m_tcp, m_stop[0], m_stop[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void RawDnsResponder::Run()
{
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        QByteArray answer;
        sockaddr_in to;
    };
    // Every answer waits the same time, so they fall due in the order they came.
    std::deque<Held> held;
    std::vector<int> connections;
    for (;;) {
        std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}, {m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
        for (int c : connections)
            fds.push_back({c, POLLIN, 0});
        int wait = -1;
        if (!held.empty()) {
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout. An
            // overdue answer is clamped to 0, since a negative timeout would wait without end.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(held.front().due - Clock::now());
            wait = int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        if (::poll(fds.data(), nfds_t(fds.size()), wait) < 0)
            continue;
        if (fds[0].revents) {
            for (int c : connections)
                ::close(c);
            return;
        }
        for (const auto now = Clock::now(); !held.empty() && held.front().due <= now; held.pop_front()) {
            const Held& h = held.front();
            ::sendto(m_udp, h.answer.constData(), size_t(h.answer.size()), 0, reinterpret_cast<const sockaddr*>(&h.to),
                     sizeof h.to);
        }
        // Everything the socket holds, so a burst is taken in at once.
        while (fds[1].revents) {
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                break;
            // The datagram has been read already, so skipping it loses it. Without a delay nothing
            // is held and the limit has no effect.
            if (m_maxOutstanding > 0 && int(held.size()) >= m_maxOutstanding) {
                ++m_dropped;
                continue;
            }
            if (const std::optional<DnsQuestion> q = ReadQuestion(QByteArray(buf, int(n)), false)) {
                if (const std::optional<QByteArray> answer = m_handler(*q)) {
                    if (m_delay.count() > 0)
                        held.push_back({Clock::now() + m_delay, *answer, from});
                    else
                        ::sendto(m_udp, answer->constData(), size_t(answer->size()), 0,
                                 reinterpret_cast<sockaddr*>(&from), len);
                }
            }
        }
        if (fds[2].revents) {
            const int connection = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                connections.push_back(connection);
        }
        // Walks the polled snapshot, so erasing from connections does not disturb the loop. A
        // connection accepted just now gets its turn in the next round.
        for (size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents && !ServeTcp(fds[i].fd)) {
                ::close(fds[i].fd);
                std::erase(connections, fds[i].fd);
            }
        }
    }
}

// DNS over TCP puts a two-byte length before each message. True keeps the connection open for
// another query; when the handler gives nullopt the caller closes it, so the client sees the end
// of the stream instead of an answer.
bool RawDnsResponder::ServeTcp(int connection)
{
    unsigned char size[2];
    if (!ReadFully(connection, reinterpret_cast<char*>(size), 2))
        return false;
    QByteArray query((size[0] << 8) | size[1], '\0');
    if (!ReadFully(connection, query.data(), int(query.size())))
        return false;
    const std::optional<DnsQuestion> q = ReadQuestion(query, true);
    if (!q)
        return false;
    const std::optional<QByteArray> answer = m_handler(*q);
    if (!answer)
        return false;
    QByteArray framed;
    Put16(framed, int(answer->size()));
    framed += *answer;
    return ::write(connection, framed.constData(), size_t(framed.size())) == framed.size();
}

} // namespace vtest
