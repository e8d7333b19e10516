#include "rbl/relayaddress.h"
#include "rbl/relayaddress6.h"
#include "rbl/relayqueries.h"
#include "rbl/zonehealth.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

using namespace std::string_view_literals;

namespace {
QString S(const char* s) { return QString::fromUtf8(s); }
}

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const RelayQuery& q, std::ostream* os) { *os << q.zone.toStdString() << ' ' << q.name.toStdString(); }

// What each bracket text of the first pair of a line gives, one line per case; the IPv4
// extraction is that of today, whatever the IPv6 texts around it.
TEST(ExtractReceivedAddresses, IPv6RelaysFormAListOfTheirOwn)
{
    const struct {
        std::string_view text; // a literal with "sv": a NUL inside belongs to the text
        QStringList checking;
        const char* found;
    } cases[] = {
        // The address literal of SMTP, its tag in any letter case, and the bare form; the log
        // shows the address as written, without the tag.
        {"from a (a [IPv6:2001:db8::1]) by b", {S("2001:db8::1")}, "2001:db8::1 "},
        {"from a (a [ipv6:2001:DB8:0:0::1]) by b", {S("2001:DB8:0:0::1")}, "2001:DB8:0:0::1 "},
        {"from a ([2001:db8::1]) by b", {S("2001:db8::1")}, "2001:db8::1 "},
        // A zone id stays in the text shown; an empty one makes no address.
        {"from a [IPv6:fe80::1%eth0]", {S("fe80::1%eth0")}, "fe80::1%eth0 "},
        {"from a [2001:db8::1%2]", {S("2001:db8::1%2")}, "2001:db8::1%2 "},
        {"from a [IPv6:fe80::1%]\nfrom b [fe80::1%eth 0]\nfrom c [fe80::1%\teth0]", {}, ""},
        {"from a [fe80::1%eth0\0]"sv, {}, ""},
        // Embedded IPv4 forms are IPv6 texts: they join the IPv6 list, never the IPv4 one.
        {"from a [IPv6:::ffff:192.0.2.1]\nfrom b [192.0.2.2]", {S("192.0.2.2"), S("::ffff:192.0.2.1")},
         "192.0.2.2 ::ffff:192.0.2.1 "},
        {"from a [::192.0.2.1]", {S("::192.0.2.1")}, "::192.0.2.1 "},
        // Not IPv6 addresses: an IPv4 address behind the tag, blanks, two "::", a bad digit,
        // the tag alone, a NUL inside.
        {"from a [IPv6:192.0.2.1]", {}, ""},
        {"from a [IPv6: 2001:db8::1]\nfrom b [2001:db8::1 ]", {}, ""},
        {"from a [2001:db8::1::2]\nfrom b [2001:db8::g]\nfrom c [IPv6:]\nfrom d [:]", {}, ""},
        {"from a [2001:db8::1\0x]"sv, {}, ""},
        // Only the first bracket pair of a line counts, whichever family it holds.
        {"from a [IPv6:2001:db8::1] [192.0.2.1]", {S("2001:db8::1")}, "2001:db8::1 "},
        {"from a [192.0.2.1] [IPv6:2001:db8::1]", {S("192.0.2.1")}, "192.0.2.1 "},
        {"from a [mx.example] [IPv6:2001:db8::1]", {}, ""},
        // Each family drops its own last entry; the IPv6 list follows the IPv4 one.
        {"by [IPv6:2001:db8::a]\nby [192.0.2.1]\nby [IPv6:2001:db8::b]\nby [192.0.2.2]\nby [2001:db8::c]",
         {S("192.0.2.1"), S("2001:db8::a"), S("2001:db8::b")},
         "192.0.2.1 192.0.2.2 2001:db8::a 2001:db8::b 2001:db8::c "},
        // One IPv6 relay among several IPv4 ones is kept, as a single IPv4 one is.
        {"by [192.0.2.1]\nby [IPv6:2001:db8::a]\nby [192.0.2.2]", {S("192.0.2.1"), S("2001:db8::a")},
         "192.0.2.1 192.0.2.2 2001:db8::a "},
        // Skipped ranges stay in both lists; the check passes over them (RelayQueries).
        {"by [IPv6:::1]\nby [IPv6:fd00::1]", {S("::1")}, "::1 fd00::1 "},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text.data(), qsizetype(c.text.size()));
        const ReceivedAddresses both = ExtractReceivedAddresses(text, RelayFamilies::IPv4AndIPv6);
        EXPECT_EQ(both.checking, c.checking) << text.toStdString();
        EXPECT_EQ(both.foundSummary, S(c.found)) << text.toStdString();

        // Without IPv6 the IPv6 entries are simply not there.
        const ReceivedAddresses ipv4 = ExtractReceivedAddresses(text);
        QStringList found4;
        for (const QString& a : S(c.found).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (ParseInetAddr(a))
                found4 << a;
        }
        EXPECT_EQ(ipv4.foundSummary, SummarizeAddresses(found4)) << text.toStdString();
        EXPECT_EQ(ipv4.checking, found4.size() >= 2 ? found4.mid(0, found4.size() - 1) : found4) << text.toStdString();
    }
}

