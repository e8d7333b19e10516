// The built vellory's --check of a message that crossed IPv6 relays, against a real dnsmasq
// that lists one of them in an IPv6 zone: spam with that zone in [RBL] ServerList6, and with
// ServerList6 empty or absent exactly the output the IPv4-only check gave (the fixture
// ipv6-without-serverlist6.check is that output, time stamps taken off).

#include "e2esupport.h"

#include "rbl/relayaddress6.h"
#include "rbl/zonehealth.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

const char kZone6[] = "bl6.test";
const char kListedRelay6[] = "2001:db8:1::25";

// The blacklist of every end-to-end test, and an IPv6 zone listing kListedRelay6, with its
// IPv6 test point (and no IPv4 one), so its probe finds it healthy.
std::unique_ptr<vtest::Dnsmasq> StartBlacklists()
{
    const QString zone = QString::fromLatin1(kZone);
    const QString zone6 = QString::fromLatin1(kZone6);
    const QString listed6 = MakeRBLQueryName6(*ParseIPv6Relay(QString::fromLatin1(kListedRelay6)), zone6);
    auto dns = std::make_unique<vtest::Dnsmasq>();
    dns->Zone(zone)
        .A(QStringLiteral("7.113.0.203.") + zone, QStringLiteral("127.0.0.2"))
        .A(ListedTestPoint(zone), QStringLiteral("127.0.0.2"))
        .Option(QStringLiteral("--txt-record=7.113.0.203.%1,%2").arg(zone, QString::fromLatin1(kReason)))
        .Zone(zone6)
        .A(ListedTestPoint6(zone6), QStringLiteral("127.0.0.2"))
        .A(listed6, QStringLiteral("127.0.0.2"))
        .Option(QStringLiteral("--txt-record=%1,Listed over IPv6").arg(listed6));
    if (!dns->Start())
        return nullptr;
    return dns;
}

// --check's standard output with the time stamps of its log lines taken off.
QByteArray CheckWithoutStamps(const QString& settings, int expectedExit)
{
    const std::unique_ptr<vtest::Dnsmasq> dns = StartBlacklists();
    if (!dns) {
        ADD_FAILURE() << "dnsmasq did not start";
        return {};
    }
    WriteSettings(dns.get(), settings);
    const QString path = vtest::TestRoot() + QStringLiteral("/ipv6.eml");
    vtest::WriteFile(path, Fixture(QStringLiteral("ipv6.eml")));
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--check"), path});
    EXPECT_EQ(r.exitCode, expectedExit) << r.err.constData();
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "),
                                          QRegularExpression::MultilineOption);
    return QString::fromUtf8(r.out).remove(stamp).toUtf8();
}

} // namespace

TEST(IPv6Relays, CheckListsTheIPv6RelayInAZoneOfServerList6)
{
    EXPECT_EQ(CheckWithoutStamps(QStringLiteral("ServerList6=bl6.test;\n"), 1),
              "[MsgID] <ipv6@e2e.test>\n"
              "[Subject] Offer over IPv6\n"
              "[Received] 203.0.113.8 198.51.100.21 fd00:0:0:1::25 2001:db8:1::25 2001:db8:2::7 \n"
              "[Checking] 203.0.113.8 fd00:0:0:1::25 2001:db8:1::25 \n"
              "[RBLResult] 2001:db8:1::25 bl6.test: Listed over IPv6\n"
              "Verdict: spam\n"
              "Mark: 2001:db8:1::25 bl6.test: Listed over IPv6\n");
}

TEST(IPv6Relays, WithServerList6EmptyOrAbsentTheCheckIsTheIPv4One)
{
    const QByteArray before = Fixture(QStringLiteral("ipv6-without-serverlist6.check"));
    EXPECT_EQ(CheckWithoutStamps(QStringLiteral("ServerList6=\n"), 0), before);
    EXPECT_EQ(CheckWithoutStamps(QString(), 0), before);
}
