#include "rbl/dnsanswer.h"
#include "rbl/rblcheck.h"
#include "rbl/rblsettings.h"
#include "rblfixture.h"
#include "base/log.h"
#include "support/rawdns.h"

#include <ares.h>

#include <QElapsedTimer>
#include <QHash>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

using namespace rbltest;
using vtest::DnsAnswer;
using vtest::DnsQuestion;

namespace {

constexpr int kSoa = 6;

void Put16(QByteArray& out, int v)
{
    out.append(char((v >> 8) & 0xff));
    out.append(char(v & 0xff));
}

void Put32(QByteArray& out, quint32 v)
{
    Put16(out, int(v >> 16));
    Put16(out, int(v & 0xffff));
}

// The records DnsAnswer writes name the question by a 2-byte pointer; all their TTLs set.
QByteArray WithTtl(QByteArray answer, const DnsQuestion& q, quint32 ttl)
{
    const int count = (uchar(answer[6]) << 8) | uchar(answer[7]);
    qsizetype pos = q.query.size();
    for (int i = 0; i < count; ++i) {
        QByteArray t;
        Put32(t, ttl);
        answer.replace(pos + 6, 4, t);
        pos += 12 + ((uchar(answer[pos + 10]) << 8) | uchar(answer[pos + 11]));
    }
    return answer;
}

// The answer with an SOA record of the question's name in its authority section.
QByteArray WithSoa(QByteArray answer, quint32 ttl, quint32 minimum)
{
    QByteArray data("\2ns\0\4host\0", 10);
    for (quint32 v : {1u, 3600u, 600u, 86400u, minimum})
        Put32(data, v);
    Put16(answer, 0xc00c);
    Put16(answer, kSoa);
    Put16(answer, 1);
    Put32(answer, ttl);
    Put16(answer, int(data.size()));
    answer += data;
    answer[9] = char(uchar(answer[9]) + 1); // NSCOUNT
    return answer;
}

DnsQuestion Question(const char* name, int type)
{
    QByteArray query("\x12\x34\1\0\0\1\0\0\0\0\0\0", 12);
    for (const QByteArray& label : QByteArray(name).split('.')) {
        query.append(char(label.size()));
        query.append(label);
    }
    query.append('\0');
    Put16(query, type);
    Put16(query, 1);
    return DnsQuestion{query, S(name), type, false};
}

// Each message's lines without their time stamps.
QStringList Unstamped(const QByteArray& log)
{
    QStringList lines;
    for (const QByteArray& line : log.split('\n')) {
        if (!line.isEmpty())
            lines << QString::fromUtf8(line.mid(20));
    }
    return lines;
}

struct Outcome {
    int verdict = -1;
    QString result;
    QStringList log;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << o.verdict << " \"" << o.result.toStdString() << "\" [" << o.log.join(QStringLiteral(" | ")).toStdString()
        << "]";
}

// Counts the questions a responder was asked, by name and type, from its own thread.
class QuestionCount {
public:
    void Add(const DnsQuestion& q)
    {
        const std::lock_guard lock(m_mutex);
        ++m_counts[{q.name, q.type}];
    }
    int Of(const char* name, int type)
    {
        const std::lock_guard lock(m_mutex);
        return m_counts.value({S(name), type});
    }
    QHash<QPair<QString, int>, int> All()
    {
        const std::lock_guard lock(m_mutex);
        return m_counts;
    }

private:
    std::mutex m_mutex;
    QHash<QPair<QString, int>, int> m_counts;
};

// The zone z.test: healthy, its test point's answers kept `probeTtl`, and 192.0.2.1 listed
// with the reason "z", its answers kept `relayTtl`; nullopt for other names.
std::optional<QByteArray> ZoneZ(const DnsQuestion& q, quint32 probeTtl, quint32 relayTtl)
{
    if (q.name == QLatin1String("2.0.0.127.z.test"))
        return WithTtl(DnsAnswer(q).A(S("127.0.0.2")).Bytes(), q, probeTtl);
    if (q.name == QLatin1String("1.2.0.192.z.test"))
        return WithTtl(q.type == kA ? DnsAnswer(q).A(S("127.0.0.2")).Bytes() : DnsAnswer(q).Txt({"z"}).Bytes(), q, relayTtl);
    return std::nullopt;
}

} // namespace

