// A scan with many messages in flight against a real dnsmasq gives exactly what screening the
// same messages one after the other gives: the files (names and bytes) of every folder, the
// tally and the log, block for block in scan order. And the ordered log blocks on their own.

#include "screening/scanpipeline.h"

#include "rbl/rblcheck.h"
#include "rbl/rblsettings.h"
#include "rbl/resolverlibrary.h"
#include "settings/settings.h"
#include "store/maildirstore.h"
#include "support/dnsmasq.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

const char kListing[] = "bl.test";  // healthy: lists 203.0.113.1-12, with test points
const char kUnprobed[] = "nt.test"; // no test points: lists 198.51.100.5
const char kWorld[] = "all.test";   // lists every name: passed over once its probe says so

// Message i of the mixed fixture: listed, clean, private-only and repeated relays, no Received
// field, marks already there (empty or not), a blocked charset, encoded subjects.
QByteArray FixtureMessage(int i)
{
    QByteArray received;
    const int hops = 1 + i % 4;
    for (int h = 0; h < hops && i % 11 != 0; ++h) {
        QByteArray address;
        switch ((i + h) % 6) {
        case 0: address = "203.0.113." + QByteArray::number(1 + i % 12); break;  // listed
        case 1: address = "10.1.2." + QByteArray::number(i % 200); break;        // private
        case 2: address = "198.51.100." + QByteArray::number(1 + i % 9); break;  // one listed
        default: address = "192.0.2." + QByteArray::number(1 + (i * 7) % 60); break;
        }
        received += "Received: from h" + QByteArray::number(h) + " (h [" + address + "])\n\tby mx; Fri, 18 Dec 2026\n";
    }
    QByteArray head = received + "From: sender" + QByteArray::number(i % 23) + "@example.com\n";
    if (i % 5 != 0)
        head += "Subject: " + (i % 3 == 0 ? QByteArray("=?utf-8?q?caf=C3=A9_?=") : QByteArray("plain ")) +
                QByteArray::number(i) + "\n";
    if (i % 7 != 0)
        head += "Message-ID: <" + QByteArray::number(i) + "@fixture>\n";
    head += "Content-Type: text/plain; charset=" + QByteArray(i % 8 == 0 ? "GB2312" : "utf-8") + "\n";
    if (i % 13 == 0)
        head += "X-Quenmark-Spam: OK\n";
    else if (i % 17 == 0)
        head += "X-Quenmark-Spam:\n";
    return head + "\n" + QByteArray(200 + (i * 37) % 3000, 'x') + "\nend\n";
}

// Enough for several commit batches on their threads at once.
constexpr int kMessages = 400;

void MakeMaildir(const QString& dir)
{
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
}

// Every file of the folders under `root` (the Maildir and its subfolders), by relative path.
QMap<QString, QByteArray> Files(const QString& root)
{
    QMap<QString, QByteArray> files;
    for (const QString& folder : {QString(), QStringLiteral(".Work"), QStringLiteral(".Spam")})
        for (const char* sub : {"cur", "new", "tmp"}) {
            const QString rel = folder + QLatin1Char('/') + QLatin1String(sub);
            const QDir dir(root + QLatin1Char('/') + rel);
            for (const QString& name : dir.entryList(QDir::Files | QDir::System))
                files.insert(rel + QLatin1Char('/') + name, vtest::ReadFile(dir.filePath(name)));
        }
    return files;
}

// The log without its time stamps.
QStringList LogLines()
{
    QStringList lines;
    for (const QByteArray& line : vtest::ReadFile(QStringLiteral("log.txt")).split('\n'))
        if (!line.isEmpty())
            lines << QString::fromUtf8(line.mid(20));
    return lines;
}

struct ScanResult {
    ScanTally tally;
    QString summary;
    QMap<QString, QByteArray> files;
    QStringList log;
};

