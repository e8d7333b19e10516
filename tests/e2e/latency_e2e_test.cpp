// --scan against a resolver that answers late: the verdicts are those of a one-by-one check at
// any latency. Each message has a relay of its own, so every zone is asked once per message and
// the questions far outnumber what [RBL] "MaxQueries" lets out at once.

#include "e2esupport.h"

#include "settings/settings.h"
#include "support/process.h"
#include "support/rawdns.h"
#include "support/testenv.h"

#include <QDir>
#include <QHash>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace e2e;
using vtest::DnsAnswer;
using vtest::DnsQuestion;

// A public address of its own for message i (never contacted: it is only looked up).
QString RelayOf(int i) { return QStringLiteral("44.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256); }

QString ReversedName(const QString& address, const QString& zone)
{
    QStringList parts = address.split(QLatin1Char('.'));
    std::reverse(parts.begin(), parts.end());
    return parts.join(QLatin1Char('.')) + QLatin1Char('.') + zone;
}

QString Zone(int k) { return QStringLiteral("z%1.test").arg(k); }

// `messages` messages in the Inbox's new/; every (messages / listed)-th one's relay listed in
// one zone, the zones taken in turn, so listings sit in the last zones too. The zones' server
// holds each answer `delay`. Gives the mark each listed message must get, by file name.
class LatencyCorpus {
public:
    LatencyCorpus(int messages, int zones, int listed, std::chrono::milliseconds delay)
        : m_server([this](const DnsQuestion& q) { return Answer(q); }, delay)
    {
        const int step = messages / listed;
        for (int i = 0; i < messages; i += step) {
            const QString zone = Zone(i / step % zones);
            const QString name = ReversedName(RelayOf(i), zone);
            m_listed.insert(name, QStringLiteral("listed by ") + zone);
            m_spamMarks.insert(FileName(i), RelayOf(i) + QLatin1Char(' ') + zone + QStringLiteral(": listed by ") + zone);
        }
        QStringList zoneList;
        for (int k = 0; k < zones; ++k) {
            zoneList << Zone(k);
            m_listed.insert(QStringLiteral("2.0.0.127.") + Zone(k), QStringLiteral("test point"));
        }
        MakeMaildir(Inbox());
        for (int i = 0; i < messages; ++i) {
            const QByteArray message = QStringLiteral("Received: from relay ([%1]) by mx.example.net;\n"
                                                      "Received: from sender.example ([203.0.113.250]) by first.example;\n"
                                                      "Message-ID: <m%2@latency.test>\nSubject: message %2\n"
                                                      "From: sender@example.org\n\nBody.\n")
                                           .arg(RelayOf(i))
                                           .arg(i)
                                           .toUtf8();
            vtest::WriteFile(Inbox() + QStringLiteral("/new/") + FileName(i), message);
        }
        WriteSettings(nullptr, QStringLiteral("[RBL]\nServerList=%1;\nDnsServers=%2\n")
                                   .arg(zoneList.join(QLatin1Char(';')), m_server.ServerSetting()));
    }

    static QString FileName(int i) { return QStringLiteral("%1.m%2.latency").arg(1700000000 + i).arg(i); }
    const QHash<QString, QString>& SpamMarks() const { return m_spamMarks; }

private:
    std::optional<QByteArray> Answer(const DnsQuestion& q) const
    {
        const auto listed = m_listed.constFind(q.name);
        if (listed == m_listed.cend())
            return DnsAnswer(q).Rcode(3).Bytes();
        if (q.type == 16)
            return DnsAnswer(q).Txt({listed->toUtf8()}).Bytes();
        return DnsAnswer(q).A(QStringLiteral("127.0.0.2")).Bytes();
    }

    QHash<QString, QString> m_listed;    // query name -> TXT reason (filled before any query comes)
    QHash<QString, QString> m_spamMarks; // file name -> mark
    vtest::RawDnsResponder m_server;     // last: it answers from the tables above
};

// The file name's base (up to its first ".vq" marker) and the mark of every message in `folder`.
QHash<QString, QString> MarksIn(const QString& folder)
{
    QHash<QString, QString> marks;
    for (const char* sub : {"new", "cur"}) {
        const QDir dir(folder + QLatin1Char('/') + QLatin1String(sub));
        for (const QString& name : dir.entryList(QDir::Files)) {
            const QStringList m = Marks(vtest::ReadFile(dir.filePath(name)));
            marks.insert(name.section(QStringLiteral(".vq"), 0, 0), m.isEmpty() ? QStringLiteral("(none)") : m.join(QLatin1Char('|')));
        }
    }
    return marks;
}

void ScanFindsExactlyTheListings(int messages, int zones, int listed, std::chrono::milliseconds delay)
{
    const LatencyCorpus corpus(messages, zones, listed, delay);
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")}, 240000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(QString::fromUtf8(r.out),
              QStringLiteral("Screened %1 messages: %2 spam, 0 already marked, 0 failed.\n").arg(messages).arg(listed));

    const QHash<QString, QString> spam = MarksIn(SpamFolder());
    EXPECT_EQ(spam, corpus.SpamMarks());
    const QHash<QString, QString> inbox = MarksIn(Inbox());
    EXPECT_EQ(inbox.size(), messages - listed);
    int ok = 0;
    for (auto it = inbox.cbegin(); it != inbox.cend(); ++it)
        ok += it.value() == QLatin1String("OK");
    EXPECT_EQ(ok, messages - listed);
}

} // namespace

TEST(SlowResolver, At300msAScanOf1000MessagesIn5ZonesFindsEveryListing)
{
    ScanFindsExactlyTheListings(1000, 5, 50, std::chrono::milliseconds(300));
}

TEST(SlowResolver, At50msAScanOf3000MessagesIn9ZonesFindsEveryListing)
{
    ScanFindsExactlyTheListings(3000, 9, 150, std::chrono::milliseconds(50));
}

TEST(SlowResolver, At500msAScanOf2000MessagesFindsEveryListing)
{
    ScanFindsExactlyTheListings(2000, 5, 100, std::chrono::milliseconds(500));
}
