#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace vtest {

// A real Dovecot (dovecot-imapd) serving IMAP over TLS for one test: started on 127.0.0.1 and a
// free port as the unprivileged test user (setpriv), with its runtime, state, log and mail all inside `folder`,
// users from a passwd-file, Maildir mail, and the special-use folders Junk (\Junk) and Sent
// (\Sent) created for every user. Authentication is logged in full (auth_debug, never the
// passwords), so a test can tell whether a login was attempted. Stopped by the destructor.
class TlsDovecot {
public:
    explicit TlsDovecot(const QString& folder);
    ~TlsDovecot();
    TlsDovecot(const TlsDovecot&) = delete;
    TlsDovecot& operator=(const TlsDovecot&) = delete;

    // The certificate and key the server presents (PEM files).
    TlsDovecot& Certificate(const QString& certificate, const QString& key);
    TlsDovecot& User(const QString& name, const QString& password);
    // A folder of `user`'s mail, as the Maildir++ directory name gives it (".Name", the name in
    // modified UTF-7 as Dovecot stores it; "." is the INBOX). Before Start.
    TlsDovecot& MaildirFolder(const QString& user, const QString& directory);
    // Puts a message into `user`'s INBOX as a delivery does: into new/, or with Maildir flags
    // ("S" for \Seen, "F" for \Flagged...) into cur/, owned by the server's user. Before or
    // after Start.
    bool Deliver(const QString& user, const QByteArray& message, const QString& flags = QString());
    // Further lines of dovecot.conf.
    TlsDovecot& Config(const QString& lines);

    // Starts the server, listening with implicit TLS on Port() and for STARTTLS on
    // StartTlsPort(), and waits until it accepts connections; false when it could not start.
    // After Stop, it starts again on the same ports with the same mail.
    bool Start();
    void Stop();

    int Port() const { return m_port; }
    int StartTlsPort() const { return m_startTlsPort; }
    // Runs doveadm against the running server as its user ("mailbox update --uid-validity N
    // -u alice INBOX"...); false when it failed.
    bool Doveadm(const QStringList& args) const;
    QString Log() const;
    // Waits (a few seconds at most) until the log holds `text`, or a match of `pattern`.
    bool WaitForLog(const QString& text) const;
    bool WaitForLog(const QRegularExpression& pattern) const;

private:
    QString m_folder;
    QString m_certificate, m_key;
    QStringList m_users;
    QStringList m_config;
    int m_delivered = 0;
    int m_port = 0;
    int m_startTlsPort = 0;
    qint64 m_pid = 0;
};

} // namespace vtest
