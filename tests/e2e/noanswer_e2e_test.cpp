// No answer is not "not listed": a message whose zone gives no answer stays unmarked, is logged
// with the zone, and is screened again later; a whole outage is logged once and counted by
// --scan; --check says which zone did not answer.

#include "e2esupport.h"

#include "settings/settings.h"
#include "support/process.h"
#include "support/rawdns.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace e2e;
using vtest::DnsAnswer;
using vtest::DnsQuestion;

const QString kListedMark = QStringLiteral("203.0.113.7 bl.test: Listed for testing");

// The zone bl.test as e2esupport's dnsmasq serves it, but switchable: silent (every query
// dropped), refusing, or answering.
class SwitchableZone {
public:
    enum Mode { Silent, Refusing, Answering };

    explicit SwitchableZone(Mode mode) : m_mode(mode) {}
    void Set(Mode mode) { m_mode = mode; }
    QString ServerSetting() const { return m_server.ServerSetting(); }

private:
    std::optional<QByteArray> Answer(const DnsQuestion& q) const
    {
        switch (m_mode.load()) {
        case Silent: return std::nullopt;
        case Refusing: return DnsAnswer(q).Rcode(5).Bytes();
        case Answering: break;
        }
        const bool listed = q.name == QLatin1String("7.113.0.203.bl.test");
        if (!listed && q.name != QLatin1String("2.0.0.127.bl.test"))
            return DnsAnswer(q).Rcode(3).Bytes();
        if (q.type == 16)
            return DnsAnswer(q).Txt({listed ? QByteArray(kReason) : QByteArray("test point")}).Bytes();
        return DnsAnswer(q).A(QStringLiteral("127.0.0.2")).Bytes();
    }

    std::atomic<Mode> m_mode;
    vtest::RawDnsResponder m_server{[this](const DnsQuestion& q) { return Answer(q); }};
};

void UseZone(const QString& servers, const QString& retryMinutes = QStringLiteral("0.02;0.02;0.02;0.02;0.02;0.02;"))
{
    WriteSettings(nullptr, QStringLiteral("[RBL]\nServerList=bl.test;\nDnsServers=%1\nRetryMinutes=%2\n")
                               .arg(servers, retryMinutes));
}

// A loopback UDP port nothing listens on: queries to it are refused at once.
QString ClosedPort()
{
    return QStringLiteral("127.0.0.1:%1").arg(vtest::FreeLoopbackPort(SOCK_DGRAM));
}

int Count(const QStringList& lines, const QString& line) { return int(lines.count(line)); }

bool WaitForLogLine(const QString& start, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    do {
        for (const QString& line : LogLines())
            if (line.startsWith(start))
                return true;
        QThread::msleep(20);
    } while (t.elapsed() < timeoutMs);
    return false;
}

} // namespace

TEST(NoAnswer, AZoneThatNeverAnswersLeavesTheMessageWaitingUntilItAnswers)
{
    SwitchableZone zone(SwitchableZone::Silent);
    UseZone(zone.ServerSetting());
    const QString name = Deliver(Inbox(), QStringLiteral("1700000001.listed.host"), Fixture(QStringLiteral("listed.eml")));
    Headless headless;
    ASSERT_TRUE(headless.Start());
    ASSERT_TRUE(WaitForLogLine(QStringLiteral("[Retry] "), 20000));
    // Not marked "OK" as if the zone had said NXDOMAIN: unmarked where it was.
    const QString waiting = FindMessage(Inbox(), name);
    ASSERT_FALSE(waiting.isEmpty());
    EXPECT_EQ(Marks(vtest::ReadFile(waiting)), QStringList{});
    // Undecided: the log says which zone failed and when it is tried again, and holds none of
    // the message's lines yet.
    QStringList lines = LogLines();
    EXPECT_EQ(lines.first(), QStringLiteral("[RBL] no DNS blacklist zone answers: messages wait and are screened again later"))
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.value(1), QStringLiteral("[Retry] ") + waiting
                                  + QStringLiteral(": no answer from bl.test; screened again in 0.02 minutes"));
    EXPECT_EQ(Count(lines, QStringLiteral("[MsgID] <listed@e2e.test>")), 0);

    // The mail client moves it to cur/ meanwhile; the zone answers again: the real verdict.
    QFile::rename(waiting, Inbox() + QStringLiteral("/cur/") + name + QStringLiteral(":2,S"));
    zone.Set(SwitchableZone::Answering);
    QElapsedTimer t;
    t.start();
    QString marked;
    // The copy lies in Spam before the original goes: done once both are so.
    while (((marked = FindMessage(SpamFolder(), name)).isEmpty() || !FindMessage(Inbox(), name).isEmpty())
           && t.elapsed() < 30000)
        QThread::msleep(20);
    ASSERT_FALSE(marked.isEmpty());
    EXPECT_TRUE(marked.contains(QLatin1String("/cur/"))) << marked.toStdString();
    EXPECT_EQ(Marks(vtest::ReadFile(marked)), QStringList{kListedMark});
    EXPECT_TRUE(FindMessage(Inbox(), name).isEmpty());
    EXPECT_EQ(headless.Stop(), 0);
    lines = LogLines();
    EXPECT_EQ(Count(lines, QStringLiteral("[RBL] no DNS blacklist zone answers: messages wait and are screened again later")), 1);
    EXPECT_EQ(Count(lines, QStringLiteral("[RBL] the DNS blacklist zones answer again")), 1);
    // The message's lines, once, when it was decided.
    EXPECT_EQ(Count(lines, QStringLiteral("[MsgID] <listed@e2e.test>")), 1);
    EXPECT_EQ(Count(lines, QStringLiteral("[RBLResult] ") + kListedMark), 1);
}