TEST(AnswerLifetime, AsACachingResolverKeepsAnswers)
{
    using std::chrono::seconds;
    const DnsQuestion a = Question("1.2.0.192.z.test", kA);
    const QByteArray two = WithTtl(DnsAnswer(a).A(S("127.0.0.2")).A(S("127.0.0.3")).Bytes(), a, 300);
    QByteArray mixed = two;
    mixed.replace(a.query.size() + 12 + 4 + 6, 4, QByteArray("\0\0\0\x2d", 4)); // the second record: 45 s
    const QByteArray nx = DnsAnswer(a).Rcode(3).Bytes();
    const struct {
        const char* what;
        int status;
        QByteArray answer;
        std::optional<seconds> lifetime;
    } cases[] = {
        {"an answer: its TTL", ARES_SUCCESS, two, seconds(300)},
        {"several records: the least TTL", ARES_SUCCESS, mixed, seconds(45)},
        {"TTL 0: not kept", ARES_SUCCESS, WithTtl(two, a, 0), std::nullopt},
        {"a TTL with the top bit set counts as 0", ARES_SUCCESS, WithTtl(two, a, 0x80000000u), std::nullopt},
        {"no such name, SOA: its MINIMUM when less", ARES_ENOTFOUND, WithSoa(nx, 900, 30), seconds(30)},
        {"no such name, SOA: its TTL when less", ARES_ENOTFOUND, WithSoa(nx, 20, 3600), seconds(20)},
        {"no data, SOA", ARES_ENODATA, WithSoa(DnsAnswer(a).Bytes(), 600, 120), seconds(120)},
        {"no such name without SOA: not kept", ARES_ENOTFOUND, nx, std::nullopt},
        {"server failure: not kept", ARES_ESERVFAIL, WithSoa(DnsAnswer(a).Rcode(2).Bytes(), 600, 60), std::nullopt},
        {"time-out: not kept", ARES_ETIMEOUT, QByteArray(), std::nullopt},
        {"an SOA record cut short", ARES_ENOTFOUND, WithSoa(nx, 600, 60).chopped(4), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnswerLifetime(c.status, c.answer), c.lifetime) << c.what;
}

class AsyncCheckTest : public RBLTest {};

// A table of messages of every kind, checked one at a time with the blocking CheckRBL and all
// at once with StartCheck, unbounded and with only 3 queries on the wire: the same verdicts,
// result texts and log lines, the zone's state line in the first message that has a relay.
TEST_F(AsyncCheckTest, ManyInFlightGiveWhatOneAtATimeGives)
{
    vtest::Dnsmasq dns;
    dns.Wildcard(S("world.test"), S("127.0.0.2"));
    for (const char* zone : {"notxt.test", "txt.test", "second.test"})
        HealthyZone(dns, S(zone));
    dns.A(S("1.2.0.192.notxt.test"), S("127.0.0.2"));
    dns.A(S("5.113.0.203.notxt.test"), S("127.0.0.2"));
    dns.A(S("1.2.0.192.txt.test"), S("127.0.0.2")).Txt(S("1.2.0.192.txt.test"), {S("Listed by txt.test")});
    dns.A(S("7.100.51.198.second.test"), S("127.0.0.9")).Txt(S("7.100.51.198.second.test"), {S("second")});
    ASSERT_TRUE(dns.Start());
    UseRBL(dns.ServerSetting(), S("world.test;notxt.test;txt.test;second.test;"));

    const QList<QStringList> kinds = {
        {S("192.0.2.1")},                       // listed after a zone without TXT
        {S("198.51.100.99")},                   // clean
        {S("10.1.2.3"), S("192.168.0.1")},      // private only
        {S("198.51.100.7"), S("192.0.2.1")},    // two listed: the first address
        {},                                     // no relay
        {S("203.0.113.5")},                     // listed in A only: not listed
        {S("172.16.0.1"), S("198.51.100.99"), S("192.0.2.1")},
    };
    QStringList messages;
    for (int i = 0; i < 42; ++i)
        messages << ReceivedVia(kinds[i % kinds.size()]);

    std::vector<Outcome> oneAtATime;
    {
        RBLChecker checker;
        for (const QString& m : messages) {
            QByteArray log;
            Outcome o;
            {
                LogRedirect redirect(&log);
                o.verdict = checker.CheckRBL(m, o.result);
            }
            o.log = Unstamped(log);
            oneAtATime.push_back(o);
        }
    }
    ASSERT_EQ(oneAtATime[0].log.size(), 4);
    EXPECT_EQ(oneAtATime[0].log[2], S("[RBLZone] world.test: lists the world, not used"));
    EXPECT_EQ(oneAtATime[0].result, S("192.0.2.1 txt.test: Listed by txt.test"));
    EXPECT_EQ(oneAtATime[3].result, S("198.51.100.7 second.test: second"));
    EXPECT_EQ(oneAtATime[5].result, S("OK"));

    for (const int maxQueries : {0, 3}) {
        SCOPED_TRACE(maxQueries);
        ASSERT_TRUE(WriteSettingText(Settings::kRBL, Settings::kMaxQueries, QString::number(maxQueries)));
        RBLChecker checker;
        std::vector<Outcome> atOnce(messages.size());
        for (qsizetype i = 0; i < messages.size(); ++i) {
            checker.StartCheck(messages[i], [&atOnce, i](const RBLOutcome& o) {
                EXPECT_TRUE(o.checked);
                atOnce[i] = {o.verdict, o.resultText, Unstamped(o.log)};
            });
        }
        EXPECT_EQ(checker.ChecksInFlight(), messages.size());
        checker.RunUntilIdle();
        EXPECT_EQ(checker.ChecksInFlight(), 0);
        EXPECT_EQ(atOnce, oneAtATime);
        EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt"))); // the caller writes the blocks
    }
}

TEST_F(AsyncCheckTest, OffCompletesWithNothingLogged)
{
    ASSERT_TRUE(WriteSettingFlag(Settings::kRBL, Settings::kEnabled, 0));
    UseRBL(S("127.0.0.1:1"), S("txt.test;"));
    RBLChecker checker;
    int completions = 0;
    checker.StartCheck(ReceivedVia({S("192.0.2.1")}), [&](const RBLOutcome& o) {
        EXPECT_FALSE(o.checked);
        EXPECT_TRUE(o.log.isEmpty());
        ++completions;
    });
    EXPECT_EQ(completions, 0); // completions run only from the drive calls
    EXPECT_EQ(checker.Run(), 1);
    EXPECT_EQ(completions, 1);
}

// Checks of the same relay in flight at once ask each question once; answers with TTL 0 are
// never kept, so the next round asks again.
TEST_F(AsyncCheckTest, IdenticalQuestionsInFlightAreAskedOnce)
{
    QuestionCount asked;
    vtest::RawDnsResponder server([&](const DnsQuestion& q) -> std::optional<QByteArray> {
        asked.Add(q);
        if (const std::optional<QByteArray> z = ZoneZ(q, 0, 0))
            return z;
        return DnsAnswer(q).Rcode(3).Bytes();
    });
    UseRBL(server.ServerSetting(), S("z.test;"));
    RBLChecker checker;
    for (int round = 1; round <= 2; ++round) {
        int listed = 0;
        for (int i = 0; i < 20; ++i) {
            checker.StartCheck(ReceivedVia({S("192.0.2.1")}), [&](const RBLOutcome& o) {
                listed += o.resultText == QLatin1String("192.0.2.1 z.test: z");
            });
        }
        checker.RunUntilIdle();
        EXPECT_EQ(listed, 20);
        EXPECT_EQ(asked.Of("1.2.0.192.z.test", kA), round);
        EXPECT_EQ(asked.Of("1.2.0.192.z.test", kTxt), round);
    }
    // The zone's test points once: its health is kept across checks.
    EXPECT_EQ(asked.Of("2.0.0.127.z.test", kA), 1);
    EXPECT_EQ(asked.Of("1.0.0.127.z.test", kA), 1);
}

// Answers are kept for their TTL, name errors for their SOA's, and asked again after it; a
// name error without SOA is asked every time. The verdict never changes.
TEST_F(AsyncCheckTest, AnswersAreKeptForTheirTtl)
{
    QuestionCount asked;
    vtest::RawDnsResponder server([&](const DnsQuestion& q) -> std::optional<QByteArray> {
        asked.Add(q);
        if (const std::optional<QByteArray> z = ZoneZ(q, 600, 60))
            return z;
        if (q.name == QLatin1String("99.100.51.198.z.test"))
            return DnsAnswer(q).Rcode(3).Bytes();
        return WithSoa(DnsAnswer(q).Rcode(3).Bytes(), 900, 30);
    });
    UseRBL(server.ServerSetting(), S("z.test;"));
    TestClock clock;
    RBLChecker checker(clock.Function());
    const struct {
        int at; // seconds after the first check
        int listedA, listedTxt, withSoa, withoutSoa;
    } steps[] = {
        {0, 1, 1, 1, 1},
        {29, 1, 1, 1, 2},
        {31, 1, 1, 2, 3},
        {59, 1, 1, 2, 4},
        {61, 2, 2, 3, 5}, // the SOA answer of second 31 ends at 61 too
    };
    const auto start = clock.now;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        clock.now = start + std::chrono::seconds(s.at);
        QString result;
        EXPECT_EQ(checker.CheckRBL(ReceivedVia({S("198.51.100.98"), S("198.51.100.99"), S("192.0.2.1")}), result), 1);
        EXPECT_EQ(result, S("192.0.2.1 z.test: z"));
        EXPECT_EQ(asked.Of("1.2.0.192.z.test", kA), s.listedA);
        EXPECT_EQ(asked.Of("1.2.0.192.z.test", kTxt), s.listedTxt);
        EXPECT_EQ(asked.Of("98.100.51.198.z.test", kA), s.withSoa);
        EXPECT_EQ(asked.Of("99.100.51.198.z.test", kA), s.withoutSoa);
    }
    EXPECT_EQ(asked.Of("2.0.0.127.z.test", kA), 1);
}

