/*
 * Checks relay lookups from the mail's Received text to verdict, result text and log lines, mostly
 * against a real dnsmasq serving small made-up zones. The tests fill the zones, start the server,
 * write its address and the zone list to the settings with UseRBL, and only then run a check,
 * because the checker takes both from the settings. A responder that stays silent stands in for
 * dead zones and servers. The last tests call the helpers for a single lookup, for query names and
 * for the server list directly.
 */
#include "rbl/dnsservers.h"
#include "rbl/rblcheck.h"
#include "rblfixture.h"
#include "support/rawdns.h"

#include <QElapsedTimer>

#include <sys/socket.h>

using namespace rbltest;

namespace {

// The zones of the check's cases. 192.0.2.1 reversed is 1.2.0.192, 198.51.100.7 is
// 7.100.51.198, 10.1.2.3 is 3.2.1.10.
void ServeCaseZones(vtest::Dnsmasq& dns)
{
    // Each zone is set up as a healthy one first, so that the relay records added below decide the
    // outcome of a case.
    for (const char* zone : {"txt.test", "notxt.test", "other.test", "ten.test", "two.test", "cname.test",
                             "second.test", "priv.test"})
        HealthyZone(dns, S(zone));
    dns.A(S("1.2.0.192.txt.test"), S("127.0.0.2")).Txt(S("1.2.0.192.txt.test"), {S("Listed by txt.test")});
    dns.A(S("7.100.51.198.txt.test"), S("127.0.0.4")).Txt(S("7.100.51.198.txt.test"), {S("Second address")});
    dns.A(S("1.2.0.192.notxt.test"), S("127.0.0.2"));
    dns.A(S("1.2.0.192.other.test"), S("127.0.1.2")).Txt(S("1.2.0.192.other.test"), {S("not a listing")});
    dns.A(S("1.2.0.192.ten.test"), S("10.0.0.2")).Txt(S("1.2.0.192.ten.test"), {S("not a listing")});
    dns.A(S("1.2.0.192.two.test"), S("127.0.0.3"))
        // dnsmasq answers records of one name in the reverse of their order here.
        .Txt(S("1.2.0.192.two.test"), {S("CD")})
        .Txt(S("1.2.0.192.two.test"), {S("AB")});
    // The alias target has both an A and a TXT record. The relay still counts as listed, but the
    // text behind the alias does not reach the result.
    dns.A(S("target.cname.test"), S("127.0.0.2")).Txt(S("target.cname.test"), {S("behind the alias")});
    dns.Cname(S("1.2.0.192.cname.test"), S("target.cname.test"));
    dns.A(S("1.2.0.192.second.test"), S("127.0.0.2")).Txt(S("1.2.0.192.second.test"), {S("second")});
    dns.A(S("3.2.1.10.priv.test"), S("127.0.0.2")).Txt(S("3.2.1.10.priv.test"), {S("private")});
}

struct CheckCase {
    const char* what;
    const char* zones;
    QStringList relays;
    int verdict;
    // Expected both as the result text and, behind "[RBLResult] ", as the last log line.
    const char* result;
};

} // namespace

class CheckRBLTest : public RBLTest {};

