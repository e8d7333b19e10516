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
// The one user of the Dovecot, whose mail is the Maildir Vellory screens.
const QString kUser = QStringLiteral("vtest");
const QString kPassword = QStringLiteral("secret");

// Starts `dovecot` taking deliveries over LMTP and serving IMAP in plain text, for kUser, whose
// mail is the Maildir++ tree at `maildir`.
bool Start(vtest::Dovecot& dovecot, const QString& maildir)
{
    return dovecot.Lmtp().User(kUser, kPassword).SharedMaildir(maildir).Start();
}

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
        kPython, QStringList{kPeer, QStringLiteral("count"), QString::number(dovecot.Port()),
                             kUser, kPassword}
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
    // A lookup that a loaded machine lets time out is tried again within the test's wait.
    const auto dns = StartBlacklistWithSettings(QStringLiteral("RetryMinutes=0.05;0.05;0.05;0.05;0.05;\n"));
    ASSERT_TRUE(dns);
    MakeMaildir(Inbox());
    vtest::Dovecot dovecot(vtest::TestRoot() + QStringLiteral("/dovecot"));
    ASSERT_TRUE(Start(dovecot, Inbox()));
    QStringList files;
    for (int i = 0; i < kMessages; ++i) {
        files << vtest::TestRoot() + QStringLiteral("/outgoing/%1.eml").arg(i);
        ASSERT_TRUE(vtest::WriteFile(files.last(), NumberedMessage(i)));
    }
    // Vellory runs as the user Dovecot runs as, as it would for its own mail.
    ASSERT_TRUE(vtest::GiveTreeToUnprivilegedUser(vtest::TestRoot()));

    QProcess client;
    client.start(kPython, {kPeer, QStringLiteral("noop"), QString::number(dovecot.Port()),
                           kUser, kPassword});
    ASSERT_TRUE(client.waitForStarted(10000));
    while (!client.canReadLine() && client.waitForReadyRead(10000)) {
    }
    ASSERT_EQ(client.readLine(), "selected\n");
    Headless vellory;
    ASSERT_TRUE(vellory.Start(true));
    // Mail that the client moved on to cur/ before the watch began is the client's: screened
    // is what arrives in new/.
    ASSERT_TRUE(vellory.WaitUntilWatching(1));

    const vtest::ProcessResult delivered = vtest::RunProcess(
        kPython, QStringList{kPeer, QStringLiteral("lmtp"), QString::number(dovecot.LmtpPort()),
                             kUser} + files, 60000);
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
    const QString log = dovecot.Log();
    EXPECT_FALSE(log.contains(QLatin1String("duplicate"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("Error"))) << log.toStdString();
}

// A mailpeer.py command against the Dovecot, logged in as its user; its standard output.
QByteArray Peer(const vtest::Dovecot& dovecot, const QString& command, const QStringList& args)
{
    const vtest::ProcessResult r = vtest::RunProcess(
        kPython, QStringList{kPeer, command, QString::number(dovecot.Port()), kUser,
                             kPassword} + args);
    EXPECT_EQ(r.exitCode, 0) << command.toStdString() << ": " << r.err.constData();
    return r.out;
}

// The flags line mailpeer.py prints for message number `n` of a mailbox.
QString FlagsOf(const vtest::Dovecot& dovecot, const QString& mailbox, int n)
{
    const QString id = QStringLiteral("<%1@e2e.test>").arg(n);
    for (const QString& line : QString::fromUtf8(Peer(dovecot, QStringLiteral("flags"), {mailbox})).split(u'\n')) {
        if (line.contains(id))
            return line;
    }
    return {};
}