TEST(NoAnswer, AfterTheLastTryTheMessageIsMarkedWithWhatAnswered)
{
    SwitchableZone zone(SwitchableZone::Refusing);
    UseZone(zone.ServerSetting(), QStringLiteral("0.01;"));
    const QString name = Deliver(Inbox(), QStringLiteral("1700000002.clean.host"), Fixture(QStringLiteral("clean.eml")));
    Headless headless;
    ASSERT_TRUE(headless.Start());
    ASSERT_TRUE(WaitForMarks(name, 1, 30000));
    EXPECT_EQ(headless.Stop(), 0);
    EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(Inbox(), name))), QStringList{QStringLiteral("OK")});
    const QStringList lines = LogLines();
    // The first try waits, the second is the last: no zone answered, so nothing is listed.
    int retries = 0;
    for (const QString& line : lines)
        retries += line.startsWith(QLatin1String("[Retry] ")) && line.endsWith(QLatin1String(": no answer from bl.test; screened again in 0.01 minutes"));
    EXPECT_EQ(retries, 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(Count(lines, QStringLiteral("[MsgID] <clean@e2e.test>")), 1);
    EXPECT_EQ(Count(lines, QStringLiteral("[RBLResult] OK")), 1);
}

TEST(NoAnswer, AScanDuringAnOutageCountsTheMessagesThatWait)
{
    UseZone(ClosedPort());
    const QString listed = Deliver(Inbox(), QStringLiteral("1700000003.listed.host"), Fixture(QStringLiteral("listed.eml")));
    const QString clean = Deliver(Inbox(), QStringLiteral("1700000004.clean.host"), Fixture(QStringLiteral("clean.eml")));
    // Without a Received field nothing is asked: it is judged at once.
    const QString none = Deliver(Inbox(), QStringLiteral("1700000005.none.host"), Fixture(QStringLiteral("noreceived.eml")));
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")}, 60000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(QString::fromUtf8(r.out), QStringLiteral("Screened 3 messages: 0 spam, 0 already marked, 0 failed.\n"
                                                       "2 messages wait for DNS and will be screened again.\n"));
    for (const QString& waiting : {listed, clean})
        EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(Inbox(), waiting))), QStringList{}) << waiting.toStdString();
    EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(Inbox(), none))), QStringList{QString()});
    const QStringList lines = LogLines();
    EXPECT_EQ(Count(lines, QStringLiteral("[RBL] no DNS blacklist zone answers: messages wait and are screened again later")), 1)
        << lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& waiting : {listed, clean})
        EXPECT_EQ(Count(lines, QStringLiteral("[Retry] ") + Inbox() + QStringLiteral("/new/") + waiting
                                   + QStringLiteral(": no answer from bl.test; screened again by a later scan")),
                  1);
    EXPECT_EQ(Count(lines, QStringLiteral("[MsgID] <listed@e2e.test>")), 0);
}

TEST(NoAnswer, CheckNamesTheZoneThatGaveNoAnswerAndExits2)
{
    SwitchableZone zone(SwitchableZone::Refusing);
    UseZone(zone.ServerSetting());
    const QString path = vtest::TestRoot() + QStringLiteral("/listed.eml");
    ASSERT_TRUE(vtest::WriteFile(path, Fixture(QStringLiteral("listed.eml"))));
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--check"), path});
    EXPECT_EQ(r.exitCode, 2);
    const QStringList lines = StripStamps(r.out);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), QStringLiteral("<no stamp> Verdict: no answer from bl.test"));
}
