#include "dovecot.h"

#include "process.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

bool GiveTreeToUnprivilegedUser(const QString& path)
{
    if (::geteuid() != 0)
        return true;
    const ProcessResult r = RunProcess(QStringLiteral("chown"),
                                       {QStringLiteral("-R"), UnprivilegedUser() + QStringLiteral(":nogroup"), path});
    return r.exitCode == 0 && GiveToUnprivilegedUser(path);
}

namespace {

// The account Dovecot runs as and gives the mail user: the unprivileged one under root,
// else the one running the tests.
const passwd* RunAccount()
{
    return ::geteuid() == 0 ? ::getpwnam(UnprivilegedUser().toLocal8Bit().constData()) : ::getpwuid(::geteuid());
}

bool Accepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    return s.waitForConnected(200) && s.waitForReadyRead(2000) && !s.readAll().isEmpty();
}

} // namespace

Dovecot::Dovecot(QString folder, QString maildir) : m_folder(std::move(folder)), m_maildir(std::move(maildir)) {}

Dovecot::~Dovecot() { Stop(); }

bool Dovecot::Start()
{
    const passwd* pw = RunAccount();
    if (!pw)
        return false;
    const group* gr = ::getgrgid(pw->pw_gid);
    const QString user = QString::fromLocal8Bit(pw->pw_name);
    const QString groupName = gr ? QString::fromLocal8Bit(gr->gr_name) : user;
    QDir().mkpath(m_folder + QStringLiteral("/run"));
    QDir().mkpath(m_folder + QStringLiteral("/state"));
    QDir().mkpath(m_folder + QStringLiteral("/home"));
    m_imapPort = FreeLoopbackPort(SOCK_STREAM);
    m_lmtpPort = FreeLoopbackPort(SOCK_STREAM);
    const QString passwdFile = m_folder + QStringLiteral("/passwd");
    WriteFile(passwdFile, QStringLiteral("%1:{PLAIN}%2:%3:%4::%5/home::\n")
                              .arg(QLatin1String(kUser), QLatin1String(kPassword))
                              .arg(pw->pw_uid)
                              .arg(pw->pw_gid)
                              .arg(m_folder)
                              .toUtf8());
    const QString conf = QStringLiteral(
        "base_dir = %1/run\n"
        "state_dir = %1/state\n"
        "log_path = %1/dovecot.log\n"
        "protocols = imap lmtp\n"
        "listen = 127.0.0.1\n"
        "ssl = no\n"
        "disable_plaintext_auth = no\n"
        "auth_mechanisms = plain login\n"
        "default_internal_user = %2\n"
        "default_internal_group = %3\n"
        "default_login_user = %2\n"
        "mail_location = maildir:%4\n"
        "lmtp_save_to_detail_mailbox = no\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u %5\n}\n"
        "userdb {\n  driver = passwd-file\n  args = username_format=%u %5\n}\n"
        "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n    port = %6\n  }\n"
        "  inet_listener imaps {\n    port = 0\n  }\n}\n"
        "service lmtp {\n  chroot =\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = %7\n  }\n}\n"
        "service anvil {\n  chroot =\n}\n")
        .arg(m_folder, user, groupName, m_maildir, passwdFile)
        .arg(m_imapPort)
        .arg(m_lmtpPort);
    const QString confFile = m_folder + QStringLiteral("/dovecot.conf");
    WriteFile(confFile, conf.toUtf8());
    if (!GiveTreeToUnprivilegedUser(m_folder) || !GiveTreeToUnprivilegedUser(m_maildir))
        return false;
    const QString program = QStringLiteral("dovecot");
    const QStringList args{QStringLiteral("-F"), QStringLiteral("-c"), confFile};
    if (::geteuid() == 0)
        m_process.start(QStringLiteral("setpriv"), AsUnprivilegedArgs(program, args));
    else
        m_process.start(program, args);
    if (!m_process.waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000 && m_process.state() == QProcess::Running) {
        if (Accepts(m_imapPort) && Accepts(m_lmtpPort))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void Dovecot::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QByteArray Dovecot::Log() const { return ReadFile(m_folder + QStringLiteral("/dovecot.log")); }

} // namespace vtest