TEST_F(CheckRBLTest, VerdictResultAndLogLines)
{
    vtest::Dnsmasq dns;
    ServeCaseZones(dns);
    ASSERT_TRUE(dns.Start());
    const CheckCase cases[] = {
        {"listed with TXT", "txt.test;", {S("192.0.2.1")}, 1, "192.0.2.1 txt.test: Listed by txt.test"},
        {"listed without TXT: the next zone is tried", "notxt.test;txt.test;", {S("192.0.2.1")}, 1,
         "192.0.2.1 txt.test: Listed by txt.test"},
        {"127.0.1.2 and 10.0.0.2 do not list", "other.test;ten.test;", {S("192.0.2.1")}, 0, "OK"},
        {"two TXT records are joined", "two.test", {S("192.0.2.1")}, 1, "192.0.2.1 two.test: ABCD"},
        {"a leading CNAME leaves the reason empty", "cname.test;", {S("192.0.2.1")}, 1, "192.0.2.1 cname.test: "},
        {"two listing zones: the first in zone order", "second.test;txt.test;", {S("192.0.2.1")}, 1,
         "192.0.2.1 second.test: second"},
        {"two listed addresses: the first in address order wins over zone order", "second.test;txt.test;",
         {S("198.51.100.7"), S("192.0.2.1")}, 1, "198.51.100.7 txt.test: Second address"},
        {"private addresses are never looked up", "priv.test;txt.test;",
         {S("10.1.2.3"), S("192.168.0.1"), S("192.0.2.1")}, 1, "192.0.2.1 txt.test: Listed by txt.test"},
        {"only private addresses", "priv.test;", {S("10.1.2.3")}, 0, "OK"},
        {"an empty entry and no final separator change nothing", ";;other.test;;txt.test", {S("192.0.2.1")}, 1,
         "192.0.2.1 txt.test: Listed by txt.test"},
        {"an address not listed anywhere", "txt.test;second.test;", {S("198.51.100.99")}, 0, "OK"},
        {"\"ServerList\" empty", "", {S("192.0.2.1")}, 0, "OK"},
        {"no address at all", "txt.test;", {}, 0, "OK"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole log is compared below, so lines of the previous case must not remain.
        QFile::remove(QStringLiteral("log.txt"));
        UseRBL(dns.ServerSetting(), S(c.zones));
        RBLChecker checker;
        // A value no case expects, which shows that the check sets the result even when nothing is
        // listed.
        QString result = QStringLiteral("before");
        const QString received = ReceivedVia(c.relays);
        EXPECT_EQ(checker.CheckRBL(received, result), c.verdict);
        EXPECT_EQ(result, S(c.result));
        const QStringList found = c.relays + QStringList{S("203.0.113.250")};
        // When that last hop is the only address, it is checked after all. Private relays stay in
        // this line too, though they are not looked up.
        const QStringList checking = c.relays.isEmpty() ? found : c.relays;
        EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("[Received] ") + Summary(found),
                                           QStringLiteral("[Checking] ") + Summary(checking),
                                           QStringLiteral("[RBLResult] ") + S(c.result)}));
    }
}

TEST_F(CheckRBLTest, OffWritesNothingAndLeavesTheResult)
{
    ASSERT_TRUE(WriteSettingFlag(Settings::kRBL, Settings::kEnabled, 0));
    // No server at all: a lookup would not even be possible.
    UseRBL(S("127.0.0.1:1"), S("txt.test;"));
    RBLChecker checker;
    // Switched off, the check must leave the caller's text alone, unlike a check that finds
    // nothing and writes "OK".
    QString result = QStringLiteral("earlier");
    EXPECT_EQ(checker.CheckRBL(ReceivedVia({S("192.0.2.1")}), result), 0);
    EXPECT_EQ(result, QStringLiteral("earlier"));
    EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt")));
}

TEST_F(CheckRBLTest, SettingsAreReadAfreshAtEveryCheck)
{
    vtest::Dnsmasq dns;
    ServeCaseZones(dns);
    ASSERT_TRUE(dns.Start());
    // One checker serves the whole test, so settings or answers kept from an earlier call would
    // show up as a wrong verdict.
    RBLChecker checker;
    QString result;
    UseRBL(dns.ServerSetting(), S("other.test;"));
    EXPECT_EQ(checker.CheckRBL(ReceivedVia({S("192.0.2.1")}), result), 0);
    UseRBL(dns.ServerSetting(), S("txt.test;"));
    EXPECT_EQ(checker.CheckRBL(ReceivedVia({S("192.0.2.1")}), result), 1);
    // Another server, which does not list the relay.
    vtest::Dnsmasq other;
    // The same zone name, healthy but without the relay: reusing the listing learnt from the first
    // server would give 1 here instead of 0.
    HealthyZone(other, S("txt.test"));
    ASSERT_TRUE(other.Start());
    UseRBL(other.ServerSetting(), S("txt.test;"));
    EXPECT_EQ(checker.CheckRBL(ReceivedVia({S("192.0.2.1")}), result), 0);
    ASSERT_TRUE(WriteSettingFlag(Settings::kRBL, Settings::kEnabled, 0));
    result = QStringLiteral("kept");
    EXPECT_EQ(checker.CheckRBL(ReceivedVia({S("192.0.2.1")}), result), 0);
    EXPECT_EQ(result, QStringLiteral("kept"));
}