// A server that never answers: no more than [RBL] "MaxQueries" questions go out until the
// first ones give up; every check still ends within its bound of its first question sent,
// unanswered: its message waits.
TEST_F(AsyncCheckTest, QueriesOnTheWireStayWithinTheBound)
{
    std::mutex mutex;
    QHash<QPair<QString, int>, qint64> firstAsked; // ms after the checks began
    QElapsedTimer timer;
    timer.start();
    vtest::RawDnsResponder silent([&](const DnsQuestion& q) -> std::optional<QByteArray> {
        const std::lock_guard lock(mutex);
        if (!firstAsked.contains({q.name, q.type}))
            firstAsked.insert({q.name, q.type}, timer.elapsed());
        return std::nullopt;
    });
    UseRBL(silent.ServerSetting(), S("a.test;b.test;"));
    ASSERT_TRUE(WriteSettingText(Settings::kRBL, Settings::kMaxQueries, QStringLiteral("5")));
    RBLChecker checker;
    std::vector<qint64> ended(6, -1);
    std::vector<QStringList> names(6);
    timer.restart();
    for (int i = 0; i < 6; ++i) {
        const QStringList relays{QStringLiteral("198.51.100.%1").arg(2 * i + 1), QStringLiteral("198.51.100.%1").arg(2 * i + 2)};
        for (const QString& r : relays)
            for (const char* zone : {"a.test", "b.test"})
                names[size_t(i)] << MakeRBLQueryName(SplitRBLAddress(r), S(zone));
        checker.StartCheck(ReceivedVia(relays), [&, i](const RBLOutcome& o) {
            EXPECT_EQ(o.resultText, QString());
            EXPECT_EQ(o.unanswered, (QStringList{S("a.test"), S("b.test")}));
            ended[size_t(i)] = timer.elapsed();
        });
    }
    checker.RunUntilIdle();
    const std::lock_guard lock(mutex);
    for (size_t i = 0; i < ended.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(ended[i], 0);
        qint64 first = std::numeric_limits<qint64>::max();
        for (const QString& n : names[i])
            first = std::min(first, firstAsked.value({n, kA}, first));
        ASSERT_LT(first, std::numeric_limits<qint64>::max());
        EXPECT_LT(ended[i] - first, 5000);
    }
    // 4 test points and 24 relay names wanted; before the first try times out (800 ms) only 5
    // went out, and more followed once those gave up.
    int early = 0;
    for (const qint64 ms : firstAsked)
        early += ms < 700;
    EXPECT_EQ(early, 5);
    EXPECT_GT(firstAsked.size(), 5);
}

