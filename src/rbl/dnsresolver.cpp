#include "dnsresolver.h"

#include "dnsservers.h"
#include "rbllogging.h"

#include <QFileInfo>

#include <ares.h>
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr int kClassIn = 1;

// What the channel depends on: the setting, and for the system's resolvers the file they
// come from.
QString ConfigurationKey(const QString& serverSetting)
{
    if (!serverSetting.trimmed().isEmpty())
        return QStringLiteral("servers:") + serverSetting;
    const QFileInfo resolvConf(QStringLiteral("/etc/resolv.conf"));
    return QStringLiteral("system:%1:%2")
        .arg(resolvConf.lastModified().toMSecsSinceEpoch())
        .arg(resolvConf.size());
}

} // namespace

struct DnsResolver::Asked {
    DnsResolver* resolver;
    QByteArray name;
    int type;
    int attempt;
    bool allTries;
    int timeouts = 0;
    Callback callback;
};

DnsResolver::DnsResolver() = default;

DnsResolver::~DnsResolver() { Reset(); }

void DnsResolver::Reset()
{
    for (Channel& c : m_channels) {
        if (c.channel)
            ares_destroy(c.channel);
        c.channel = nullptr;
        c.sockets.clear();
    }
    m_answerRoom = std::numeric_limits<int>::max();
}

int DnsResolver::OnSocketCreated(int fd, int type, void* data)
{
    if (type != SOCK_DGRAM)
        return ARES_SUCCESS;
    auto* self = static_cast<DnsResolver*>(data);
    int granted = 0;
    socklen_t size = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0)
        return ARES_SUCCESS;
    // Linux reports twice what it grants, the half kept for its own bookkeeping, and counts that
    // bookkeeping per datagram too: the value read back is the budget kBytesPerAnswer divides.
    static std::atomic<bool> told{false};
    if (granted < kReceiveBuffer && !told.exchange(true))
        qCWarning(lcRbl, "the DNS socket's receive buffer is %d bytes of the %d asked "
                         "(net.core.rmem_max): at most %d answers are awaited at once",
                  granted, kReceiveBuffer, std::max(1, granted / kBytesPerAnswer));
    self->m_answerRoom = std::min(self->m_answerRoom, std::max(1, granted / kBytesPerAnswer));
    return ARES_SUCCESS;
}

void DnsResolver::OnSocketState(void* data, int fd, int readable, int writable)
{
    auto* channel = static_cast<Channel*>(data);
    if (!readable && !writable) {
        channel->sockets.erase(fd);
        return;
    }
    channel->sockets[fd] = short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
}

void DnsResolver::OnQueryDone(void* arg, int status, int timeouts, unsigned char* abuf, int alen)
{
    std::unique_ptr<Asked> query(static_cast<Asked*>(arg));
    query->timeouts += timeouts;
    DnsResolver* self = query->resolver;
    if (status == ARES_ETIMEOUT && query->allTries && query->attempt + 1 < kTries) {
        ++query->attempt;
        self->Send(std::move(query));
        return;
    }
    --self->m_pending;
    DnsResolver::Reply reply{status, {}, query->timeouts};
    if (abuf && alen > 0)
        reply.answer = QByteArray(reinterpret_cast<const char*>(abuf), alen);
    query->callback(reply);
}

bool DnsResolver::Configure(const QString& serverSetting)
{
    const QString key = ConfigurationKey(serverSetting);
    if (m_channels[0].channel && key == m_configuration)
        return false;
    Reset();
    m_configuration = key;

    // An entry that names no address is not asked; with none left no query can be sent (rather
    // than falling back to resolvers the user chose not to use).
    // (ParseDnsServers takes only what inet_pton reads; one it would not is left out too.)
    std::vector<ares_addr_port_node> nodes;
    for (const DnsServerAddress& server : ParseDnsServers(serverSetting)) {
        ares_addr_port_node n{};
        n.family = server.family;
        n.udp_port = server.port;
        n.tcp_port = server.port;
        if (::inet_pton(n.family, server.address.toLatin1().constData(), &n.addr) == 1)
            nodes.push_back(n);
    }
    for (size_t i = 0; i + 1 < nodes.size(); ++i)
        nodes[i].next = &nodes[i + 1];
    for (int t = 0; t < kTries; ++t) {
        Channel& c = m_channels[t];
        ares_options options{};
        options.timeout = int(kTryTimeout.count()) << t;
        options.tries = 1;
        options.sock_state_cb = &DnsResolver::OnSocketState;
        options.sock_state_cb_data = &c;
        options.socket_receive_buffer_size = kReceiveBuffer;
        ares_channel channel = nullptr;
        if (ares_init_options(&channel, &options,
                              ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_SOCK_RCVBUF)
            != ARES_SUCCESS) {
            if (channel)
                ares_destroy(channel);
            Reset();
            return true;
        }
        c.channel = channel;
        ares_set_socket_callback(channel, &DnsResolver::OnSocketCreated, this);
        // A channel left with the system's resolvers where the setting names others would ask
        // servers the user did not choose: none at all then.
        if (!serverSetting.trimmed().isEmpty()
            && ares_set_servers_ports(channel, nodes.empty() ? nullptr : nodes.data()) != ARES_SUCCESS) {
            Reset();
            return true;
        }
    }
    return true;
}

