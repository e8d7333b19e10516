#include "dnsresolver.h"

#include "dnsservers.h"

#include <QFileInfo>

#include <ares.h>
#include <arpa/inet.h>
#include <algorithm>
#include <memory>
#include <poll.h>
#include <vector>

namespace {

constexpr int kClassIn = 1;

struct PendingQuery {
    DnsResolver::Callback callback;
    int* pending;
};

void OnQueryDone(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen)
{
    const std::unique_ptr<PendingQuery> query(static_cast<PendingQuery*>(arg));
    --*query->pending;
    DnsResolver::Reply reply{status, {}};
    if (abuf && alen > 0)
        reply.answer = QByteArray(reinterpret_cast<const char*>(abuf), alen);
    query->callback(reply);
}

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

DnsResolver::DnsResolver() = default;

DnsResolver::~DnsResolver() { Reset(); }

void DnsResolver::Reset()
{
    if (m_channel)
        ares_destroy(m_channel);
    m_channel = nullptr;
    m_sockets.clear();
}

void DnsResolver::OnSocketState(void* data, int fd, int readable, int writable)
{
    auto* self = static_cast<DnsResolver*>(data);
    if (!readable && !writable) {
        self->m_sockets.erase(fd);
        return;
    }
    self->m_sockets[fd] = short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
}

bool DnsResolver::Configure(const QString& serverSetting)
{
    const QString key = ConfigurationKey(serverSetting);
    if (m_channel && key == m_configuration)
        return false;
    Reset();
    m_configuration = key;

    ares_options options{};
    options.timeout = int(kTryTimeout.count());
    options.tries = kTries;
    options.sock_state_cb = &DnsResolver::OnSocketState;
    options.sock_state_cb_data = this;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB)
        != ARES_SUCCESS) {
        if (channel)
            ares_destroy(channel);
        return true;
    }
    m_channel = channel;
    if (serverSetting.trimmed().isEmpty())
        return true;

    // An entry that names no address is not asked; with none left no query can be sent (rather
    // than falling back to resolvers the user chose not to use).
    const std::vector<DnsServerAddress> servers = ParseDnsServers(serverSetting);
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        ares_addr_port_node& n = nodes[i];
        n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        n.family = servers[i].family;
        n.udp_port = servers[i].port;
        n.tcp_port = servers[i].port;
        ::inet_pton(n.family, servers[i].address.toLatin1().constData(), &n.addr);
    }
    ares_set_servers_ports(m_channel, nodes.empty() ? nullptr : nodes.data());
    return true;
}

void DnsResolver::Query(const QString& name, int type, Callback callback)
{
    const QByteArray encoded = name.toLocal8Bit();
    if (!m_channel || encoded.contains('\0')) {
        callback(Reply{m_channel ? ARES_EBADNAME : ARES_ENOTINITIALIZED, {}});
        return;
    }
    ++m_pending;
    ares_query(m_channel, encoded.constData(), kClassIn, type, &OnQueryDone,
               new PendingQuery{std::move(callback), &m_pending});
}

void DnsResolver::Step(std::chrono::steady_clock::time_point until)
{
    using namespace std::chrono;
    if (!m_channel || m_pending == 0)
        return;
    const auto left = duration_cast<microseconds>(std::max(until - steady_clock::now(), steady_clock::duration::zero()));
    timeval limit{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
    timeval wait{};
    const timeval* next = ares_timeout(m_channel, &limit, &wait);
    const int waitMs = int(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);

    std::vector<pollfd> fds;
    fds.reserve(m_sockets.size());
    for (const auto& [fd, events] : m_sockets)
        fds.push_back(pollfd{fd, events, 0});
    const int ready = ::poll(fds.data(), nfds_t(fds.size()), waitMs);
    if (ready < 0)
        return; // EINTR or worse: the caller's next turn tries again
    bool handled = false;
    for (const pollfd& p : fds) {
        if (!p.revents || !m_channel)
            continue;
        const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
        ares_process_fd(m_channel, readable ? p.fd : ARES_SOCKET_BAD, (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
        handled = true;
    }
    if (!handled && m_channel)
        ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs
}
