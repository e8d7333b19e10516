/*
 * Decides whether a server's certificate chain is accepted and, if not, puts the grounds into one
 * sentence for the user. CheckServerCertificate turns away an empty chain, has Verify run Qt's
 * check with the extra authorities added, and turns to the pin only when that check reports
 * errors. Errors the pin does not override go through Reason, which words them with the help of
 * Names and Issuer. Verify changes the process-wide default SSL configuration for a moment, so its
 * calls run one at a time.
 */
#include "certificatecheck.h"

#include "imapsettings.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QSslConfiguration>
#include <QSslError>

#include <openssl/crypto.h>

namespace {

// Common names come first, then the DNS and IP alternatives not yet listed: common name a.org with
// alternatives a.org and b.org gives "a.org, b.org".
QString Names(const QSslCertificate& c)
{
    QStringList names = c.subjectInfo(QSslCertificate::CommonName);
    const auto alt = c.subjectAlternativeNames();
    for (auto it = alt.cbegin(); it != alt.cend(); ++it) {
        if ((it.key() == QSsl::DnsEntry || it.key() == QSsl::IpAddressEntry) && !names.contains(it.value()))
            names << it.value();
    }
    return names.isEmpty() ? QStringLiteral("no name") : names.join(QStringLiteral(", "));
}

QString Issuer(const QSslCertificate& c)
{
    const QStringList cn = c.issuerInfo(QSslCertificate::CommonName);
    return cn.isEmpty() ? c.issuerDisplayName() : cn.join(QStringLiteral(", "));
}

QString Reason(const QSslError& e, const QSslCertificate& leaf, const QString& host)
{
    switch (e.error()) {
    case QSslError::HostNameMismatch:
        // Passing both texts to one arg call fills the places in a single pass, so a "%2" inside a
        // certificate's name is not taken for a placeholder.
        return QStringLiteral("it is for %1, not for %2").arg(Names(leaf), host);
    case QSslError::CertificateExpired: {
        // The certificate that expired may be one of the chain above the server's own.
        const QSslCertificate& c = e.certificate().isNull() ? leaf : e.certificate();
        // "it" stands for the server's own certificate; another one of the chain is named, so the
        // user can tell which expired.
        return QStringLiteral("%1 expired on %2").arg(c == leaf ? QStringLiteral("it") : QStringLiteral("\"%1\"").arg(Names(c)),
                                                      c.expiryDate().toString(Qt::ISODate));
    }
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("it is not valid before %1").arg(leaf.effectiveDate().toString(Qt::ISODate));
    case QSslError::SelfSignedCertificate:
        return QStringLiteral("it is self-signed, by no trusted certificate authority");
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return QStringLiteral("its issuer \"%1\" is not a trusted certificate authority (unknown CA)").arg(Issuer(leaf));
    default:
        return e.errorString();
    }
}

// QSslCertificate::verify trusts the system's authorities plus those of the default
// configuration, so the extra ones are set there for the call and taken away after it.
QList<QSslError> Verify(const QList<QSslCertificate>& chain, const QString& host, const QList<QSslCertificate>& extra)
{
    static QMutex mutex;
    // Without the lock, two calls at once could take each other's extended list for `before` and
    // leave the extra authorities in the default configuration for good.
    QMutexLocker lock(&mutex);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> before = conf.caCertificates();
    if (!extra.isEmpty()) {
        conf.setCaCertificates(before + extra);
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    const QList<QSslError> errors = QSslCertificate::verify(chain, host);
    if (!extra.isEmpty()) {
        conf.setCaCertificates(before);
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    return errors;
}

} // namespace

CertificateVerdict CheckServerCertificate(const QList<QSslCertificate>& chain, const QString& host,
                                          const QList<QSslCertificate>& extraAuthorities, const QByteArray& pin)
{
    CertificateVerdict v;
    if (chain.isEmpty() || chain.first().isNull()) {
        v.reason = QStringLiteral("the server presented no certificate");
        return v;
    }
    const QSslCertificate& leaf = chain.first();
    v.sha256 = leaf.digest(QCryptographicHash::Sha256);
    const QList<QSslError> errors = Verify(chain, host, extraAuthorities);
    if (errors.isEmpty()) {
        // `pinned` stays false here even if the pin matches too, since the chain verified without
        // its help.
        v.trusted = true;
        return v;
    }
    // Both sides are the raw 32 bytes of the digest, so a pin in hexadecimal text must be decoded
    // before it gets here. A match outweighs whatever errors were found, a wrong host name or an
    // expired date included.
    if (!pin.isEmpty() && pin == v.sha256) {
        v.trusted = v.pinned = true;
        return v;
    }
    QStringList reasons;
    for (const QSslError& e : errors) {
        const QString r = Reason(e, leaf, host);
        // Several error codes share one wording: a missing local issuer and an unverifiable first
        // certificate both name the leaf's issuer, which is then said once.
        if (!reasons.contains(r))
            reasons << r;
    }
    v.reason = QStringLiteral("the server's certificate is not trusted: %1. Its SHA-256 is %2; %3")
                   .arg(reasons.join(QStringLiteral("; ")), FormatSha256(v.sha256),
                        pin.isEmpty() ? QStringLiteral("once you have confirmed it with the server's operator, [IMAP] "
                                                       "CertificateSha256 set to it trusts this certificate")
                                      : QStringLiteral("it is not the one pinned in [IMAP] CertificateSha256 (%1)")
                                            .arg(FormatSha256(pin)));
    return v;
}

void ReleaseCertificateCheckThreadState() { OPENSSL_thread_stop(); }
