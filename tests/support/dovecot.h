#pragma once

#include <QProcess>
#include <QString>

namespace vtest {

// A real Dovecot on 127.0.0.1 (IMAP and LMTP, each on a free port, no TLS), serving one user,
// kUser with kPassword, whose mail is the Maildir++ tree at `maildir`. Run as the unprivileged
// test user (setpriv) when the tests run as root, so the tree and this Dovecot's folder are
// handed to that user; its run, state and log files lie in `folder`. Stopped by the destructor.
class Dovecot {
public:
    static constexpr char kUser[] = "vtest";
    static constexpr char kPassword[] = "secret";

    Dovecot(QString folder, QString maildir);
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // Writes the configuration, starts Dovecot and waits until it accepts IMAP and LMTP
    // connections; false when it did not.
    bool Start();
    void Stop();

    int ImapPort() const { return m_imapPort; }
    int LmtpPort() const { return m_lmtpPort; }
    // What Dovecot logged so far.
    QByteArray Log() const;

private:
    QString m_folder;
    QString m_maildir;
    int m_imapPort = 0;
    int m_lmtpPort = 0;
    QProcess m_process;
};


// Hands `path` and everything below it to the unprivileged test user (when running as root),
// and the folders above it inside the test root.
bool GiveTreeToUnprivilegedUser(const QString& path);

} // namespace vtest