TEST(Dovecot, KeywordsMovedToSpamKeepTheirNamesThere)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    MakeMaildir(Inbox());
    vtest::Dovecot dovecot(vtest::TestRoot() + QStringLiteral("/dovecot"));
    ASSERT_TRUE(Start(dovecot, Inbox()));
    const QString earlier = vtest::TestRoot() + QStringLiteral("/outgoing/earlier.eml");
    const QString spam = vtest::TestRoot() + QStringLiteral("/outgoing/spam.eml");
    const QString clean = vtest::TestRoot() + QStringLiteral("/outgoing/clean.eml");
    ASSERT_TRUE(vtest::WriteFile(earlier, NumberedMessage(99)));
    ASSERT_TRUE(vtest::WriteFile(spam, NumberedMessage(0)));
    ASSERT_TRUE(vtest::WriteFile(clean, NumberedMessage(1)));
    // Spam's first keyword is another name than the Inbox's first: the same letter, 'a',
    // means "Work" there and "$Label1" in the Inbox.
    Peer(dovecot, QStringLiteral("append"), {QStringLiteral("Spam"), QStringLiteral("Work"), earlier});
    const vtest::ProcessResult delivered = vtest::RunProcess(
        kPython, {kPeer, QStringLiteral("lmtp"), QString::number(dovecot.LmtpPort()),
                  kUser, spam, clean});
    ASSERT_EQ(delivered.exitCode, 0) << delivered.err.constData();
    Peer(dovecot, QStringLiteral("flag"), {QStringLiteral("INBOX"), QStringLiteral("$Label1")});
    ASSERT_EQ(vtest::ReadFile(Inbox() + QStringLiteral("/dovecot-keywords")), "0 $Label1\n");
    ASSERT_EQ(vtest::ReadFile(SpamFolder() + QStringLiteral("/dovecot-keywords")), "0 Work\n");

    ASSERT_TRUE(vtest::GiveTreeToUnprivilegedUser(vtest::TestRoot()));
    const vtest::ProcessResult scan =
        vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {QStringLiteral("--scan"), QStringLiteral("--all")});
    ASSERT_EQ(scan.exitCode, 0) << scan.err.constData();
    EXPECT_EQ(scan.out, "Screened 2 messages: 1 spam, 0 already marked, 0 failed.\n");

    EXPECT_EQ(vtest::ReadFile(SpamFolder() + QStringLiteral("/dovecot-keywords")), "0 Work\n1 $Label1\n");
    EXPECT_FALSE(QFile::exists(SpamFolder() + QStringLiteral("/dovecot-keywords.lock")));
    const QString moved = FlagsOf(dovecot, QStringLiteral("Spam"), 0);
    EXPECT_TRUE(moved.contains(QLatin1String("$Label1"))) << moved.toStdString();
    EXPECT_FALSE(moved.contains(QLatin1String("Work"))) << moved.toStdString();
    const QString kept = FlagsOf(dovecot, QStringLiteral("INBOX"), 1);
    EXPECT_TRUE(kept.contains(QLatin1String("$Label1"))) << kept.toStdString();
    EXPECT_TRUE(FlagsOf(dovecot, QStringLiteral("Spam"), 99).contains(QLatin1String("Work")));
    EXPECT_FALSE(dovecot.Log().contains(QLatin1String("Error"))) << dovecot.Log().toStdString();
}

