#include "dnsmasq.h"

#include <QProcess>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vtest {

namespace {
int FreePort(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}
} // namespace

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

namespace {
// A query for "ready.invalid" A; any answer at all means the server is up.
bool ServerAnswers(int port)
{
    static const unsigned char query[] = {
        0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        5, 'r', 'e', 'a', 'd', 'y', 7, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0,
        0x00, 0x01, 0x00, 0x01};
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    bool ok = ::poll(&p, 1, 100) == 1;
    ::close(fd);
    return ok;
}
} // namespace

Dnsmasq::Dnsmasq() = default;
Dnsmasq::~Dnsmasq() { Stop(); }

Dnsmasq& Dnsmasq::Zone(const QString& zone) { return Option(QStringLiteral("--local=/%1/").arg(zone)); }
Dnsmasq& Dnsmasq::A(const QString& name, const QString& ip) { return Option(QStringLiteral("--host-record=%1,%2").arg(name, ip)); }
Dnsmasq& Dnsmasq::Wildcard(const QString& d, const QString& ip) { return Option(QStringLiteral("--address=/%1/%2").arg(d, ip)); }
Dnsmasq& Dnsmasq::Cname(const QString& alias, const QString& target) { return Option(QStringLiteral("--cname=%1,%2").arg(alias, target)); }
Dnsmasq& Dnsmasq::Forward(const QString& zone, int port) { return Option(QStringLiteral("--server=/%1/127.0.0.1#%2").arg(zone).arg(port)); }
Dnsmasq& Dnsmasq::Txt(const QString& name, const QStringList& strings)
{
    QString opt = QStringLiteral("--txt-record=") + name;
    // The arguments reach dnsmasq without a shell, so quotes would become part of the text;
    // a string therefore cannot hold a comma.
    for (const QString& s : strings)
        opt += QLatin1Char(',') + s;
    return Option(opt);
}
Dnsmasq& Dnsmasq::Option(const QString& option)
{
    m_options << option;
    return *this;
}

bool Dnsmasq::Start()
{
    for (int attempt = 0; attempt < 5 && !m_pid; ++attempt) {
        const int port = FreeUdpPort();
        QStringList args{QStringLiteral("--keep-in-foreground"), QStringLiteral("--conf-file=/dev/null"),
                         QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"), QStringLiteral("--no-poll"),
                         QStringLiteral("--pid-file="), QStringLiteral("--bind-interfaces"),
                         QStringLiteral("--listen-address=127.0.0.1"), QStringLiteral("--port=%1").arg(port),
                         QStringLiteral("--cache-size=0"), QStringLiteral("--log-facility=/dev/null")};
        if (::geteuid() == 0)
            args << QStringLiteral("--user=root");
        args += m_options;
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("/usr/sbin/dnsmasq"), args, QString(), &pid))
            return false;
        for (int i = 0; i < 50; ++i) {
            if (ServerAnswers(port)) {
                m_pid = pid;
                m_port = port;
                return true;
            }
            if (::kill(pid, 0) != 0)
                break; // exited: the port was taken meanwhile, try another
            QThread::msleep(20);
        }
        ::kill(pid, SIGKILL);
    }
    return m_pid != 0;
}

void Dnsmasq::Stop()
{
    if (!m_pid)
        return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(m_pid, 0) == 0; ++i)
        QThread::msleep(10);
    ::kill(m_pid, SIGKILL);
    m_pid = 0;
}

} // namespace vtest
