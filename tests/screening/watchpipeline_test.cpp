// The watch screens a burst of arrivals side by side on its owner's event loop and ends each
// exactly as screening them one after the other in arrival order ends them: the same files
// and the same log, message for message in arrival order. While the zones give no answer the
// owner's event loop runs on, and every arrival ends waiting for another try.

#include "screening/headlessmode.h"

#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "screening/screenmessage.h"
#include "settings/settings.h"
#include "store/maildirstore.h"
#include "support/dnsmasq.h"
#include "support/maildir.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

constexpr int kArrivals = 150;

// Arrival i: listed and clean relays, none at all, a mark already there (empty or not).
QByteArray Arrival(int i)
{
    QByteArray head;
    if (i % 7 != 0)
        head += "Received: from h (h [" + QByteArray(i % 4 == 0 ? "203.0.113." : "192.0.2.") + QByteArray::number(1 + i % 9)
                + "])\n\tby mx; Fri, 18 Dec 2026\n";
    head += "Subject: arrival " + QByteArray::number(i) + "\nMessage-ID: <" + QByteArray::number(i) + "@fixture>\n";
    if (i % 11 == 0)
        head += "X-Quenmark-Spam: OK\n";
    else if (i % 13 == 0)
        head += "X-Quenmark-Spam:\n";
    return head + "\n" + QByteArray(100 + i * 13, 'x') + "\n";
}

QString Name(int i) { return QStringLiteral("1766000000.M%1P1.arrival").arg(i, 4, 10, QLatin1Char('0')); }

// The log as written, each line without its time stamp.
QString Log()
{
    static const QRegularExpression stamp(QStringLiteral("^.{20}"), QRegularExpression::MultilineOption);
    return QString::fromUtf8(vtest::ReadFile(QStringLiteral("log.txt"))).remove(stamp);
}

QMap<QString, QByteArray> Files(const QString& root)
{
    QMap<QString, QByteArray> files;
    for (const QString& folder : {QString(), QStringLiteral(".Spam")})
        for (const char* sub : {"cur", "new"}) {
            const QString rel = folder + QLatin1Char('/') + QLatin1String(sub);
            const QDir dir(root + QLatin1Char('/') + rel);
            for (const QString& name : dir.entryList(QDir::Files))
                files.insert(rel + QLatin1Char('/') + name, vtest::ReadFile(dir.filePath(name)));
        }
    return files;
}

void UseServers(const QString& servers)
{
    vtest::WriteFile(SettingsPath(), QStringLiteral("[RBL]\nServerList=bl.test;\nDnsServers=%1\n").arg(servers).toUtf8());
}

bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class WatchPipelineTest : public ::testing::Test {
protected:
    // Watching $MAILDIR, an empty Maildir, headless, once its first look at new/ is done: what
    // is delivered next comes as arrivals, each reported once.
    void StartWatching()
    {
        for (const char* sub : {"cur", "new", "tmp"})
            QDir().mkpath(m_watched.Root() + QLatin1Char('/') + QLatin1String(sub));
        m_host = std::make_unique<HeadlessHost>(m_rbl);
        m_host->Start();
        RunUntil([] { return false; }, 300);
    }

    ResolverLibrary m_resolver;
    vtest::Maildir m_watched;
    RBLChecker m_rbl;
    std::unique_ptr<HeadlessHost> m_host;
};

TEST_F(WatchPipelineTest, ABurstEndsAsOneArrivalAfterTheOtherInArrivalOrder)
{
    vtest::Dnsmasq dns;
    dns.Zone(QStringLiteral("bl.test"));
    dns.A(QStringLiteral("2.0.0.127.bl.test"), QStringLiteral("127.0.0.2")).Txt(QStringLiteral("2.0.0.127.bl.test"), {QStringLiteral("test point")});
    for (int a = 1; a <= 9; ++a) {
        const QString name = QStringLiteral("%1.113.0.203.bl.test").arg(a);
        dns.A(name, QStringLiteral("127.0.0.2")).Txt(name, {QStringLiteral("Listed %1").arg(a)});
    }
    ASSERT_TRUE(dns.Start());
    UseServers(dns.ServerSetting());

    // One after the other, in arrival order, in a Maildir of its own.
    const QString reference = vtest::TestRoot() + QStringLiteral("/Reference");
    vtest::Maildir one(reference);
    for (int i = 0; i < kArrivals; ++i)
        one.Deliver(Arrival(i), {}, Name(i));
    {
        auto ns = CreateMaildirNamespace(reference);
        auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
        auto spam = ns->OpenFolder(*ns->CreateFolder(kRootFolderId, QStringLiteral("Spam")).value);
        RBLChecker rbl;
        const QList<StoreMessageId> ids = inbox->MessageIds(MaildirSub::New);
        ASSERT_EQ(ids.size(), kArrivals);
        for (const StoreMessageId id : ids)
            ScreenMessage(inbox.get(), id, ns.get(), spam.get(), rbl, nullptr);
    }
    const QString referenceLog = Log();
    QFile::remove(QStringLiteral("log.txt"));

    // The watch, the same messages arriving in one burst while it runs.
    StartWatching();
    for (int i = 0; i < kArrivals; ++i)
        m_watched.Deliver(Arrival(i), {}, Name(i));
    const qsizetype results = referenceLog.count(QStringLiteral("[RBLResult] "));
    ASSERT_GT(results, kArrivals / 2);
    ASSERT_TRUE(RunUntil([&] { return Log().count(QStringLiteral("[RBLResult] ")) >= results; }, 30000))
        << Log().toStdString();
    // The marked copies' own arrivals come and go meanwhile.
    RunUntil([] { return false; }, 500);
    m_host->Stop();

    EXPECT_EQ(Log(), referenceLog);
    EXPECT_TRUE(Files(m_watched.Root()) == Files(reference));
    EXPECT_EQ(Files(m_watched.Root()).keys(), Files(reference).keys());
}

TEST_F(WatchPipelineTest, SilentZonesLeaveTheOwnersLoopFreeAndEveryArrivalWaiting)
{
    QUdpSocket silent; // takes every question, answers none
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    UseServers(QStringLiteral("127.0.0.1:%1").arg(silent.localPort()));
    StartWatching();
    constexpr int kWaiting = 40;
    for (int i = 0; i < kWaiting; ++i)
        m_watched.Deliver("Received: from h (h [203.0.113." + QByteArray::number(i + 1) + "])\n\tby mx;\nSubject: "
                            + QByteArray::number(i) + "\n\nbody\n",
                        {}, Name(i));

    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestGap = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
    });
    tick.start(10);
    ASSERT_TRUE(RunUntil([&] { return Log().count(QStringLiteral("[Retry] ")) >= kWaiting; }, 30000));
    m_host->Stop();
    // A blocking check would hold the loop for its whole bound of 4.5 s per message.
    EXPECT_LT(longestGap, 1000);
    EXPECT_TRUE(silent.hasPendingDatagrams());
    // In arrival order, each waiting for another try, none marked.
    const QStringList retries = Log().split(QLatin1Char('\n')).filter(QStringLiteral("[Retry] "));
    for (int i = 0; i < kWaiting; ++i)
        EXPECT_TRUE(retries.value(i).contains(Name(i))) << retries.value(i).toStdString();
    for (const QString& name : m_watched.Files({}, QStringLiteral("new")))
        EXPECT_FALSE(vtest::ReadFile(m_watched.FilePath({}, QStringLiteral("new"), name)).contains("X-Quenmark-Spam"));
}

} // namespace
