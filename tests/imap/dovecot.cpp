#include "dovecot.h"

#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

namespace {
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
// Whether the process lives: a zombie does not (nothing may reap it soon, the server having
// been started detached).
bool Running(qint64 pid)
{
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}
} // namespace

TlsDovecot::TlsDovecot(const QString& folder)
    : m_folder(folder)
{
}

TlsDovecot::~TlsDovecot() { Stop(); }

TlsDovecot& TlsDovecot::Certificate(const QString& certificate, const QString& key)
{
    m_certificate = certificate;
    m_key = key;
    return *this;
}

TlsDovecot& TlsDovecot::User(const QString& name, const QString& password)
{
    const passwd* pw = ::getpwnam(UnprivilegedUser().toLocal8Bit().constData());
    m_users << QStringLiteral("%1:{PLAIN}%2:%3:%4::%5/home/%1").arg(name, password).arg(pw->pw_uid).arg(pw->pw_gid).arg(m_folder);
    // The INBOX exists before the server starts, so that it owns it (a folder made later by the
    // test would be the test's, and Dovecot would open it read-only).
    return MaildirFolder(name, QStringLiteral("."));
}

TlsDovecot& TlsDovecot::MaildirFolder(const QString& user, const QString& directory)
{
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(QStringLiteral("%1/home/%2/Maildir/%3/%4").arg(m_folder, user, directory, QLatin1String(sub)));
    return *this;
}

bool TlsDovecot::Deliver(const QString& user, const QByteArray& message, const QString& flags)
{
    const QString maildir = QStringLiteral("%1/home/%2/Maildir").arg(m_folder, user);
    MaildirFolder(user, QStringLiteral("."));
    const QString name = QStringLiteral("%1.test%2.vellory").arg(1700000000 + m_delivered).arg(m_delivered);
    ++m_delivered;
    const QString tmp = maildir + QStringLiteral("/tmp/") + name;
    const QString target = flags.isEmpty() ? maildir + QStringLiteral("/new/") + name
                                           : maildir + QStringLiteral("/cur/") + name + QStringLiteral(":2,") + flags;
    const passwd* pw = ::getpwnam(UnprivilegedUser().toLocal8Bit().constData());
    return WriteFile(tmp, message) && ::chown(QFile::encodeName(tmp).constData(), pw->pw_uid, pw->pw_gid) == 0 &&
           QFile::rename(tmp, target);
}

TlsDovecot& TlsDovecot::Config(const QString& lines)
{
    m_config << lines;
    return *this;
}

QString TlsDovecot::Log() const { return QString::fromUtf8(ReadFile(m_folder + QStringLiteral("/dovecot.log"))); }

bool TlsDovecot::WaitForLog(const QString& text) const
{
    return WaitForLog(QRegularExpression(QRegularExpression::escape(text)));
}

bool TlsDovecot::WaitForLog(const QRegularExpression& pattern) const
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

bool TlsDovecot::Doveadm(const QStringList& args) const
{
    const ProcessResult r = RunAsUnprivileged(QStringLiteral("/usr/bin/doveadm"),
                                              QStringList{QStringLiteral("-c"), m_folder + QStringLiteral("/dovecot.conf")} + args);
    if (r.exitCode != 0)
        qWarning("doveadm %s: %s", qPrintable(args.join(QLatin1Char(' '))), r.err.constData());
    return r.exitCode == 0;
}

bool TlsDovecot::Start()
{
    const QString user = UnprivilegedUser();
    for (const char* sub : {"run", "state", "home"})
        QDir().mkpath(m_folder + QLatin1Char('/') + QLatin1String(sub));
    // A server started again in the same folder: the last one is gone (Stop waited for it), but
    // its unreaped process may still answer to its PID, which Dovecot would take for a running
    // server.
    QFile::remove(m_folder + QStringLiteral("/run/master.pid"));
    if (!WriteFile(m_folder + QStringLiteral("/passwd"), (m_users.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()))
        return false;
    // Copies the server itself may read (a key is made readable by its maker only).
    const QString certificate = m_folder + QStringLiteral("/server.pem");
    const QString key = m_folder + QStringLiteral("/server.key");
    QFile::remove(certificate);
    QFile::remove(key);
    if (!QFile::copy(m_certificate, certificate) || !QFile::copy(m_key, key))
        return false;
    for (int attempt = 0; attempt < 5 && !m_pid; ++attempt) {
        // Started again after Stop, the server listens where it did, as a restarted one would.
        const int port = m_port ? m_port : FreeLoopbackPort(SOCK_STREAM);
        int startTls = m_startTlsPort ? m_startTlsPort : FreeLoopbackPort(SOCK_STREAM);
        while (startTls == port)
            startTls = FreeLoopbackPort(SOCK_STREAM);
        const QString conf = QStringLiteral(R"(protocols = imap
listen = 127.0.0.1
base_dir = %1/run
state_dir = %1/state
log_path = %1/dovecot.log
default_internal_user = %2
default_internal_group = nogroup
default_login_user = %2
ssl = yes
ssl_cert = <%3
ssl_key = <%4
auth_mechanisms = plain xoauth2
auth_verbose = yes
auth_debug = yes
auth_failure_delay = 0
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = %1/passwd
}
userdb {
  driver = passwd-file
  args = %1/passwd
}
namespace inbox {
  inbox = yes
  mailbox Junk {
    special_use = \Junk
    auto = create
  }
  mailbox Sent {
    special_use = \Sent
    auto = create
  }
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = %6
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %5
    ssl = yes
  }
}
service anvil {
  chroot =
}
)")
                                 .arg(m_folder, user, certificate, key)
                                 .arg(port)
                                 .arg(startTls) +
                             m_config.join(QLatin1Char('\n')) + QLatin1Char('\n');
        if (!WriteFile(m_folder + QStringLiteral("/dovecot.conf"), conf.toUtf8()))
            return false;
        // The server runs as the test user, and must own what it writes.
        if (RunProcess(QStringLiteral("chown"), {QStringLiteral("-R"), user + QStringLiteral(":nogroup"), m_folder}).exitCode != 0)
            return false;
        qint64 pid = 0;
        // In a session of its own, so that Stop ends the master and all its processes at once.
        if (!QProcess::startDetached(QStringLiteral("setsid"),
                                     {QStringLiteral("setpriv"), QStringLiteral("--reuid=") + user, QStringLiteral("--regid=nogroup"),
                                      QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                      QStringLiteral("/usr/sbin/dovecot"), QStringLiteral("-F"), QStringLiteral("-c"),
                                      m_folder + QStringLiteral("/dovecot.conf")},
                                     QString(), &pid))
            return false;
        for (int i = 0; i < 200; ++i) {
            if (Accepts(port) && Accepts(startTls)) {
                m_pid = pid;
                m_port = port;
                m_startTlsPort = startTls;
                return true;
            }
            if (!Running(pid))
                break; // exited: a port was taken meanwhile, try others
            QThread::msleep(25);
        }
        ::kill(-pid, SIGKILL);
        qWarning("dovecot did not start: %s", qPrintable(Log()));
    }
    return m_pid != 0;
}

void TlsDovecot::Stop()
{
    if (!m_pid)
        return;
    // Nothing of the server's state needs to outlive the test, so it is not shut down in order
    // (which takes Dovecot seconds): every process of its session ends at once.
    ::kill(-m_pid, SIGKILL);
    for (int i = 0; i < 300 && (Running(m_pid) || Accepts(m_port)); ++i)
        QThread::msleep(10);
    m_pid = 0;
}

} // namespace vtest
