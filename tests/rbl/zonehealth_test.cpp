#include "rbl/rblcheck.h"
#include "rblfixture.h"
#include "support/rawdns.h"

#include <atomic>

using namespace rbltest;
using vtest::DnsAnswer;
using vtest::DnsQuestion;

namespace {

const ProbeAnswer kNoAnswer{};
const ProbeAnswer kNoRecord{ProbeAnswer::NoRecord, {}};
const ProbeAnswer kBadName{ProbeAnswer::BadName, {}};
ProbeAnswer Addr(const char* a) { return {ProbeAnswer::Address, S(a)}; }

} // namespace

TEST(JudgeZoneProbe, ByTheTwoTestPoints)
{
    const struct {
        ProbeAnswer listed, unlisted;
        ZoneJudgement::Condition condition;
        const char* text;
    } cases[] = {
        {Addr("127.0.0.2"), kNoRecord, ZoneJudgement::Healthy, "healthy"},
        {Addr("127.0.0.10"), Addr("127.0.1.1"), ZoneJudgement::Healthy, "healthy"},
        {Addr("127.0.0.2"), Addr("127.0.0.2"), ZoneJudgement::ListsWorld, "lists the world, not used"},
        {kNoAnswer, Addr("127.0.0.4"), ZoneJudgement::ListsWorld, "lists the world, not used"},
        {Addr("127.255.255.254"), kNoRecord, ZoneJudgement::Blind,
         "blind (answer 127.255.255.254: queries through public resolvers are refused), not used"},
        {kNoAnswer, Addr("127.255.255.255"), ZoneJudgement::Blind,
         "blind (answer 127.255.255.255: too many queries), not used"},
        {Addr("127.255.255.200"), Addr("127.0.0.2"), ZoneJudgement::Blind,
         "blind (answer 127.255.255.200: an error code), not used"},
        {kNoRecord, kNoRecord, ZoneJudgement::NoTestPoint, "no test point"},
        {Addr("10.0.0.2"), kNoRecord, ZoneJudgement::NoTestPoint, "no test point"},
        {kNoAnswer, kNoRecord, ZoneJudgement::Down, "down (no answer), not used while other zones answer"},
        {Addr("127.0.0.2"), kNoAnswer, ZoneJudgement::Down, "down (no answer), not used while other zones answer"},
        {kBadName, kBadName, ZoneJudgement::Invalid, "invalid name, not used"},
        {Addr("127.0.0.2"), kBadName, ZoneJudgement::Invalid, "invalid name, not used"},
    };
    for (const auto& c : cases) {
        const ZoneJudgement j = JudgeZoneProbe(c.listed, c.unlisted);
        EXPECT_EQ(j.condition, c.condition) << c.text;
        EXPECT_EQ(j.Text(), S(c.text));
        // A down zone is passed over only while others answer (ZoneHealth::UseOf).
        EXPECT_EQ(j.PassedOver(), c.condition == ZoneJudgement::ListsWorld || c.condition == ZoneJudgement::Blind
                                      || c.condition == ZoneJudgement::Invalid);
    }
}

class ZoneHealthCheckTest : public RBLTest {};

