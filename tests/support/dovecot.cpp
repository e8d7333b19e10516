#include "dovecot.h"

#include "process.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>

#include <arpa/inet.h>
#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

namespace {

// Hands `path` and everything below it to the unprivileged test user when running as root.
bool GiveOnlyTreeToUnprivilegedUser(const QString& path)
{
    return ::geteuid() != 0
           || RunProcess(QStringLiteral("chown"), {QStringLiteral("-R"), UnprivilegedUser() + QStringLiteral(":nogroup"), path})
                      .exitCode == 0;
}

// The account the server runs as and gives the mail users: the unprivileged one under root,
// else the one running the tests.
const passwd* RunAccount()
{
    return ::geteuid() == 0 ? ::getpwnam(UnprivilegedUser().toLocal8Bit().constData()) : ::getpwuid(::geteuid());
}

bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The inode of the socket that listens on 127.0.0.1:`port`; 0 when none does.
QByteArray ListenerInode(int port)
{
    const QByteArray local = QByteArrayLiteral("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : ReadFile(QStringLiteral("/proc/net/tcp")).split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (f.size() > 9 && f.at(1) == local && f.at(3) == "0A")
            return f.at(9);
    }
    return {};
}

// Whether a process of `session` holds the socket listening on `port`. A port found free may be
// taken by another test before the server binds it, and then that test's listener accepts: the
// server failed, however the port answers.
bool SessionListens(qint64 session, int port)
{
    const QByteArray inode = ListenerInode(port);
    if (inode.isEmpty())
        return false;
    const QByteArray socket = "socket:[" + inode + ']';
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // After the name: state, ppid, pgrp, session.
        const QList<QByteArray> f = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (f.size() < 4 || f.at(3).toLongLong() != session)
            continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            const QByteArray path = QFile::encodeName(fds + QLatin1Char('/') + fd);
            if (::readlink(path.constData(), target, sizeof target - 1) > 0 && socket == target)
                return true;
        }
    }
    return false;
}

// Whether the process lives: a zombie does not (nothing may reap it soon, the server having
// been started detached).
bool Running(qint64 pid)
{
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}

// A free loopback port that is none of `taken`.
int FreePortBesides(const QList<int>& taken)
{
    int port = FreeLoopbackPort(SOCK_STREAM);
    while (taken.contains(port))
        port = FreeLoopbackPort(SOCK_STREAM);
    return port;
}

QString HomeMaildir(const QString& folder, const QString& user)
{
    return QStringLiteral("%1/home/%2/Maildir").arg(folder, user);
}

} // namespace

bool GiveTreeToUnprivilegedUser(const QString& path)
{
    return GiveOnlyTreeToUnprivilegedUser(path) && (::geteuid() != 0 || GiveToUnprivilegedUser(path));
}

Dovecot::Dovecot(QString folder) : m_folder(std::move(folder)) {}

Dovecot::~Dovecot() { Stop(); }

TlsDovecot::TlsDovecot(const QString& folder) : Dovecot(folder)
{
    SpecialUseMailbox(QStringLiteral("Junk"), QStringLiteral("\\Junk"));
    SpecialUseMailbox(QStringLiteral("Sent"), QStringLiteral("\\Sent"));
}

Dovecot& Dovecot::Certificate(const QString& certificate, const QString& key)
{
    m_certificate = certificate;
    m_key = key;
    return *this;
}

Dovecot& Dovecot::Lmtp()
{
    m_lmtp = true;
    return *this;
}

Dovecot& Dovecot::User(const QString& name, const QString& password)
{
    m_users.append({name, password});
    return *this;
}

Dovecot& Dovecot::SharedMaildir(const QString& path)
{
    m_sharedMaildir = path;
    return *this;
}

Dovecot& Dovecot::SpecialUseMailbox(const QString& name, const QString& attribute)
{
    m_mailboxes << QStringLiteral("  mailbox %1 {\n    special_use = %2\n    auto = create\n  }\n").arg(name, attribute);
    return *this;
}

Dovecot& Dovecot::MaildirFolder(const QString& user, const QString& directory)
{
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(QStringLiteral("%1/%2/%3").arg(HomeMaildir(m_folder, user), directory, QLatin1String(sub)));
    return *this;
}

Dovecot& Dovecot::Config(const QString& lines)
{
    m_config << lines;
    return *this;
}

