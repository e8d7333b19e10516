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

// Frees, on the calling thread, the per-thread state the check leaves in the TLS library under
// QSslCertificate (OpenSSL). A thread that checked certificates calls it once it is done with
// them: left to the thread's exit, that state is freed by a destructor of the thread's own that
// runs after QThread::wait() has returned, while the process may already be ending, and the
// library's clean-up at exit frees the same state (a double free). Checking again later is fine.
void ReleaseCertificateCheckThreadState();
