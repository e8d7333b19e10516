#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <utility>

namespace vtest {

// A real Dovecot for one test, on 127.0.0.1: IMAP, and LMTP when asked for, each on a free port.
// It runs as the unprivileged test user (setpriv) when the tests run as root, else as the user
// running them, with its configuration, runtime, state, log and (by default) mail all inside
// `folder`, which Start hands to that user. Users come from a passwd-file; each one's mail is the
// Maildir at <folder>/home/<name>/Maildir unless SharedMaildir names another tree. Without a
// certificate it speaks plain text only (and takes plain-text logins); with one it serves
// implicit TLS on Port() and STARTTLS on StartTlsPort(). Authentication is logged in full
// (auth_debug, never the passwords), so a test can tell whether a login was attempted.
// Stopped by the destructor.
class Dovecot {
public:
    explicit Dovecot(QString folder);
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // The options, before Start.
    // The certificate and key the server presents (PEM files): TLS instead of plain text.
    Dovecot& Certificate(const QString& certificate, const QString& key);
    // LMTP deliveries on LmtpPort(), each into the user's INBOX (never a "+detail" folder).
    Dovecot& Lmtp();
    Dovecot& User(const QString& name, const QString& password);
    // Every user's mail is the Maildir++ tree at `path` instead of their home's Maildir; Start
    // hands it to the server's user.
    Dovecot& SharedMaildir(const QString& path);
    // A mailbox the namespace always has (created on first use), marked with the special-use
    // attribute `attribute` ("\\Junk", "\\Sent"...).
    Dovecot& SpecialUseMailbox(const QString& name, const QString& attribute);
    // A folder of `user`'s home Maildir, as the Maildir++ directory name gives it (".Name", the
    // name in modified UTF-7 as Dovecot stores it; "." is the INBOX).
    Dovecot& MaildirFolder(const QString& user, const QString& directory);
    // Further lines of dovecot.conf.
    Dovecot& Config(const QString& lines);

    // Puts a message into `user`'s home INBOX as a delivery does: into new/, or with Maildir
    // flags ("S" for \Seen, "F" for \Flagged...) into cur/, owned by the server's user. Before
    // or after Start.
    bool Deliver(const QString& user, const QByteArray& message, const QString& flags = QString());

    // Writes the configuration, starts the server and waits until it accepts connections on
    // all its ports; false when it could not start. After Stop, it starts again on the same
    // ports with the same mail, as a restarted server would.
    bool Start();
    // Ends the server and all its processes at once (nothing of its state needs to outlive the
    // test, and an orderly shutdown takes Dovecot seconds).
    void Stop();

    // Where IMAP is served: with implicit TLS given a certificate, else in plain text.
    int Port() const { return m_port; }
    // Given a certificate, the IMAP port that starts in plain text and offers STARTTLS; else 0.
    int StartTlsPort() const { return m_startTlsPort; }
    // With Lmtp(), the LMTP port; else 0.
    int LmtpPort() const { return m_lmtpPort; }

    // Runs doveadm against the running server as its user ("mailbox update --uid-validity N
    // -u alice INBOX"...); false when it failed.
    bool Doveadm(const QStringList& args) const;
    // What the server logged so far.
    QString Log() const;
    // Waits (a few seconds at most) until the log holds `text`, or a match of `pattern`.
    bool WaitForLog(const QString& text) const;
    bool WaitForLog(const QRegularExpression& pattern) const;

private:
    QString Configuration(const QString& user, const QString& group) const;

    QString m_folder;
    QString m_certificate, m_key;
    bool m_lmtp = false;
    QList<std::pair<QString, QString>> m_users; // name, password
    QString m_sharedMaildir;
    QStringList m_mailboxes; // the special-use ones' blocks of the namespace
    QStringList m_config;
    int m_delivered = 0;
    int m_port = 0;
    int m_startTlsPort = 0;
    int m_lmtpPort = 0;
    qint64 m_pid = 0;
};

// The server the IMAP tests talk to: a Dovecot whose users all have the special-use folders
// Junk (\Junk) and Sent (\Sent); given a certificate (Certificate) it serves TLS.
class TlsDovecot : public Dovecot {
public:
    explicit TlsDovecot(const QString& folder);
};

// Hands `path` and everything below it to the unprivileged test user (when running as root),
// and the folders above it inside the test root.
bool GiveTreeToUnprivilegedUser(const QString& path);

} // namespace vtest
