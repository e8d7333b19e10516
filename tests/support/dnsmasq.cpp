#include "dnsmasq.h"
#include "testenv.h"

#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace vtest {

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

namespace {
// Starts dnsmasq as a child of this thread, in a process group of its own (a signal to the
// test's group, from a terminal say, is the test's to handle) and killed by the kernel when
// the thread that started it ends, however the test ends: killed by a timeout, crashed or
// interrupted. Returns its pid, or 0.
pid_t Spawn(const QStringList& args)
{
    const QByteArray program = QByteArrayLiteral("/usr/sbin/dnsmasq");
    std::vector<QByteArray> bytes{program};
    for (const QString& a : args)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid < 0 ? 0 : pid;
}

bool Exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

void Kill(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
} // namespace

bool Dnsmasq::Start()
{
    for (int attempt = 0; attempt < 5 && !m_pid; ++attempt) {
        const int port = FreeLoopbackPort(SOCK_DGRAM);
        QStringList args{QStringLiteral("--keep-in-foreground"), QStringLiteral("--conf-file=/dev/null"),
                         QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"), QStringLiteral("--no-poll"),
                         QStringLiteral("--pid-file="), QStringLiteral("--bind-interfaces"),
                         QStringLiteral("--listen-address=127.0.0.1"), QStringLiteral("--port=%1").arg(port),
                         QStringLiteral("--cache-size=0"), QStringLiteral("--log-facility=/dev/null")};
        // As root it keeps root's user and group: a change of either would also clear the
        // signal that ends it with its test.
        if (::geteuid() == 0)
            args << QStringLiteral("--user=root") << QStringLiteral("--group=root");
        args += m_options;
        const pid_t pid = Spawn(args);
        if (!pid)
            return false;
        bool exited = false;
        for (int i = 0; i < 100 && !exited; ++i) {
            if (ServerAnswers(port)) {
                m_pid = pid;
                m_port = port;
                return true;
            }
            exited = Exited(pid); // the port was taken meanwhile: try another
            if (!exited)
                QThread::msleep(20);
        }
        if (!exited)
            Kill(pid);
    }
    return m_pid != 0;
}

void Dnsmasq::Stop()
{
    if (!m_pid)
        return;
    ::kill(pid_t(m_pid), SIGTERM);
    bool exited = false;
    for (int i = 0; i < 100 && !(exited = Exited(pid_t(m_pid))); ++i)
        QThread::msleep(10);
    if (!exited)
        Kill(pid_t(m_pid));
    m_pid = 0;
}

} // namespace vtest