// The blocking check runs on the same channel beside checks in flight; a changed zone list
// first runs the checks in flight to their end, each judged by the list it began with.
// A change of the zones ends the checks in flight at once, without waiting for the wire: what
// they have is their verdict, and what they lack is no answer, also on a last try, so that
// their messages are tried again with the new zones rather than passed as clean.
TEST_F(AsyncCheckTest, BlockingChecksAndChangedSettingsBesideChecksInFlight)
{
    vtest::RawDnsResponder server([](const DnsQuestion& q) -> std::optional<QByteArray> {
        if (const std::optional<QByteArray> z = ZoneZ(q, 0, 0))
            return z;
        return DnsAnswer(q).Rcode(3).Bytes();
    });
    UseRBL(server.ServerSetting(), S("z.test;"));
    RBLChecker checker;
    const QString received = ReceivedVia({S("192.0.2.1")});
    QStringList results;
    QList<QStringList> unanswered;
    const auto collect = [&](const RBLOutcome& o) {
        results << o.resultText;
        unanswered << o.unanswered;
    };
    checker.StartCheck(received, collect);
    QString blocking;
    EXPECT_EQ(checker.CheckRBL(received, blocking), 1);
    EXPECT_EQ(blocking, S("192.0.2.1 z.test: z"));
    checker.StartCheck(received, collect);
    UseRBL(server.ServerSetting(), S("y.test;z.test;"));
    checker.StartCheck(received, collect, true); // its questions just sent
    UseRBL(server.ServerSetting(), S("y.test;"));
    checker.StartCheck(received, collect);
    // The checks of the earlier zones ended within StartCheck, with no turn of the channel.
    EXPECT_EQ(results.size(), 3);
    checker.RunUntilIdle();
    EXPECT_EQ(results, (QStringList{S("192.0.2.1 z.test: z"), QString(), QString(), S("OK")}));
    EXPECT_EQ(unanswered, (QList<QStringList>{{}, {S("z.test")}, {S("y.test"), S("z.test")}, {}}));
}

