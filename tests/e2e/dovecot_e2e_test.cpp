// Vellory beside a real Dovecot serving the same Maildir: deliveries over LMTP while an IMAP
// client keeps the Inbox selected (so Dovecot moves every arriving file, Vellory's copies
// too, from new/ to cur/ while they are marked), and mbsync syncing a local Maildir with it.

#include "e2esupport.h"

#include "store/mailfilename.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kPeer = QStringLiteral(VELLORY_SOURCE_DIR "/tests/e2e/mailpeer.py");
const QString kListedMark = QStringLiteral("203.0.113.7 bl.test: Listed for testing");

// Message i: every third one from the listed relay, each with its own Message-ID.
QByteArray NumberedMessage(int i)
{
    const bool spam = i % 3 == 0;
    QByteArray bytes = Fixture(spam ? QStringLiteral("listed.eml") : QStringLiteral("clean.eml"));
    bytes.replace(spam ? "<listed@e2e.test>" : "<clean@e2e.test>", "<" + QByteArray::number(i) + "@e2e.test>");
    return bytes;
}

// What lies in a folder's new/ and cur/: each file's Message-ID number and marks.
struct Held {
    QString file;
    int number = -1;
    QStringList marks;
};

QList<Held> Contents(const QString& folder)
{
    static const QRegularExpression id(QStringLiteral("Message-ID: <(\\d+)@e2e.test>"));
    QList<Held> held;
    for (const char* sub : {"new", "cur"}) {
        const QDir dir(folder + QLatin1Char('/') + QLatin1String(sub));
        for (const QString& name : dir.entryList(QDir::Files)) {
            const QByteArray bytes = vtest::ReadFile(dir.filePath(name));
            const QRegularExpressionMatch m = id.match(QString::fromUtf8(bytes));
            held.append({QLatin1String(sub) + QLatin1Char('/') + name, m.hasMatch() ? m.captured(1).toInt() : -1,
                         Marks(bytes)});
        }
    }
    return held;
}

// No two files of one folder share a base: Dovecot would call one a duplicate.
QStringList SharedBases(const QList<Held>& held)
{
    QSet<QByteArray> bases;
    QStringList shared;
    for (const Held& h : held) {
        const QByteArray base = SplitMaildirName(QFile::encodeName(h.file.mid(4))).base;
        if (bases.contains(base))
            shared << h.file;
        bases.insert(base);
    }
    return shared;
}

int MarkedCount(const QList<Held>& held)
{
    return int(std::count_if(held.cbegin(), held.cend(), [](const Held& h) { return !h.marks.isEmpty(); }));
}

QMap<QString, int> ImapCounts(const vtest::Dovecot& dovecot, const QStringList& mailboxes)
{
    const vtest::ProcessResult r = vtest::RunProcess(
        kPython, QStringList{kPeer, QStringLiteral("count"), QString::number(dovecot.ImapPort()),
                             QLatin1String(vtest::Dovecot::kUser), QLatin1String(vtest::Dovecot::kPassword)}
            + mailboxes);
    QMap<QString, int> counts;
    for (const QByteArray& line : r.out.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2)
            counts.insert(QString::fromUtf8(parts[0]), parts[1].toInt());
    }
    return counts;
}

TEST(Dovecot, DeliveriesWhileAClientHoldsTheInboxEndUpOnceEachMarkedOnceSpamInSpam)
{
    constexpr int kMessages = 300;
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    MakeMaildir(Inbox());
    vtest::Dovecot dovecot(vtest::TestRoot() + QStringLiteral("/dovecot"), Inbox());
    ASSERT_TRUE(dovecot.Start());
    QStringList files;
    for (int i = 0; i < kMessages; ++i) {
        files << vtest::TestRoot() + QStringLiteral("/outgoing/%1.eml").arg(i);
        ASSERT_TRUE(vtest::WriteFile(files.last(), NumberedMessage(i)));
    }
    // Vellory runs as the user Dovecot runs as, as it would for its own mail.
    ASSERT_TRUE(vtest::GiveTreeToUnprivilegedUser(vtest::TestRoot()));

    QProcess client;
    client.start(kPython, {kPeer, QStringLiteral("noop"), QString::number(dovecot.ImapPort()),
                           QLatin1String(vtest::Dovecot::kUser), QLatin1String(vtest::Dovecot::kPassword)});
    ASSERT_TRUE(client.waitForStarted(10000));
    while (!client.canReadLine() && client.waitForReadyRead(10000)) {
    }
    ASSERT_EQ(client.readLine(), "selected\n");
    Headless vellory;
    ASSERT_TRUE(vellory.Start(true));

    const vtest::ProcessResult delivered = vtest::RunProcess(
        kPython, QStringList{kPeer, QStringLiteral("lmtp"), QString::number(dovecot.LmtpPort()),
                             QLatin1String(vtest::Dovecot::kUser)} + files, 60000);
    ASSERT_EQ(delivered.exitCode, 0) << delivered.err.constData();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000
           && MarkedCount(Contents(Inbox())) + MarkedCount(Contents(SpamFolder())) < kMessages)
        QThread::msleep(50);
    // A moment more with the client on: nothing may change once all is marked.
    QThread::msleep(500);
    client.closeWriteChannel();
    EXPECT_TRUE(client.waitForFinished(10000));
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().constData();
    EXPECT_EQ(vellory.Stop(), 0);

    QMap<int, int> seen;
    // The client made Dovecot move the Inbox's files to cur/ meanwhile.
    const QList<Held> inbox = Contents(Inbox());
    EXPECT_GT(std::count_if(inbox.cbegin(), inbox.cend(), [](const Held& h) { return h.file.startsWith("cur/"); }), 0);
    for (const QString& folder : {Inbox(), SpamFolder()}) {
        const QList<Held> held = Contents(folder);
        EXPECT_EQ(SharedBases(held), QStringList()) << folder.toStdString();
        for (const Held& h : held) {
            SCOPED_TRACE(h.file.toStdString());
            ASSERT_GE(h.number, 0);
            ++seen[h.number];
            const bool spam = h.number % 3 == 0;
            EXPECT_EQ(h.marks, QStringList{spam ? kListedMark : QStringLiteral("OK")});
            EXPECT_EQ(folder == SpamFolder(), spam);
        }
    }
    EXPECT_EQ(seen.size(), kMessages);
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << "message " << it.key();
    // Dovecot sees the same, and found nothing to fix.
    EXPECT_EQ(ImapCounts(dovecot, {QStringLiteral("INBOX"), QStringLiteral("Spam")}),
              (QMap<QString, int>{{QStringLiteral("INBOX"), kMessages - (kMessages + 2) / 3},
                                  {QStringLiteral("Spam"), (kMessages + 2) / 3}}));
    const QByteArray log = dovecot.Log();
    EXPECT_FALSE(log.contains("duplicate")) << log.constData();
    EXPECT_FALSE(log.contains("Error")) << log.constData();
}

} // namespace
