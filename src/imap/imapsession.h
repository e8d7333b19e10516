#pragma once

#include "imapsettings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct mailimap;

// One folder as LIST reports it.
struct ImapFolder {
    QString name;           // decoded from the protocol's modified UTF-7
    QStringList attributes; // as the server gives them: "\\HasNoChildren", "\\Junk", ...
    QChar delimiter;        // the hierarchy delimiter; null when the server has none
};

// One IMAP connection to the account of an ImapSettings, through libetpan. Every call blocks
// (each network step gives up after 30 s), so it belongs on a worker thread (imapconnection.h).
// Calls return an empty string on success, else what failed, in words that name the server.
//
// Nothing of the account's credentials is sent before Connect has checked the server's
// certificate (certificatecheck.h): with Security tls the TLS handshake comes first, with
// starttls the server's greeting and the STARTTLS exchange, and only then the check.
class ImapSession {
public:
    explicit ImapSession(ImapSettings settings);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // Connects, secures the connection and checks the certificate.
    QString Connect();
    // LOGIN (Auth plain) or AUTHENTICATE XOAUTH2 with the secret.
    QString Login(const QByteArray& secret);
    QString ListFolders(QList<ImapFolder>* folders);
    // LOGOUT when logged in, then closes; safe at any point.
    void Disconnect();

    // How the connection is secured, for messages: "TLS, certificate verified",
    // "TLS, certificate pinned" or "unencrypted"; empty before Connect succeeded.
    QString Security() const { return m_security; }

private:
    QString Fail(const QString& step, int code);

    ImapSettings m_settings;
    mailimap* m_imap = nullptr;
    bool m_loggedIn = false;
    QString m_security;
};

// The folder name of the protocol (RFC 3501 modified UTF-7, decoded by iconv's UTF-7-IMAP) as
// text. A name that is not valid modified UTF-7 is taken as UTF-8, as some servers send it.
QString DecodeFolderName(const QByteArray& wire);