// A caller with other work drives the channel in short turns: a turn ends by its time limit
// whatever the zones do, and a turn of no time at all still takes in the answers that came.
TEST_F(AsyncCheckTest, RunEndsByItsTimeLimitAndATurnOfNoTimeTakesInWhatCame)
{
    std::atomic<bool> answer{false};
    vtest::RawDnsResponder server([&](const DnsQuestion& q) -> std::optional<QByteArray> {
        if (!answer)
            return std::nullopt; // silent
        return DnsAnswer(q).Rcode(3).Bytes();
    });
    UseRBL(server.ServerSetting(), S("z.test;"));
    RBLChecker checker;
    int completions = 0;
    checker.StartCheck(ReceivedVia({S("192.0.2.1")}), [&](const RBLOutcome&) { ++completions; });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(checker.Run(1, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)), 0);
    EXPECT_GE(timer.elapsed(), 90);
    EXPECT_LT(timer.elapsed(), 2000); // far below the check's own bound
    EXPECT_EQ(checker.ChecksInFlight(), 1);

    // The server's try times out and c-ares asks again; this time the answer comes. Turns of
    // no time take it in only after many of them: one that waited for the time-out would
    // have taken in the answer in the first or second turn.
    answer = true;
    int turns = 0;
    for (; turns < 2000 && completions == 0; ++turns) {
        checker.Run(1, std::chrono::steady_clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(completions, 1);
    EXPECT_GT(turns, 2) << "a turn of no time waited";
    EXPECT_EQ(checker.ChecksInFlight(), 0);
}

// A listed relay at the top, then tens of thousands of forged Received lines, each naming an
// address of its own, through a resolver that answers after 50 ms: the listing's TXT follow-up
// goes out right behind its A answer, ahead of the forged lines' questions, so the message is
// judged spam long before those could all be asked.
TEST_F(AsyncCheckTest, AListedRelayAheadOfManyForgedLinesIsJudgedSpam)
{
    vtest::RawDnsResponder server(
        [](const DnsQuestion& q) -> std::optional<QByteArray> {
            if (const std::optional<QByteArray> z = ZoneZ(q, 300, 300))
                return z;
            return DnsAnswer(q).Rcode(3).Bytes();
        },
        std::chrono::milliseconds(50));
    UseRBL(server.ServerSetting(), S("z.test;"));
    QStringList relays{S("192.0.2.1")};
    for (int i = 0; i < 30000; ++i)
        relays << QStringLiteral("44.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
    RBLChecker checker;
    const RBLOutcome o = checker.CheckNow(ReceivedVia(relays));
    EXPECT_EQ(o.verdict, 1);
    EXPECT_EQ(o.resultText, S("192.0.2.1 z.test: z"));
}