QList<int> Numbers(const QList<Held>& held)
{
    QList<int> numbers;
    for (const Held& h : held)
        numbers << h.number;
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Lines of mbsync's output that report a fault.
QStringList Complaints(const vtest::ProcessResult& r)
{
    QStringList lines;
    for (const QString& line : QString::fromUtf8(r.out + r.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(QLatin1String("error"), Qt::CaseInsensitive)
            || line.contains(QLatin1String("warning"), Qt::CaseInsensitive))
            lines << line;
    }
    return lines;
}

TEST(Mbsync, SpamMovedLocallyReachesTheServersSpamFolderAndLaterSyncsAreClean)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    const QString server = vtest::TestRoot() + QStringLiteral("/server/Maildir");
    MakeMaildir(server);
    // The server's Spam folder holds a message already, so the local one has UIDs of its own
    // that a UID carried over from the Inbox would collide with or run beyond.
    Deliver(server + QStringLiteral("/.Spam"), QStringLiteral("1766000000.M1P1.earlier"), NumberedMessage(99));
    vtest::Dovecot dovecot(vtest::TestRoot() + QStringLiteral("/dovecot"));
    ASSERT_TRUE(Start(dovecot, server));
    QStringList files;
    for (int i = 0; i < 6; ++i) {
        files << vtest::TestRoot() + QStringLiteral("/outgoing/%1.eml").arg(i);
        ASSERT_TRUE(vtest::WriteFile(files.last(), NumberedMessage(i)));
    }
    const vtest::ProcessResult delivered = vtest::RunProcess(
        kPython, QStringList{kPeer, QStringLiteral("lmtp"), QString::number(dovecot.LmtpPort()),
                             kUser} + files);
    ASSERT_EQ(delivered.exitCode, 0) << delivered.err.constData();

    // The local Maildir in Maildir++ shape, moves and deletions passed both ways.
    MakeMaildir(Inbox());
    const QString rc = vtest::TestRoot() + QStringLiteral("/mbsyncrc");
    ASSERT_TRUE(vtest::WriteFile(rc, QStringLiteral("IMAPAccount test\nHost 127.0.0.1\nPort %1\nUser %2\nPass %3\n"
                                                    "SSLType None\nAuthMechs PLAIN\n\n"
                                                    "IMAPStore remote\nAccount test\n\n"
                                                    "MaildirStore local\nInbox %4\nSubFolders Maildir++\n\n"
                                                    "Channel all\nFar :remote:\nNear :local:\nPatterns *\n"
                                                    "Create Both\nExpunge Both\nSyncState *\n")
                                         .arg(dovecot.Port())
                                         .arg(kUser,
                                              kPassword, Inbox())
                                         .toUtf8()));
    const auto sync = [&rc] {
        return vtest::RunProcess(QStringLiteral("mbsync"), {QStringLiteral("-c"), rc, QStringLiteral("-a")});
    };
    const vtest::ProcessResult first = sync();
    ASSERT_EQ(first.exitCode, 0) << first.err.constData();
    ASSERT_EQ(Numbers(Contents(Inbox())), (QList<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(Numbers(Contents(SpamFolder())), QList<int>{99});

    const vtest::ProcessResult scan = vtest::RunVellory({QStringLiteral("--scan")});
    ASSERT_EQ(scan.exitCode, 0) << scan.err.constData();
    EXPECT_EQ(scan.out, "Screened 6 messages: 2 spam, 0 already marked, 0 failed.\n");
    // The Spam folder gives its own UIDs: the Inbox's are gone from the moved names.
    for (const Held& h : Contents(SpamFolder()))
        EXPECT_EQ(h.file.contains(QLatin1String(",U=")), h.number == 99) << h.file.toStdString();

    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const vtest::ProcessResult r = sync();
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_EQ(Complaints(r), QStringList());
    }
    // On both sides: the clean messages in the Inbox, the spam in Spam, each once, marked.
    for (const QString& root : {Inbox(), server}) {
        SCOPED_TRACE(root.toStdString());
        EXPECT_EQ(Numbers(Contents(root)), (QList<int>{1, 2, 4, 5}));
        const QList<Held> spam = Contents(root + QStringLiteral("/.Spam"));
        EXPECT_EQ(Numbers(spam), (QList<int>{0, 3, 99}));
        for (const Held& h : spam)
            EXPECT_EQ(h.marks, h.number == 99 ? QStringList() : QStringList{kListedMark}) << h.file.toStdString();
    }
    EXPECT_EQ(ImapCounts(dovecot, {QStringLiteral("INBOX"), QStringLiteral("Spam")}),
              (QMap<QString, int>{{QStringLiteral("INBOX"), 4}, {QStringLiteral("Spam"), 3}}));
}

} // namespace