struct Way {
    const char* name;
    std::optional<int> window; // none: one RescreenMessage after the other
    int maxQueries;
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class ScanPipelineTest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        const QString listing = QString::fromLatin1(kListing);
        m_dns.Zone(listing).Zone(QString::fromLatin1(kUnprobed)).Zone(QString::fromLatin1(kWorld));
        m_dns.A(QStringLiteral("2.0.0.127.") + listing, QStringLiteral("127.0.0.2"));
        m_dns.Txt(QStringLiteral("2.0.0.127.") + listing, {QStringLiteral("test point")});
        for (int a = 1; a <= 12; ++a) {
            const QString name = QStringLiteral("%1.113.0.203.").arg(a) + listing;
            m_dns.A(name, QStringLiteral("127.0.0.%1").arg(2 + a % 3)).Txt(name, {QStringLiteral("Listed %1").arg(a)});
        }
        const QString unprobed = QStringLiteral("5.100.51.198.") + QString::fromLatin1(kUnprobed);
        m_dns.A(unprobed, QStringLiteral("127.0.0.4")).Txt(unprobed, {QStringLiteral("Seen sending")});
        m_dns.Wildcard(QString::fromLatin1(kWorld), QStringLiteral("127.0.0.2"));
        ASSERT_TRUE(m_dns.Start());
    }

    // A fresh copy of the fixture, scanned the given way.
    ScanResult Scan(const Way& way)
    {
        const QString root = vtest::TestRoot() + QStringLiteral("/Maildir-") + QString::fromLatin1(way.name);
        MakeMaildir(root);
        MakeMaildir(root + QStringLiteral("/.Work"));
        for (int i = 0; i < kMessages; ++i) {
            const QString folder = i < kMessages * 3 / 4 ? root : root + QStringLiteral("/.Work");
            vtest::WriteFile(folder + QStringLiteral("/new/1766000000.M%1P1.fixture").arg(i, 4, 10, QLatin1Char('0')),
                             FixtureMessage(i));
        }
        // One the store cannot read: counted as failed either way.
        QFile::link(root + QStringLiteral("/new/1766000000.M0001P1.fixture"),
                    root + QStringLiteral("/new/1766000000.M0001P9.link"));
        vtest::WriteFile(SettingsPath(),
                         QStringLiteral("[RBL]\nServerList=%1;%2;%3;\nDnsServers=%4\nMaxQueries=%5\n"
                                        "[LangBlocked]\nEnabled=1\nLangBlocked=big5;gb2312;\n")
                             .arg(QString::fromLatin1(kListing), QString::fromLatin1(kUnprobed),
                                  QString::fromLatin1(kWorld), m_dns.ServerSetting())
                             .arg(way.maxQueries)
                             .toUtf8());
        QFile::remove(QStringLiteral("log.txt"));

        auto ns = CreateMaildirNamespace(root);
        auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
        const std::optional<StoreFolderId> spamId = ns->CreateFolder(kRootFolderId, QStringLiteral("Spam")).value;
        std::unique_ptr<IStoreFolder> work;
        for (const FolderProps& p : ns->EnumerateSubFolders(kRootFolderId))
            if (p.name == QLatin1String("Work"))
                work = ns->OpenFolder(p.id);
        EXPECT_TRUE(inbox && spamId && work);
        auto spam = ns->OpenFolder(*spamId);
        std::vector<ScanItem> items;
        for (IStoreFolder* folder : {inbox.get(), work.get()})
            for (const StoreMessageId id : folder->MessageIds(MaildirSub::New))
                items.push_back({folder, id});

        RBLChecker rbl;
        ScanTally tally;
        if (way.window) {
            tally = ScanMessages(items, ns.get(), spam.get(), rbl, *way.window);
        } else {
            for (const ScanItem& item : items)
                tally.Count(RescreenOutcome(RescreenMessage(item.folder, item.id, Rescreen::UnmarkedToo, ns.get(),
                                                            spam.get(), rbl, nullptr)));
        }
        return {tally, tally.Summary(), Files(root), LogLines()};
    }

    ResolverLibrary m_resolver;
    vtest::Dnsmasq m_dns;
};

TEST_P(ScanPipelineTest, GivesTheFilesTallyAndLogOfOneMessageAfterTheOther)
{
    const ScanResult reference = Scan({"OneByOne", std::nullopt, Settings::kDefaultMaxQueries});
    // The fixture exercises what it is meant to: listings in each used zone, the language
    // block, passed-over and unprobed zones, marks left alone, a failure.
    EXPECT_EQ(reference.tally.screened, kMessages + 1);
    EXPECT_GT(reference.tally.spam, kMessages / 10);
    EXPECT_GT(reference.tally.alreadyMarked, kMessages / 20);
    EXPECT_EQ(reference.tally.failed, 1) << qPrintable(reference.summary);
    const QString log = reference.log.join(QLatin1Char('\n'));
    for (const char* expected : {"[RBLResult] 203.0.113.", "[RBLResult] 198.51.100.5 nt.test: Seen sending",
                                 "[RBLZone] all.test: lists the world, not used", "[RBLZone] nt.test: no test point",
                                 "[Subject] café 3"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(expected))) << expected;

    const ScanResult scanned = Scan(GetParam());
    EXPECT_EQ(scanned.summary, reference.summary);
    EXPECT_EQ(scanned.files.keys(), reference.files.keys());
    EXPECT_TRUE(scanned.files == reference.files);
    EXPECT_EQ(scanned.log, reference.log);
}

// The default window with the default bound on queries, one message and one query at a time,
// and a window far wider than the queries allowed on the wire.
INSTANTIATE_TEST_SUITE_P(Ways, ScanPipelineTest,
                         ::testing::Values(Way{"DefaultWindow", kDefaultScanWindow, Settings::kDefaultMaxQueries},
                                           Way{"OneInFlight", 1, 1}, Way{"WindowBeyondTheQueries", 64, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OrderedLogBlocks, WritesBlocksInNumberOrderEachWhole)
{
    OrderedLogBlocks blocks;
    blocks.Put(2, "c1\nc2\n");
    blocks.Put(1, {}); // a message that logged nothing still lets later ones out
    EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt")));
    EXPECT_EQ(blocks.Written(), 0u);
    blocks.Put(0, "a1\na2\n");
    EXPECT_EQ(blocks.Written(), 3u);
    blocks.Put(4, "e\n");
    blocks.Put(3, "d\n");
    EXPECT_EQ(vtest::ReadFile(QStringLiteral("log.txt")), QByteArray("a1\na2\nc1\nc2\nd\ne\n"));
}

TEST(OrderedLogBlocks, HeldBlocksGoOutTogetherAtTheFlush)
{
    OrderedLogBlocks blocks;
    blocks.Hold(1, "b\n");
    blocks.Hold(0, "a\n");
    blocks.Hold(3, "d\n");
    EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt")));
    EXPECT_EQ(blocks.Written(), 0u);
    blocks.Flush();
    EXPECT_EQ(blocks.Written(), 2u);
    EXPECT_EQ(vtest::ReadFile(QStringLiteral("log.txt")), QByteArray("a\nb\n"));
    blocks.Hold(2, "c\n");
    blocks.Put(4, "e\n"); // a Put writes what was held before it too
    EXPECT_EQ(blocks.Written(), 5u);
    EXPECT_EQ(vtest::ReadFile(QStringLiteral("log.txt")), QByteArray("a\nb\nc\nd\ne\n"));
}

} // namespace
