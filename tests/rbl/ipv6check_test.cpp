// The check of IPv6 relays against a real dnsmasq: the zones of [RBL] ServerList6 asked in
// nibble form, the IPv6 relays after the IPv4 ones in the log and the verdict, and nothing of
// them while ServerList6 is empty.

#include "rbl/rblcheck.h"
#include "rbl/rblsettings.h"
#include "rbl/relayaddress6.h"
#include "rblfixture.h"

using namespace rbltest;

namespace {

const char kListed6[] = "2001:db8:1::25";
const char kListedMapped[] = "192.0.2.1";

QString Nibbles(const char* address, const char* zone)
{
    return MakeRBLQueryName6(*ParseIPv6Relay(S(address)), S(zone));
}

// v4.test lists 192.0.2.1 (so the mapped ::ffff:192.0.2.1 too) and 198.51.100.7; v6.test
// lists 2001:db8:1::25 and has the IPv6 test point only; world6.test lists every name.
void ServeZones(vtest::Dnsmasq& dns)
{
    HealthyZone(dns, S("v4.test"));
    dns.A(S("1.2.0.192.v4.test"), S("127.0.0.2")).Txt(S("1.2.0.192.v4.test"), {S("Listed over IPv4")});
    dns.A(S("7.100.51.198.v4.test"), S("127.0.0.2")).Txt(S("7.100.51.198.v4.test"), {S("Listed first")});
    dns.Zone(S("v6.test")).A(ListedTestPoint6(S("v6.test")), S("127.0.0.2"));
    dns.A(Nibbles(kListed6, "v6.test"), S("127.0.0.2")).Txt(Nibbles(kListed6, "v6.test"), {S("Listed over IPv6")});
    dns.Wildcard(S("world6.test"), S("127.0.0.2")).Txt(Nibbles(kListed6, "world6.test"), {S("everything")});
}

// Top first: an IPv6 hop, an IPv4 hop, the listed IPv6 relay, an IPv4 hop, the IPv6 hop
// nearest the sender (never looked up).
QString Received(const char* ipv4, const char* ipv6)
{
    return QStringLiteral("from gw.example ([IPv6:fd00::25]) by mx.example;\n"
                          "from relay4.example ([%1]) by gw.example;\n"
                          "from relay6.example (relay6.example [IPv6:%2]) by relay4.example;\n"
                          "from [198.51.100.20] (origin.example [198.51.100.20]) by relay6.example;\n"
                          "from origin6.example ([2001:db8:2::7]) by origin.example;")
        .arg(S(ipv4), S(ipv6));
}

} // namespace

class IPv6CheckTest : public RBLTest {};

TEST_F(IPv6CheckTest, RelaysLookedUpInTheIPv6Zones)
{
    vtest::Dnsmasq dns;
    ServeZones(dns);
    ASSERT_TRUE(dns.Start());
    const struct {
        const char* what;
        const char* zones6;
        const char* ipv4;
        const char* ipv6;
        int verdict;
        QStringList log;
    } cases[] = {
        {"an IPv6 relay listed in an IPv6 zone", "v6.test;", "203.0.113.8", kListed6, 1,
         {S("[Received] 203.0.113.8 198.51.100.20 fd00::25 2001:db8:1::25 2001:db8:2::7 "),
          S("[Checking] 203.0.113.8 fd00::25 2001:db8:1::25 "),
          S("[RBLResult] 2001:db8:1::25 v6.test: Listed over IPv6")}},
        {"a listed IPv4 relay comes first", "v6.test;", "198.51.100.7", kListed6, 1,
         {S("[Received] 198.51.100.7 198.51.100.20 fd00::25 2001:db8:1::25 2001:db8:2::7 "),
          S("[Checking] 198.51.100.7 fd00::25 2001:db8:1::25 "),
          S("[RBLResult] 198.51.100.7 v4.test: Listed first")}},
        {"an IPv4-mapped relay is looked up in the IPv4 zones", "v6.test;", "203.0.113.8", "::ffff:192.0.2.1", 1,
         {S("[Received] 203.0.113.8 198.51.100.20 fd00::25 ::ffff:192.0.2.1 2001:db8:2::7 "),
          S("[Checking] 203.0.113.8 fd00::25 ::ffff:192.0.2.1 "),
          S("[RBLResult] ::ffff:192.0.2.1 v4.test: Listed over IPv4")}},
        {"an IPv6 relay not listed", "v6.test;", "203.0.113.8", "2001:db8:1::26", 0,
         {S("[Received] 203.0.113.8 198.51.100.20 fd00::25 2001:db8:1::26 2001:db8:2::7 "),
          S("[Checking] 203.0.113.8 fd00::25 2001:db8:1::26 "), S("[RBLResult] OK")}},
        // Probed at its IPv6 test points, the zone that answers every name is found out (and
        // v6.test, which has no IPv4 test point, is found healthy in every case: no line).
        {"an IPv6 zone that lists the world is passed over", "world6.test;v6.test", "203.0.113.8", kListed6, 1,
         {S("[Received] 203.0.113.8 198.51.100.20 fd00::25 2001:db8:1::25 2001:db8:2::7 "),
          S("[Checking] 203.0.113.8 fd00::25 2001:db8:1::25 "),
          S("[RBLZone] world6.test: lists the world, not used"),
          S("[RBLResult] 2001:db8:1::25 v6.test: Listed over IPv6")}},
        // Without IPv6 zones the check is the IPv4 check alone, the mapped relay included.
        {"ServerList6 empty", "", "203.0.113.8", kListed6, 0,
         {S("[Received] 203.0.113.8 198.51.100.20 "), S("[Checking] 203.0.113.8 "), S("[RBLResult] OK")}},
        {"ServerList6 empty, a mapped relay", "", "203.0.113.8", "::ffff:192.0.2.1", 0,
         {S("[Received] 203.0.113.8 198.51.100.20 "), S("[Checking] 203.0.113.8 "), S("[RBLResult] OK")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(QStringLiteral("log.txt"));
        UseRBL(dns.ServerSetting(), S("v4.test;"));
        ASSERT_TRUE(WriteSettingText(Settings::kRBL, Settings::kServerList6, S(c.zones6)));
        RBLChecker checker;
        QString result;
        EXPECT_EQ(checker.CheckRBL(Received(c.ipv4, c.ipv6), result), c.verdict);
        EXPECT_EQ(result, c.log.last().mid(int(qstrlen("[RBLResult] "))));
        EXPECT_EQ(LogLines(), c.log);
    }
}
