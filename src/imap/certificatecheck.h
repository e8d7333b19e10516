#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

// Whether the certificate chain a server presented may be trusted for the host name the user
// configured. libetpan's TLS layer checks nothing, so this is the only check there is, and it
// must pass before any credential is sent.
//
// Trusted: the chain verifies (QSslCertificate::verify) against the system's certificate
// authorities plus `extraAuthorities` (the [IMAP] CAFile) and matches `host`. Else trusted only
// when the server's own certificate has the SHA-256 `pin` (the user's explicit override); no
// other exception exists.
struct CertificateVerdict {
    bool trusted = false;
    bool pinned = false;   // trusted through the pin alone
    QString reason;        // when not trusted: every reason found, in words, and how to proceed
    QByteArray sha256;     // of the server's own certificate (DER); empty with no certificate
};

CertificateVerdict CheckServerCertificate(const QList<QSslCertificate>& chain, const QString& host,
                                          const QList<QSslCertificate>& extraAuthorities, const QByteArray& pin);
