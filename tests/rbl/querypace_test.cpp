#include "rbl/rblcheck.h"
#include "rbl/rblsettings.h"
#include "rblfixture.h"
#include "support/rawdns.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <mutex>

using namespace rbltest;
using vtest::DnsAnswer;
using vtest::DnsQuestion;

namespace {

// The window sizes the query diagnostics name, in order.
std::mutex g_mutex;
std::vector<int> g_windows;

void CollectWindows(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    static const QRegularExpression size(QStringLiteral("^query window (\\d+) "));
    if (QLatin1String(context.category) != QLatin1String("vellory.rbl"))
        return;
    if (const QRegularExpressionMatch m = size.match(message); m.hasMatch()) {
        const std::lock_guard lock(g_mutex);
        g_windows.push_back(m.captured(1).toInt());
    }
}

// Relay i of the test: every seventh one listed.
QString Relay(int i) { return QStringLiteral("198.51.%1.%2").arg(i / 250).arg(i % 250 + 1); }
bool Listed(int i) { return i % 7 == 3; }

} // namespace

// A resolver that drops every query beyond 100 outstanding, answering the rest 20 ms late, and
// a scan of 3,000 messages with relays of their own started as the checker admits them, as
// --scan starts them: every verdict is the one the zone gives (nothing is taken as "not
// listed" for want of an answer), the window comes to rest below what the resolver holds, and
// only a few questions are lost on the way.
TEST(QueryPaceTest, AResolverThatDropsBeyondItsCapacitySetsTheWindow)
{
    const int kMessages = 3000;
    QSet<QString> listed;
    for (int i = 0; i < kMessages; ++i) {
        if (Listed(i))
            listed.insert(MakeRBLQueryName(SplitRBLAddress(Relay(i)), S("z.test")));
    }
    vtest::RawDnsResponder server(
        [&listed](const DnsQuestion& q) -> std::optional<QByteArray> {
            if (q.name == QLatin1String("2.0.0.127.z.test"))
                return DnsAnswer(q).A(S("127.0.0.2")).Bytes();
            if (listed.contains(q.name))
                return q.type == kA ? DnsAnswer(q).A(S("127.0.0.2")).Bytes() : DnsAnswer(q).Txt({"z"}).Bytes();
            return DnsAnswer(q).Rcode(3).Bytes();
        },
        std::chrono::milliseconds(20), 100);
    UseRBL(server.ServerSetting(), S("z.test;"));

    QLoggingCategory::setFilterRules(QStringLiteral("vellory.rbl.info=true"));
    const QtMessageHandler previous = qInstallMessageHandler(&CollectWindows);
    std::vector<QString> results(kMessages);
    std::vector<QStringList> unanswered(kMessages);
    {
        RBLChecker checker;
        for (int i = 0; i < kMessages;) {
            while (i < kMessages && checker.Admits()) {
                checker.StartCheck(ReceivedVia({Relay(i)}), [&, i](const RBLOutcome& o) {
                    results[size_t(i)] = o.resultText;
                    unanswered[size_t(i)] = o.unanswered;
                });
                ++i;
            }
            checker.Run();
        }
        checker.RunUntilIdle();
    }
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());

    for (int i = 0; i < kMessages; ++i) {
        SCOPED_TRACE(Relay(i).toStdString());
        EXPECT_EQ(unanswered[size_t(i)], QStringList());
        EXPECT_EQ(results[size_t(i)], Listed(i) ? Relay(i) + S(" z.test: z") : S("OK"));
    }
    EXPECT_GT(server.Dropped(), 0); // the window did reach the resolver's limit
    EXPECT_LT(server.Dropped(), kMessages / 10) << "a few retries, not one per burst";
    const std::lock_guard lock(g_mutex);
    ASSERT_FALSE(g_windows.empty());
    // Drops halve the window below the resolver's limit; on a loaded machine late answers may
    // let it grow again before the scan ends, so the reading is that it came down, not where
    // the last burst left it.
    EXPECT_LT(*std::min_element(g_windows.begin(), g_windows.end()), 100);
}
