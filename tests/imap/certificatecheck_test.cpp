/*
 * Runs CheckServerCertificate against certificates issued on the spot by two test authorities and
 * compares the verdict's trust, pin flag, reason and fingerprint with what is expected. One
 * table-driven test crosses host names, supplied authorities and pins. Two smaller tests cover an
 * empty chain and the process-wide Qt authority list, which must not keep an authority passed in
 * for a single check. Certificates travel as files: an authority issues one, Chain loads it, and
 * the check receives the resulting list.
 */
#include "imap/certificatecheck.h"
#include "imap/imapsettings.h"
#include "support/testenv.h"
#include "testca.h"

#include <QCryptographicHash>
#include <QSslConfiguration>

#include <gtest/gtest.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

// The result is empty when the file yields no certificate, so callers that use first() need a
// successfully issued one.
QList<QSslCertificate> Chain(const vtest::TestCa::Issued& issued)
{
    return QSslCertificate::fromPath(issued.certificate);
}

} // namespace

TEST(CertificateCheck, TrustsOnlyAVerifiedChainForTheHostOrThePinnedCertificate)
{
    vtest::TestCa ca(vtest::TestRoot() + S("/ca"), S("Vellory Test CA"));
    vtest::TestCa stranger(vtest::TestRoot() + S("/stranger"), S("Stranger CA"));
    // ASSERT rather than EXPECT: everything below needs both authorities, so the test ends here if
    // either failed.
    ASSERT_TRUE(ca.Ok() && stranger.Ok());
    const auto byIp = ca.Issue(S("ip"), {S("IP:127.0.0.1")});
    const auto byName = ca.Issue(S("name"), {S("DNS:imap.example.org"), S("DNS:mail.example.org")});
    const auto expired = ca.Issue(S("expired"), {S("IP:127.0.0.1")}, -1);
    // Same address as byIp but signed by the other authority, which is never handed to the check,
    // so only a pin can make this one trusted.
    const auto foreign = stranger.Issue(S("foreign"), {S("IP:127.0.0.1")});
    ASSERT_FALSE(byIp.certificate.isEmpty() || byName.certificate.isEmpty() || expired.certificate.isEmpty() ||
                 foreign.certificate.isEmpty());
    const QList<QSslCertificate> ours = QSslCertificate::fromPath(ca.CaPath());
    // A pin is the raw SHA-256 digest of the server's own certificate, the first in its chain, not
    // of its issuer.
    const QByteArray foreignPin = Chain(foreign).first().digest(QCryptographicHash::Sha256);
    const QByteArray otherPin = Chain(byIp).first().digest(QCryptographicHash::Sha256);

    const struct {
        const char* what;
        vtest::TestCa::Issued certificate;
        const char* host;
        // Whether `ours` is passed as the authorities; when false the check gets an empty list.
        bool withCa;
        QByteArray pin;
        bool trusted;
        // True only if trust came from the pin: the stale pin row verifies through the authority,
        // so it expects trusted but not pinned.
        bool pinned;
        const char* reason; // a part of the reason
    } cases[] = {
        {"address of the certificate", byIp, "127.0.0.1", true, {}, true, false, ""},
        {"name of the certificate", byName, "imap.example.org", true, {}, true, false, ""},
        {"second name", byName, "mail.example.org", true, {}, true, false, ""},
        {"another host", byName, "imap.example.net", true, {}, false, false,
         "it is for imap.example.org, mail.example.org, not for imap.example.net"},
        {"unknown CA", byIp, "127.0.0.1", false, {}, false, false,
         "its issuer \"Vellory Test CA\" is not a trusted certificate authority (unknown CA)"},
        {"CA not the one given", foreign, "127.0.0.1", true, {}, false, false, "its issuer \"Stranger CA\""},
        {"expired", expired, "127.0.0.1", true, {}, false, false, "it expired on "},
        {"pinned", foreign, "127.0.0.1", false, foreignPin, true, true, ""},
        {"pin of another certificate", foreign, "127.0.0.1", false, otherPin, false, false,
         "it is not the one pinned in [IMAP] CertificateSha256"},
        {"verified despite a stale pin", byIp, "127.0.0.1", true, foreignPin, true, false, ""},
    };
    for (const auto& c : cases) {
        const CertificateVerdict v = CheckServerCertificate(Chain(c.certificate), S(c.host),
                                                            c.withCa ? ours : QList<QSslCertificate>{}, c.pin);
        EXPECT_EQ(v.trusted, c.trusted) << c.what << ": " << v.reason.toStdString();
        EXPECT_EQ(v.pinned, c.pinned) << c.what;
        EXPECT_TRUE(v.reason.contains(S(c.reason))) << c.what << ": " << v.reason.toStdString();
        // The fingerprint is expected for accepted and refused certificates alike.
        EXPECT_EQ(v.sha256, Chain(c.certificate).first().digest(QCryptographicHash::Sha256)) << c.what;
        if (!c.trusted) {
            // Every refusal shows the fingerprint the user would pin.
            EXPECT_TRUE(v.reason.contains(FormatSha256(v.sha256))) << c.what;
        }
    }
}

TEST(CertificateCheck, RefusesWhenThereIsNoCertificate)
{
    // With no certificate there is no fingerprint to show, so the whole reason is compared, not a
    // part of it.
    const CertificateVerdict v = CheckServerCertificate({}, S("127.0.0.1"), {}, {});
    EXPECT_FALSE(v.trusted);
    EXPECT_EQ(v.reason, S("the server presented no certificate"));
}

TEST(CertificateCheck, LeavesTheDefaultAuthoritiesAsTheyWere)
{
    vtest::TestCa ca(vtest::TestRoot() + S("/ca"), S("Vellory Test CA"));
    ASSERT_TRUE(ca.Ok());
    const auto issued = ca.Issue(S("ip"), {S("IP:127.0.0.1")});
    const int before = int(QSslConfiguration::defaultConfiguration().caCertificates().size());
    // The accepting check has to run first: the count and the repeated check without the authority
    // then reveal anything it left behind.
    EXPECT_TRUE(CheckServerCertificate(Chain(issued), S("127.0.0.1"), QSslCertificate::fromPath(ca.CaPath()), {}).trusted);
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates().size(), before);
    // Trusted for that one check only.
    EXPECT_FALSE(CheckServerCertificate(Chain(issued), S("127.0.0.1"), {}, {}).trusted);
}