// Every zone but the last lists 192.0.2.1 with a reason, so a zone that is not passed over
// shows in the verdict.
TEST_F(ZoneHealthCheckTest, DeadOrBlockedZonesNeverJudge)
{
    vtest::RawDnsResponder silent([](const DnsQuestion&) { return std::nullopt; });
    vtest::Dnsmasq dns;
    dns.Wildcard(S("world.test"), S("127.0.0.2")).Txt(S("1.2.0.192.world.test"), {S("everything")});
    dns.Zone(S("blind.test"))
        .A(S("2.0.0.127.blind.test"), S("127.255.255.254"))
        .A(S("1.2.0.192.blind.test"), S("127.0.0.2"))
        .Txt(S("1.2.0.192.blind.test"), {S("not to be trusted")});
    dns.Zone(S("notp.test")).A(S("1.2.0.192.notp.test"), S("127.0.0.2")).Txt(S("1.2.0.192.notp.test"), {S("no tp")});
    // Its test points are asked of a server that never answers; the relay's names are not.
    dns.Forward(S("0.0.127.quiet.test"), silent.Port());
    dns.Zone(S("quiet.test")).A(S("1.2.0.192.quiet.test"), S("127.0.0.2")).Txt(S("1.2.0.192.quiet.test"), {S("quiet")});
    HealthyZone(dns, S("txt.test"));
    dns.A(S("1.2.0.192.txt.test"), S("127.0.0.2")).Txt(S("1.2.0.192.txt.test"), {S("healthy list")});
    ASSERT_TRUE(dns.Start());

    const struct {
        const char* zones;
        const char* result;
        const char* zoneLine; // the one [RBLZone] line of the first check, or none
        const char* state;
    } cases[] = {
        {"world.test;txt.test;", "192.0.2.1 txt.test: healthy list", "world.test: lists the world, not used",
         "lists the world, not used"},
        {"blind.test;txt.test;", "192.0.2.1 txt.test: healthy list",
         "blind.test: blind (answer 127.255.255.254: queries through public resolvers are refused), not used",
         "blind (answer 127.255.255.254: queries through public resolvers are refused), not used"},
        {"notp.test;txt.test;", "192.0.2.1 notp.test: no tp", "notp.test: no test point", "no test point"},
        // Test points without an answer: down, and passed over while txt.test answers.
        {"quiet.test;txt.test;", "192.0.2.1 txt.test: healthy list",
         "quiet.test: down (no answer), not used while other zones answer",
         "down (no answer), not used while other zones answer"},
        {"world.test;", "OK", "world.test: lists the world, not used", "lists the world, not used"},
        // A label longer than 63 bytes: the library refuses the name before anything is sent.
        {"a123456789b123456789c123456789d123456789e123456789f123456789g1234.test;txt.test;",
         "192.0.2.1 txt.test: healthy list",
         "a123456789b123456789c123456789d123456789e123456789f123456789g1234.test: invalid name, not used",
         "invalid name, not used"},
        {"txt.test;", "192.0.2.1 txt.test: healthy list", nullptr, "healthy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zones);
        UseRBL(dns.ServerSetting(), S(c.zones));
        RBLChecker checker;
        const QString zone = S(c.zones).section(QLatin1Char(';'), 0, 0);
        // Twice: the state is logged once, when it is learned.
        for (int round = 0; round < 2; ++round) {
            QFile::remove(QStringLiteral("log.txt"));
            QString result;
            EXPECT_EQ(checker.CheckRBL(ReceivedVia({S("192.0.2.1")}), result), S(c.result) != QLatin1String("OK"));
            EXPECT_EQ(result, S(c.result));
            QStringList expected{QStringLiteral("[Received] 192.0.2.1 203.0.113.250 "),
                                 QStringLiteral("[Checking] 192.0.2.1 ")};
            if (c.zoneLine && round == 0)
                expected << QStringLiteral("[RBLZone] ") + S(c.zoneLine);
            expected << QStringLiteral("[RBLResult] ") + S(c.result);
            EXPECT_EQ(LogLines(), expected) << "round " << round;
            EXPECT_EQ(checker.ZoneStateText(zone), S(c.state));
        }
    }
}

TEST_F(ZoneHealthCheckTest, ProbedAgainAfterTheInterval)
{
    // A zone that lists the world until it is mended; its test-point queries are counted.
    std::atomic<bool> mended{false};
    std::atomic<int> probes{0};
    vtest::RawDnsResponder server([&](const DnsQuestion& q) -> std::optional<QByteArray> {
        if (q.name == QLatin1String("2.0.0.127.flip.test")) {
            ++probes;
            return DnsAnswer(q).A(S("127.0.0.2")).Bytes();
        }
        if (q.name == QLatin1String("1.0.0.127.flip.test") && !mended)
            return DnsAnswer(q).A(S("127.0.0.2")).Bytes();
        if (q.name == QLatin1String("1.2.0.192.flip.test"))
            return q.type == 1 ? DnsAnswer(q).A(S("127.0.0.2")).Bytes() : DnsAnswer(q).Txt({"flip"}).Bytes();
        return DnsAnswer(q).Rcode(3).Bytes();
    });
    UseRBL(server.ServerSetting(), S("flip.test;"));
    TestClock clock;
    RBLChecker checker(clock.Function());
    const auto check = [&] {
        QFile::remove(QStringLiteral("log.txt"));
        QString result;
        checker.CheckRBL(ReceivedVia({S("192.0.2.1")}), result);
        return result;
    };
    EXPECT_EQ(check(), QStringLiteral("OK"));
    EXPECT_TRUE(LogLines().contains(QStringLiteral("[RBLZone] flip.test: lists the world, not used")));
    mended = true;
    clock.now += std::chrono::minutes(29);
    EXPECT_EQ(check(), QStringLiteral("OK")); // still judged by the probe of 29 minutes ago
    EXPECT_EQ(probes, 1);
    clock.now += std::chrono::minutes(2);
    EXPECT_EQ(check(), QStringLiteral("192.0.2.1 flip.test: flip"));
    EXPECT_EQ(probes, 2);
    EXPECT_TRUE(LogLines().contains(QStringLiteral("[RBLZone] flip.test: healthy")));
    EXPECT_EQ(checker.ZoneStateText(S("flip.test")), QStringLiteral("healthy"));

    // A new zone list forgets what was learned: the zone is probed at once.
    UseRBL(server.ServerSetting(), S("flip.test;txt.test;"));
    check();
    EXPECT_EQ(probes, 3);
}

// Down zones are passed over while another zone answers; when none answers the resolver is out
// and every zone stays in use. An answer brings a down zone back and makes it due for a probe.
TEST(ZoneHealth, DownZonesAndTheOutageOfEveryZone)
{
    TestClock clock;
    ZoneHealth health(clock.Function());
    health.UseConfiguration({S("a.test"), S("b.test"), S("bad.test")}, S("127.0.0.1:53"), {});
    const ZoneJudgement down{ZoneJudgement::Down, {}};

    ASSERT_TRUE(health.BeginProbe(S("a.test")));
    EXPECT_EQ(health.EndProbe(S("a.test"), down), S("a.test: down (no answer), not used while other zones answer"));
    EXPECT_EQ(health.UseOf(S("a.test")), ZoneHealth::Use::PassedOver); // b.test is not known to be down
    EXPECT_FALSE(health.NoZoneAnswers());
    EXPECT_EQ(health.MarkInvalid(S("bad.test")), S("bad.test: invalid name, not used"));
    EXPECT_EQ(health.MarkInvalid(S("bad.test")), std::nullopt); // logged once
    EXPECT_EQ(health.UseOf(S("bad.test")), ZoneHealth::Use::PassedOver);

    ASSERT_TRUE(health.BeginProbe(S("b.test")));
    EXPECT_EQ(health.UseOf(S("b.test")), ZoneHealth::Use::Probing);
    EXPECT_FALSE(health.NoZoneAnswers());
    EXPECT_TRUE(health.EndProbe(S("b.test"), down));
    EXPECT_TRUE(health.NoZoneAnswers()); // the invalid zone aside, nothing answers
    EXPECT_EQ(health.UseOf(S("a.test")), ZoneHealth::Use::InUse);
    EXPECT_EQ(health.UseOf(S("b.test")), ZoneHealth::Use::InUse);

    // Probed again after a minute, not before; a second "down" is not logged again.
    EXPECT_FALSE(health.BeginProbe(S("a.test")));
    clock.now += ZoneHealth::kDownProbeInterval;
    ASSERT_TRUE(health.BeginProbe(S("a.test")));
    EXPECT_EQ(health.EndProbe(S("a.test"), down), std::nullopt);

    // An answer from b.test: the outage is over, a.test passed over again, b.test due.
    EXPECT_TRUE(health.NoteAnswer(S("b.test")));
    EXPECT_FALSE(health.NoteAnswer(S("b.test")));
    EXPECT_FALSE(health.NoZoneAnswers());
    EXPECT_EQ(health.UseOf(S("a.test")), ZoneHealth::Use::PassedOver);
    EXPECT_EQ(health.UseOf(S("b.test")), ZoneHealth::Use::InUse);
    ASSERT_TRUE(health.BeginProbe(S("b.test")));
    EXPECT_EQ(health.EndProbe(S("b.test"), {ZoneJudgement::Healthy, {}}), S("b.test: healthy"));

    // A healthy zone whose lookups go unanswered is probed again soon, not after half an hour.
    EXPECT_FALSE(health.BeginProbe(S("b.test")));
    health.ProbeSoon(S("b.test"));
    EXPECT_FALSE(health.BeginProbe(S("b.test"))); // probed less than a minute ago
    clock.now += ZoneHealth::kDownProbeInterval;
    health.ProbeSoon(S("b.test"));
    EXPECT_TRUE(health.BeginProbe(S("b.test")));
}