TEST(MakeRBLQueryName6, NibblesOfTheWholeAddressLastFirst)
{
    const struct {
        const char* address;
        const char* name;
    } cases[] = {
        // The example of RFC 5782 section 2.4.
        {"2001:db8:1:2:3:4:567:89ab", "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2.Z"},
        // Any text form of one address gives one name, in lower case.
        {"2001:DB8:0000::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.Z"},
        {"2001:db8::1%eth0", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.Z"},
        {"::192.0.2.1", "1.0.2.0.0.0.0.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.Z"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "e.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.Z"},
    };
    for (const auto& c : cases) {
        const std::optional<IPv6Bytes> address = ParseIPv6Relay(S(c.address));
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(MakeRBLQueryName6(*address, S("Z")), S(c.name)) << c.address;
    }
    // The tag is the extraction's business: a relay text never carries it.
    EXPECT_FALSE(ParseIPv6Relay(S("IPv6:2001:db8::1")));
    EXPECT_FALSE(ParseIPv6Relay(S("192.0.2.1")));

    EXPECT_EQ(ListedTestPoint6(S("Z")), S("2.0.0.0.0.0.f.7.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.Z"));
    EXPECT_EQ(UnlistedTestPoint6(S("Z")), S("1.0.0.0.0.0.f.7.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.Z"));
}

// Which questions each relay of the checking list gives: the skipped ranges none, an IPv6
// address its nibble name in the IPv6 zones, an IPv4-mapped one its IPv4 name in the IPv4 zones.
TEST(RelayQueries, ByFamilyAndRange)
{
    const QStringList zones{S("v4.test"), S("other.test")};
    const QStringList zones6{S("v6.test")};
    const auto v4 = [](const char* reversed) {
        return std::vector<RelayQuery>{{S("v4.test"), S(reversed) + S(".v4.test")},
                                       {S("other.test"), S(reversed) + S(".other.test")}};
    };
    const auto v6 = [](const char* nibbles) {
        return std::vector<RelayQuery>{{S("v6.test"), S(nibbles) + S(".v6.test")}};
    };
    const char* const k2001db8_1 = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2";
    const struct {
        const char* address;
        std::vector<RelayQuery> queries;
    } cases[] = {
        {"192.0.2.1", v4("1.2.0.192")},
        {"10.0.0.1", {}},
        {"2001:db8::1", v6(k2001db8_1)},
        // A zone id is no part of the address looked up.
        {"2001:db8::1%eth0", v6(k2001db8_1)},
        // Loopback, link-local (with a zone id as it is usually written, and its last prefix),
        // site-local, unique-local: never looked up.
        {"::1", {}},
        {"fe80::1%eth0", {}},
        {"febf:ffff::1", {}},
        {"fec0::1", {}},
        {"feff:ffff::1", {}},
        {"fc00::1", {}},
        {"fd12:3456::1", {}},
        {"fdff:ffff::1", {}},
        // Just outside those ranges, and multicast (not skipped in IPv4 either): looked up.
        {"fe7f::1", v6("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.f.7.e.f")},
        {"fbff::1", v6("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.f.f.b.f")},
        {"ff02::1", v6("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.0.f.f")},
        // IPv4-mapped: an IPv4 peer, looked up as IPv4 (in either text form) unless private.
        {"::ffff:192.0.2.1", v4("1.2.0.192")},
        {"::FFFF:c000:201", v4("1.2.0.192")},
        {"::ffff:10.0.0.1", {}},
        {"::ffff:127.0.0.2", {}},
        {"::ffff:172.31.0.1", {}},
        // The retired IPv4-compatible form names no IPv4 peer: an IPv6 address like any other.
        {"::192.0.2.1", v6("1.0.2.0.0.0.0.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0")},
        // Texts the extraction never gives.
        {"IPv6:2001:db8::1", {}},
        {"mx.example", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelayQueries(S(c.address), zones, zones6), c.queries) << c.address;

    // Without IPv6 zones an IPv6 relay asks nothing; a mapped one still asks the IPv4 zones.
    EXPECT_TRUE(RelayQueries(S("2001:db8::1"), zones, {}).empty());
    EXPECT_EQ(RelayQueries(S("::ffff:192.0.2.1"), zones, {}), v4("1.2.0.192"));
}

TEST(ZoneProbes, EachZoneOnceAtTheTestPointsOfItsFamily)
{
    const std::vector<ZoneProbe> probes = ZoneProbes({S("a.test"), S("both.test")}, {S("both.test"), S("six.test")});
    const std::vector<ZoneProbe> expected = {
        {S("a.test"), S("2.0.0.127.a.test"), S("1.0.0.127.a.test")},
        {S("both.test"), S("2.0.0.127.both.test"), S("1.0.0.127.both.test")},
        {S("six.test"), ListedTestPoint6(S("six.test")), UnlistedTestPoint6(S("six.test"))},
    };
    EXPECT_EQ(probes, expected);
    EXPECT_EQ(ZoneProbes({S("a.test")}, {}), std::vector<ZoneProbe>(expected.begin(), expected.begin() + 1));
}