bool Dovecot::Deliver(const QString& user, const QByteArray& message, const QString& flags)
{
    const QString maildir = HomeMaildir(m_folder, user);
    MaildirFolder(user, QStringLiteral("."));
    const QString name = QStringLiteral("%1.test%2.vellory").arg(1700000000 + m_delivered).arg(m_delivered);
    ++m_delivered;
    const QString tmp = maildir + QStringLiteral("/tmp/") + name;
    const QString target = flags.isEmpty() ? maildir + QStringLiteral("/new/") + name
                                           : maildir + QStringLiteral("/cur/") + name + QStringLiteral(":2,") + flags;
    const passwd* pw = RunAccount();
    return pw && WriteFile(tmp, message) && ::chown(QFile::encodeName(tmp).constData(), pw->pw_uid, pw->pw_gid) == 0 &&
           QFile::rename(tmp, target);
}

QString Dovecot::Log() const { return QString::fromUtf8(ReadFile(m_folder + QStringLiteral("/dovecot.log"))); }

bool Dovecot::WaitForLog(const QString& text) const
{
    return WaitForLog(QRegularExpression(QRegularExpression::escape(text)));
}

bool Dovecot::WaitForLog(const QRegularExpression& pattern) const
{
    QElapsedTimer t;
    t.start();
    while (!Log().contains(pattern)) {
        if (t.elapsed() > 10000)
            return false;
        QThread::msleep(50);
    }
    return true;
}

bool Dovecot::Doveadm(const QStringList& args) const
{
    const QString program = QStringLiteral("/usr/bin/doveadm");
    const QStringList all = QStringList{QStringLiteral("-c"), m_folder + QStringLiteral("/dovecot.conf")} + args;
    const ProcessResult r = ::geteuid() == 0 ? RunAsUnprivileged(program, all) : RunProcess(program, all);
    if (r.exitCode != 0)
        qWarning("doveadm %s: %s", qPrintable(args.join(QLatin1Char(' '))), r.err.constData());
    return r.exitCode == 0;
}

