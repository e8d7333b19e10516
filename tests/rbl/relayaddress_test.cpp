#include "rbl/relayaddress.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {
QString S(const char* s) { return QString::fromUtf8(s); }
}

TEST(ExtractReceivedAddresses, FirstBracketPairOfEachLine)
{
    const struct {
        const char* text;
        QStringList checking;
        const char* found;
    } cases[] = {
        {"", {}, ""},
        {"from a by b; no brackets at all", {}, ""},
        {"from x ([192.0.2.1]) by y", {S("192.0.2.1")}, "192.0.2.1 "},
        // Three lines: the last found address (the one nearest the sender) is not checked.
        {"from a [198.51.100.1]\nfrom b [198.51.100.2]\nfrom c [198.51.100.3]",
         {S("198.51.100.1"), S("198.51.100.2")}, "198.51.100.1 198.51.100.2 198.51.100.3 "},
        // CRLF lines, a last line without line feed, an address opening a line.
        {"[203.0.113.9] x\r\nfrom b [203.0.113.8]\r\n", {S("203.0.113.9")}, "203.0.113.9 203.0.113.8 "},
        {"from a [203.0.113.7]\r\nfrom b [203.0.113.6]", {S("203.0.113.7")}, "203.0.113.7 203.0.113.6 "},
        // Only the first pair counts: a host name or IPv6 literal first spoils the line.
        {"from mx.example [mx.example] ([192.0.2.5])", {}, ""},
        {"from a ([IPv6:2001:db8::1]) [192.0.2.5]", {}, ""},
        {"from a ([2001:db8::1])", {}, ""},
        // A "]" before the first "[" spoils the line too.
        {"from a] [192.0.2.6]", {}, ""},
        // Empty brackets and the all-ones address yield nothing.
        {"from a []\nfrom b [255.255.255.255]", {}, ""},
        // The same address twice is listed twice.
        {"by [192.0.2.7]\nby [192.0.2.7]\nby [192.0.2.8]", {S("192.0.2.7"), S("192.0.2.7")}, "192.0.2.7 192.0.2.7 192.0.2.8 "},
        // inet_addr's short forms are addresses, kept as written.
        {"from [10.1]\nfrom [0x7f.1]\nfrom [1]", {S("10.1"), S("0x7f.1")}, "10.1 0x7f.1 1 "},
        {"from [ 192.0.2.1]\nfrom [192.0.2.300]", {}, ""},
        // Private addresses stay in the lists; the check skips them later.
        {"from [10.0.0.1]\nfrom [192.0.2.9]", {S("10.0.0.1")}, "10.0.0.1 192.0.2.9 "},
    };
    for (const auto& c : cases) {
        const ReceivedAddresses r = ExtractReceivedAddresses(S(c.text));
        EXPECT_EQ(r.checking, c.checking) << c.text;
        EXPECT_EQ(r.foundSummary, S(c.found)) << c.text;
    }
}

TEST(ExtractReceivedAddresses, SummaryOfCheckingList)
{
    EXPECT_EQ(SummarizeAddresses({}), QString());
    EXPECT_EQ(SummarizeAddresses({S("a"), S("b")}), S("a b "));
}

TEST(ExtractReceivedAddresses, MegabytesOfHeaderTextInLinearTime)
{
    QString many;
    for (int i = 0; i < 200000; ++i)
        many += S("from host.example (host.example [192.0.2.1]) by mx.example with ESMTP\n");
    QString oneLine = S("[") + QString(4'000'000, QLatin1Char('1')) + S("]");
    QString noClose = QString(4'000'000, QLatin1Char('['));

    QElapsedTimer t;
    t.start();
    EXPECT_EQ(ExtractReceivedAddresses(many).checking.size(), 199999);
    EXPECT_TRUE(ExtractReceivedAddresses(oneLine).checking.isEmpty());
    EXPECT_TRUE(ExtractReceivedAddresses(oneLine, RelayFamilies::IPv4AndIPv6).checking.isEmpty());
    EXPECT_EQ(ExtractReceivedAddresses(many, RelayFamilies::IPv4AndIPv6).checking.size(), 199999);
    EXPECT_TRUE(ExtractReceivedAddresses(noClose).checking.isEmpty());
    // Quadratic work on these would take minutes; linear takes well under a second.
    EXPECT_LT(t.elapsed(), 20000);
}

TEST(IsPrivateAddress, BoundsOfTheFourRanges)
{
    const struct { const char* address; bool isPrivate; } cases[] = {
        {"10.0.0.0", true}, {"10.255.255.255", true}, {"127.0.0.1", true},
        {"127.255.255.255", true}, {"172.16.0.0", true}, {"172.31.255.255", true},
        {"192.168.0.0", true}, {"192.168.255.255", true},
        {"9.255.255.255", false}, {"11.0.0.0", false}, {"126.255.255.255", false},
        {"128.0.0.0", false}, {"172.15.255.255", false}, {"172.32.0.0", false},
        {"192.167.255.255", false}, {"192.169.0.0", false}, {"169.254.1.1", false},
        {"0.0.0.0", false}, {"224.0.0.1", false},
        // Classed by the value inet_addr gives a short form.
        {"10.1", true}, {"127.1", true}, {"0xAC.0x10.1", true}, {"0300.0250.1.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPrivateAddress(S(c.address)), c.isPrivate) << c.address;
}