TEST_F(CheckRBLTest, ZoneThatNeverAnswersEndsWithinTheBound)
{
    vtest::RawDnsResponder silent([](const vtest::DnsQuestion&) { return std::nullopt; });
    vtest::Dnsmasq dns;
    ServeCaseZones(dns);
    // Puts a dead zone and answering ones behind the same server address. The silent responder is
    // declared before dnsmasq and so outlives it.
    dns.Forward(S("dead.test"), silent.Port());
    ASSERT_TRUE(dns.Start());
    const struct {
        const char* what;
        QString servers;
        const char* zones;
        int verdict;
        const char* result;
        // In the order of the zone list. It stays empty when a dead zone has an answering one
        // beside it, since the check then reaches a verdict without it.
        QStringList unanswered;
    } cases[] = {
        // The dead zone comes first, so its answer is awaited until it times out; its probe
        // finds it down while the other zone answers, so nothing waits for it.
        {"a dead zone ahead of a listing one", dns.ServerSetting(), "dead.test;txt.test;", 1,
         "192.0.2.1 txt.test: Listed by txt.test", {}},
        // Nothing listed where answers came: "OK" at once, the down zone not waited for.
        {"a dead zone beside one that answers", dns.ServerSetting(), "dead.test;other.test;", 0, "OK", {}},
        // No zone answers at all: no verdict, the message waits.
        {"a server that never answers", silent.ServerSetting(), "txt.test;second.test;dead.test;", 0, "",
         {S("txt.test"), S("second.test"), S("dead.test")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseRBL(c.servers, S(c.zones));
        RBLChecker checker;
        QElapsedTimer timer;
        timer.start();
        // Only the middle relay is listed, so the listing has to be found between two that are
        // not. The time limit covers the whole check of the three, not one question.
        const RBLOutcome o = checker.CheckNow(ReceivedVia({S("198.51.100.99"), S("192.0.2.1"), S("198.51.100.98")}));
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_EQ(o.verdict, c.verdict);
        EXPECT_EQ(o.resultText, S(c.result));
        EXPECT_EQ(o.unanswered, c.unanswered);
    }
}

TEST_F(CheckRBLTest, SequentialLookupOfOneZone)
{
    vtest::Dnsmasq dns;
    ServeCaseZones(dns);
    ASSERT_TRUE(dns.Start());
    // Only the server matters to the lookups below: notxt.test and cname.test are asked though the
    // zone list does not name them.
    UseRBL(dns.ServerSetting(), S("txt.test;"));
    const RBLAddressParts parts = SplitRBLAddress(S("192.0.2.1"));
    EXPECT_EQ(LookupRBLZone(MakeRBLQueryName(parts, S("txt.test"))), S("Listed by txt.test"));
    // An A record without TXT gives no value, which is why the full check goes on to the next
    // zone. The alias below gives an empty string instead: listed, but without a reason.
    EXPECT_EQ(LookupRBLZone(MakeRBLQueryName(parts, S("notxt.test"))), std::nullopt);
    EXPECT_EQ(LookupRBLZone(MakeRBLQueryName(parts, S("cname.test"))), QString());
}

TEST(MakeRBLQueryName, ReversesTheAddressTextAsWritten)
{
    // The name is built as d.c.b.a.zone. The parts a, b and c are each cut off at a dot while one
    // remains, and the rest always goes to d: "10.1" gives a = 10 and d = 1 with b and c empty,
    // hence "1...10.Z"; "3232235777" is all d, followed by three empty labels.
    const struct {
        const char* address;
        const char* name;
    } cases[] = {
        {"192.0.2.1", "1.2.0.192.Z"},
        {"010.0.0.1", "1.0.0.010.Z"}, // the characters as written, not re-formatted numbers
        {"10.1", "1...10.Z"},         // short forms give empty labels
        {"3232235777", "3232235777....Z"},
        {"1.2.3.4.5", "4.5.3.2.1.Z"}, // d takes what remains after the third dot
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeRBLQueryName(SplitRBLAddress(S(c.address)), S("Z")), S(c.name)) << c.address;
}

TEST(ParseDnsServers, AddressesWithOptionalPorts)
{
    const auto v4 = [](const char* a, int port) { return DnsServerAddress{S(a), AF_INET, port}; };
    const auto v6 = [](const char* a, int port) { return DnsServerAddress{S(a), AF_INET6, port}; };
    // The port defaults to 53. An IPv6 address needs brackets to carry a port, since its own
    // colons would be ambiguous; without them the whole entry is the address. Ports 0 and 70000
    // lie outside 1 to 65535, and an entry with a bad port is dropped whole rather than used with
    // port 53. The order of the setting is kept.
    const struct {
        const char* setting;
        std::vector<DnsServerAddress> servers;
    } cases[] = {
        {"", {}},
        {"192.0.2.53", {v4("192.0.2.53", 53)}},
        {" 192.0.2.53:5353 ;[2001:db8::53]:54;2001:db8::1;[::1]",
         {v4("192.0.2.53", 5353), v6("2001:db8::53", 54), v6("2001:db8::1", 53), v6("::1", 53)}},
        // Names, bad ports and broken brackets are left out; the rest stays.
        {"dns.example;192.0.2.1:0;192.0.2.1:70000;192.0.2.1:x;[::1;[::1]x;192.0.2.2", {v4("192.0.2.2", 53)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDnsServers(S(c.setting)), c.servers) << c.setting;
}