void DnsResolver::Query(const QString& name, int type, Callback callback, int attempt)
{
    const QByteArray encoded = name.toLocal8Bit();
    if (!m_channels[0].channel || encoded.contains('\0')) {
        callback(Reply{m_channels[0].channel ? ARES_EBADNAME : ARES_ENOTINITIALIZED, {}});
        return;
    }
    ++m_pending;
    const bool allTries = attempt == kAllTries;
    Send(std::make_unique<Asked>(
        Asked{this, encoded, type, allTries ? 0 : std::clamp(attempt, 0, kTries - 1), allTries, 0, std::move(callback)}));
}

void DnsResolver::Send(std::unique_ptr<Asked> query)
{
    ares_channeldata* channel = m_channels[query->attempt].channel;
    Asked* raw = query.release();
    ares_query(channel, raw->name.constData(), kClassIn, raw->type, &DnsResolver::OnQueryDone, raw);
}

void DnsResolver::Step(std::chrono::steady_clock::time_point until)
{
    using namespace std::chrono;
    if (!m_channels[0].channel || m_pending == 0)
        return;
    const auto left = duration_cast<microseconds>(std::max(until - steady_clock::now(), steady_clock::duration::zero()));
    timeval limit{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
    std::vector<pollfd> fds;
    std::vector<ares_channeldata*> owners; // the channel of each fd
    for (Channel& c : m_channels) {
        timeval wait{};
        const timeval* next = ares_timeout(c.channel, &limit, &wait);
        limit = *next;
        for (const auto& [fd, events] : c.sockets) {
            fds.push_back(pollfd{fd, events, 0});
            owners.push_back(c.channel);
        }
    }
    const int waitMs = int(limit.tv_sec * 1000 + (limit.tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), nfds_t(fds.size()), waitMs);
    if (ready < 0)
        return; // EINTR or worse: the caller's next turn tries again
    // Each channel takes in what came on its sockets, and its time-outs; a callback that made a
    // new channel (none does from here) would end the turn.
    const ares_channeldata* first = m_channels[0].channel;
    for (size_t i = 0; i < fds.size(); ++i) {
        const pollfd& p = fds[i];
        if (!p.revents)
            continue;
        if (m_channels[0].channel != first)
            return;
        const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
        ares_process_fd(owners[i], readable ? p.fd : ARES_SOCKET_BAD, (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    for (Channel& c : m_channels) {
        if (m_channels[0].channel != first)
            return;
        ares_process_fd(c.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs
    }
}

std::vector<std::pair<int, short>> DnsResolver::Sockets() const
{
    std::vector<std::pair<int, short>> sockets;
    for (const Channel& c : m_channels)
        sockets.insert(sockets.end(), c.sockets.begin(), c.sockets.end());
    return sockets;
}

std::chrono::steady_clock::time_point DnsResolver::NextTimeout() const
{
    using namespace std::chrono;
    if (!m_channels[0].channel || m_pending == 0)
        return steady_clock::time_point::max();
    // An hour stands for "none": c-ares gives the bound back when it has no time-out of its own.
    timeval limit{3600, 0};
    for (const Channel& c : m_channels) {
        timeval wait{};
        limit = *ares_timeout(c.channel, &limit, &wait);
    }
    return steady_clock::now() + seconds(limit.tv_sec) + microseconds(limit.tv_usec);
}