QString Dovecot::Configuration(const QString& user, const QString& group) const
{
    const bool tls = !m_certificate.isEmpty();
    QString conf = QStringLiteral(R"(protocols = imap%5
listen = 127.0.0.1
base_dir = %1/run
state_dir = %1/state
log_path = %1/dovecot.log
default_internal_user = %2
default_internal_group = %3
default_login_user = %2
auth_mechanisms = plain xoauth2
auth_verbose = yes
auth_debug = yes
auth_failure_delay = 0
mail_location = maildir:%4
passdb {
  driver = passwd-file
  args = %1/passwd
}
userdb {
  driver = passwd-file
  args = %1/passwd
}
service anvil {
  chroot =
}
)")
                       .arg(m_folder, user, group,
                            m_sharedMaildir.isEmpty() ? QStringLiteral("~/Maildir") : m_sharedMaildir,
                            m_lmtp ? QStringLiteral(" lmtp") : QString());
    // The server's own copies of the certificate and key (see Start).
    conf += tls ? QStringLiteral("ssl = yes\nssl_cert = <%1/server.pem\nssl_key = <%1/server.key\n").arg(m_folder)
                : QStringLiteral("ssl = no\ndisable_plaintext_auth = no\n");
    conf += QStringLiteral("service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n    port = %1\n  }\n")
                .arg(tls ? m_startTlsPort : m_port);
    conf += tls ? QStringLiteral("  inet_listener imaps {\n    address = 127.0.0.1\n    port = %1\n    ssl = yes\n  }\n}\n").arg(m_port)
                : QStringLiteral("  inet_listener imaps {\n    port = 0\n  }\n}\n");
    if (m_lmtp)
        conf += QStringLiteral("lmtp_save_to_detail_mailbox = no\n"
                               "service lmtp {\n  chroot =\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = %1\n  }\n}\n")
                    .arg(m_lmtpPort);
    if (!m_mailboxes.isEmpty())
        conf += QStringLiteral("namespace inbox {\n  inbox = yes\n") + m_mailboxes.join(QString()) + QStringLiteral("}\n");
    return conf + m_config.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

bool Dovecot::Start()
{
    const passwd* pw = RunAccount();
    if (!pw)
        return false;
    const group* gr = ::getgrgid(pw->pw_gid);
    const QString user = QString::fromLocal8Bit(pw->pw_name);
    const QString groupName = gr ? QString::fromLocal8Bit(gr->gr_name) : user;
    for (const char* sub : {"run", "state", "home"})
        QDir().mkpath(m_folder + QLatin1Char('/') + QLatin1String(sub));
    // A server started again in the same folder: the last one is gone (Stop waited for it), but
    // its unreaped process may still answer to its PID, which Dovecot would take for a running
    // server.
    QFile::remove(m_folder + QStringLiteral("/run/master.pid"));
    QString passwd;
    for (const auto& [name, password] : m_users) {
        passwd += QStringLiteral("%1:{PLAIN}%2:%3:%4::%5/home/%1\n").arg(name, password).arg(pw->pw_uid).arg(pw->pw_gid).arg(m_folder);
        // The home and its INBOX exist before the server starts, so that it owns them (a
        // folder made later by the test would be the test's, and Dovecot would open it
        // read-only).
        if (m_sharedMaildir.isEmpty())
            MaildirFolder(name, QStringLiteral("."));
        else
            QDir().mkpath(QStringLiteral("%1/home/%2").arg(m_folder, name));
    }
    if (!WriteFile(m_folder + QStringLiteral("/passwd"), passwd.toUtf8()))
        return false;
    // Copies the server itself may read (a key is made readable by its maker only).
    if (!m_certificate.isEmpty()) {
        const QString certificate = m_folder + QStringLiteral("/server.pem");
        const QString key = m_folder + QStringLiteral("/server.key");
        QFile::remove(certificate);
        QFile::remove(key);
        if (!QFile::copy(m_certificate, certificate) || !QFile::copy(m_key, key))
            return false;
    }
    const QString confFile = m_folder + QStringLiteral("/dovecot.conf");
    const QString program = QStringLiteral("/usr/sbin/dovecot");
    const QStringList args{QStringLiteral("-F"), QStringLiteral("-c"), confFile};
    // In a session of its own, so that Stop ends the master and all its processes at once.
    const QStringList command = ::geteuid() == 0 ? QStringList{QStringLiteral("setpriv")} + AsUnprivilegedArgs(program, args)
                                                 : QStringList{program} + args;
    // Started again after Stop, the server listens where it did; ports found free may be taken
    // before the server binds them, and then it tries others.
    const bool restart = m_port != 0;
    for (int attempt = 0; attempt < 5 && !m_pid; ++attempt) {
        if (!restart) {
            m_port = FreePortBesides({});
            m_startTlsPort = m_certificate.isEmpty() ? 0 : FreePortBesides({m_port});
            m_lmtpPort = m_lmtp ? FreePortBesides({m_port, m_startTlsPort}) : 0;
        }
        if (!WriteFile(confFile, Configuration(user, groupName).toUtf8()))
            return false;
        // The server runs as the test user, and must own what it writes.
        if (!GiveOnlyTreeToUnprivilegedUser(m_folder) || (!m_sharedMaildir.isEmpty() && !GiveTreeToUnprivilegedUser(m_sharedMaildir)))
            return false;
        // A test that crashes or is killed cannot stop its server, and servers left behind eat
        // the machine's inotify instances; a shell in the server's session ends the session as
        // soon as this process is gone.
        const QString guard = QStringLiteral("\"$@\" & server=$!; "
                                             "while kill -0 %1 2>/dev/null && kill -0 $server 2>/dev/null; do sleep 1; done; "
                                             "kill -KILL 0")
                                  .arg(::getpid());
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("setsid"),
                                     QStringList{QStringLiteral("sh"), QStringLiteral("-c"), guard, QStringLiteral("sh")} + command,
                                     QString(), &pid))
            return false;
        const QList<int> ports = QList<int>{m_port, m_startTlsPort, m_lmtpPort};
        for (int i = 0; i < 800; ++i) {
            if (std::all_of(ports.cbegin(), ports.cend(), [pid](int port) { return port == 0 || SessionListens(pid, port); })) {
                m_pid = pid;
                return true;
            }
            if (!Running(pid))
                break; // exited: a port was taken meanwhile, try others
            QThread::msleep(25);
        }
        ::kill(-pid, SIGKILL);
        qWarning("dovecot did not start: %s", qPrintable(Log()));
    }
    if (!m_pid && !restart)
        m_port = m_startTlsPort = m_lmtpPort = 0;
    return m_pid != 0;
}

void Dovecot::Stop()
{
    if (!m_pid)
        return;
    ::kill(-m_pid, SIGKILL);
    const QList<int> ports = QList<int>{m_port, m_startTlsPort, m_lmtpPort};
    for (int i = 0; i < 300 && (Running(m_pid) || std::any_of(ports.cbegin(), ports.cend(), [](int port) {
                                    return port != 0 && Accepts(port);
                                }));
         ++i)
        QThread::msleep(10);
    m_pid = 0;
}

} // namespace vtest
