#pragma once

#include <QString>
#include <QStringList>

namespace vtest {

// A certificate authority of the test's own, made with the openssl command in a folder of the
// test, and the server certificates it signs. Nothing is trusted by the system: a client trusts
// it only when handed CaPath() (the [IMAP] CAFile).
class TestCa {
public:
    struct Issued {
        QString certificate; // PEM
        QString key;         // PEM, unencrypted
    };

    // Makes the authority's key and self-signed certificate named `commonName` in `folder`.
    TestCa(const QString& folder, const QString& commonName);
    bool Ok() const { return m_ok; }
    QString CaPath() const { return m_folder + QStringLiteral("/ca.pem"); }

    // A server certificate for `names` (each "DNS:name" or "IP:address"; the first one's value
    // is also the common name). `validDays` below 0 gives one that has expired. Empty paths on
    // failure.
    Issued Issue(const QString& fileStem, const QStringList& names, int validDays = 30) const;

private:
    QString m_folder;
    bool m_ok = false;
};

} // namespace vtest
