// ScreenMessage on a real Maildir with a real dnsmasq, seen from inside: what reaches the
// announcer, the move without a Spam folder, unreadable messages, and the mark header built
// from a hostile or overlong TXT answer.

#include "screening/announcer.h"
#include "screening/screenmessage.h"

#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "settings/settings.h"
#include "store/maildirstore.h"
#include "support/dnsmasq.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The announcer the tray program connects to its popup, here keeping what it was asked to show.
class RecordingAnnouncer : public Announcer {
public:
    // Texts are kept in the order of the calls, so a test can compare the whole list and notice a
    // missing, extra or repeated popup.
    void ShowPopup(const QString& text) override { shown << text; }
    QStringList shown;
};

// %1 is the last number of the first relay's address, and it alone decides the verdict: 7, 9 and
// 10 are listed in the test zone, 8 is not. The second relay is the same in each message and has
// no entry in the zone.
const char kRelayLine[] = "Received: from r (r [203.0.113.%1]) by mx\nReceived: from o (o [198.51.100.1]) by r\n";

// extra is placed after the last fixed header, so it must consist of whole header lines, each with
// its own line feed. Without the final one, the line feed before "body" would only end that header
// and the blank line that closes the head would be missing.
QByteArray Message(int relay, const QByteArray& subject, const QByteArray& extra = {})
{
    return QString::fromLatin1(kRelayLine).arg(relay).toLatin1() +
           "From: Alice <alice@example.com>\nSubject: " + subject +
           "\nMessage-ID: <m@test>\nContent-Type: text/plain; charset=utf-8\n" + extra + "\nbody\n";
}

// Each test gets its own name server, settings and Maildir from SetUp, delivers messages with
// Deliver and screens them with Screen. It then looks at three things: the verdict, the files on
// disk, and what the announcer was given.
class ScreenMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString listed = QStringLiteral("7.113.0.203.bl.test");
        const QString hostile = QStringLiteral("9.113.0.203.bl.test");
        // One string of a TXT record holds at most 255 bytes, so the overlong reason is given as
        // three strings of 200.
        const QString longer = QStringLiteral("10.113.0.203.bl.test");
        // TXT strings given raw: dnsmasq keeps quotes and backslashes of its command line.
        m_dns.Zone(QStringLiteral("bl.test"))
            .A(listed, QStringLiteral("127.0.0.2")).Option(QStringLiteral("--txt-record=%1,Listed").arg(listed))
            .A(hostile, QStringLiteral("127.0.0.2"))
            .Option(QStringLiteral("--txt-record=%1,bad\r\nBcc: victim@example.com").arg(hostile))
            .A(longer, QStringLiteral("127.0.0.2"))
            .Option(QStringLiteral("--txt-record=%1,%2,%3,%4")
                        .arg(longer, QString(200, QLatin1Char('a')), QString(200, QLatin1Char('b')),
                             QString(200, QLatin1Char('c'))));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // folders without checking them again.
        ASSERT_TRUE(m_dns.Start());
        WriteSettings({});
        m_maildir = vtest::TestRoot() + QStringLiteral("/Maildir");
        for (const char* sub : {"cur", "new", "tmp"})
            QDir().mkpath(m_maildir + QLatin1Char('/') + QLatin1String(sub));
        m_ns = CreateMaildirNamespace(m_maildir);
        ASSERT_TRUE(m_ns);
        m_inbox = m_ns->OpenSpecialFolder(kSpecialInbox);
        ASSERT_TRUE(m_inbox);
        const std::optional<StoreFolderId> spam = m_ns->CreateFolder(kRootFolderId, QStringLiteral("Spam")).value;
        ASSERT_TRUE(spam);
        m_spam = m_ns->OpenFolder(*spam);
        ASSERT_TRUE(m_spam);
    }

    // Replaces the whole file, so an earlier extra does not survive the next call. extra follows
    // the [RBL] section and therefore has to open its own section. Both arguments go into one arg
    // call, which does not look for place markers inside the inserted text.
    void WriteSettings(const QString& extra)
    {
        vtest::WriteFile(SettingsPath(), QStringLiteral("[RBL]\nServerList=bl.test;\nDnsServers=%1\n%2")
                                             .arg(m_dns.ServerSetting(), extra).toUtf8());
    }

    // Writing a file yields no id, so the new message is found by listing new/ and taking the
    // first id that opens and was not handed out before. The counter keeps the file names distinct
    // within a test.
    StoreMessageId Deliver(const QByteArray& bytes)
    {
        const QString name = QStringLiteral("1766000000.M%1P1.test").arg(++m_count);
        vtest::WriteFile(m_maildir + QStringLiteral("/new/") + name, bytes);
        for (const StoreMessageId id : m_inbox->MessageIds(MaildirSub::New))
            if (m_inbox->OpenMessage(id) && !m_seen.contains(id)) {
                m_seen << id;
                return id;
            }
        // ADD_FAILURE is used because the fatal assertions cannot return from a function that has
        // a result.
        ADD_FAILURE() << "delivered message not listed";
        return 0;
    }

    ScreeningVerdict Screen(StoreMessageId id, IStoreFolder* spamFolder)
    {
        return ScreenMessage(m_inbox.get(), id, m_ns.get(), spamFolder, m_rbl, &m_announcer);
    }

    // The one file in a folder's new/.
    QByteArray OnlyMessage(const QString& folder)
    {
        // Returns nothing both for an empty new/ and for several files, so a stray second copy
        // fails the caller's comparison instead of being overlooked.
        const QDir dir(folder + QStringLiteral("/new"));
        const QStringList files = dir.entryList(QDir::Files);
        return files.size() == 1 ? vtest::ReadFile(dir.filePath(files.first())) : QByteArray();
    }

    QStringList MarkLines(const QByteArray& message)
    {
        // Only the head, up to the first blank line, is searched, and every mark line is
        // collected, so a doubled mark shows up as a longer list.
        QStringList lines;
        for (const QByteArray& line : message.left(message.indexOf("\n\n")).split('\n'))
            if (line.startsWith("X-Quenmark-Spam:"))
                lines << QString::fromUtf8(line);
        return lines;
    }

    ResolverLibrary m_resolver;
    vtest::Dnsmasq m_dns;
    QString m_maildir;
    // Declared before the two folders opened from it, so it is destroyed after them.
    std::unique_ptr<IStoreNamespace> m_ns;
    std::unique_ptr<IStoreFolder> m_inbox;
    std::unique_ptr<IStoreFolder> m_spam;
    RBLChecker m_rbl;
    RecordingAnnouncer m_announcer;
    QList<StoreMessageId> m_seen;
    int m_count = 0;
};

TEST_F(ScreenMessageTest, AnnouncesAGoodMessageWithTheFilledTemplate)
{
    const ScreeningVerdict v = Screen(Deliver(Message(8, "Meeting")), m_spam.get());
    EXPECT_EQ(v.outcome, ScreeningVerdict::Outcome::NotSpam);
    EXPECT_TRUE(v.committed);
    // The settings name no format here, so this is the built-in template.
    EXPECT_EQ(m_announcer.shown,
              QStringList{QStringLiteral("New message [Meeting] from Alice <alice@example.com>. (utf-8)")});
}

TEST_F(ScreenMessageTest, FillsPlaceholdersOneAfterTheOtherAndRestoresLineBreaks)
{
    // The file receives a backslash and a letter, not real line breaks; reading the setting turns
    // them into CR and LF. %charset% in lower case is no placeholder and stays.
    WriteSettings(QStringLiteral("[MsgNotify]\nMsgFormat=%Subject%\\r\\nfrom %MailFrom% %charset%\n"));
    Screen(Deliver(Message(8, "Re: %MailFrom% (%Charset%)")), m_spam.get());
    EXPECT_EQ(m_announcer.shown,
              QStringList{QStringLiteral("Re: Alice <alice@example.com> (utf-8)\r\nfrom Alice <alice@example.com> %charset%")});
}

TEST_F(ScreenMessageTest, AnnouncesNothingWhenNotificationsAreOffOrTheMessageIsSpam)
{
    // Notifications are still on for this first message, so its silence comes from the verdict;
    // the second is silent because of the setting. One list checked at the end covers both, and
    // the marks show that both were screened all the same.
    Screen(Deliver(Message(7, "Offer")), m_spam.get());
    WriteSettings(QStringLiteral("[MsgNotify]\nEnabled=0\n"));
    const ScreeningVerdict v = Screen(Deliver(Message(8, "Quiet")), m_spam.get());
    EXPECT_EQ(v.outcome, ScreeningVerdict::Outcome::NotSpam);
    EXPECT_TRUE(m_announcer.shown.isEmpty());
    EXPECT_EQ(MarkLines(OnlyMessage(m_maildir)), QStringList{QStringLiteral("X-Quenmark-Spam: OK")});
    EXPECT_EQ(MarkLines(OnlyMessage(m_spam->Path())), QStringList{QStringLiteral("X-Quenmark-Spam: 203.0.113.7 bl.test: Listed")});
}

TEST_F(ScreenMessageTest, WithoutASpamFolderSpamIsMarkedStaysAndOneLineSaysWhy)
{
    const ScreeningVerdict v = Screen(Deliver(Message(7, "Offer")), nullptr);
    EXPECT_EQ(v.outcome, ScreeningVerdict::Outcome::Spam);
    EXPECT_EQ(MarkLines(OnlyMessage(m_maildir)), QStringList{QStringLiteral("X-Quenmark-Spam: 203.0.113.7 bl.test: Listed")});
    const QList<QByteArray> log = vtest::ReadFile(QStringLiteral("log.txt")).split('\n');
    // The log ends with a line feed, so the last piece of the split is empty and the last line is
    // at size() - 2. The assertion keeps that index valid.
    ASSERT_GE(log.size(), 2);
    EXPECT_TRUE(log[log.size() - 2].endsWith("[Spam] no usable Spam folder: the message stays in " +
                                             QFile::encodeName(m_maildir)))
        << log[log.size() - 2].constData();
    EXPECT_TRUE(m_announcer.shown.isEmpty());
}

TEST_F(ScreenMessageTest, AMessageThatCannotBeOpenedIsDroppedSilently)
{
    const StoreMessageId id = Deliver(Message(8, "Gone"));
    // The file vanishes after the store has listed it, while new/ is made again, so only the
    // message is missing and not the folder.
    QDir(m_maildir + QStringLiteral("/new")).removeRecursively();
    QDir().mkpath(m_maildir + QStringLiteral("/new"));
    EXPECT_EQ(Screen(id, m_spam.get()).outcome, ScreeningVerdict::Outcome::Unreadable);
    // An id that no delivery returned has to end the same way as one whose file is gone.
    EXPECT_EQ(Screen(StoreMessageId(4242), m_spam.get()).outcome, ScreeningVerdict::Outcome::Unreadable);
    EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt")));
    EXPECT_TRUE(m_announcer.shown.isEmpty());
}

TEST_F(ScreenMessageTest, AHostileReasonCannotAddAHeader)
{
    Screen(Deliver(Message(9, "Hostile")), m_spam.get());
    const QByteArray moved = OnlyMessage(m_spam->Path());
    const QByteArray head = moved.left(moved.indexOf("\n\n"));
    EXPECT_FALSE(head.contains("\nBcc:")) << head.constData();
    const QStringList marks = MarkLines(moved);
    // Fatal, because the lines below read marks[0].
    ASSERT_EQ(marks.size(), 1);
    EXPECT_TRUE(marks[0].startsWith(QLatin1String("X-Quenmark-Spam: 203.0.113.9 bl.test: bad"))) << marks[0].toStdString();
    EXPECT_EQ(marks[0], QStringLiteral("X-Quenmark-Spam: 203.0.113.9 bl.test: bad  Bcc: victim@example.com"));
}

TEST_F(ScreenMessageTest, TheMarkIsCutTo511Bytes)
{
    const ScreeningVerdict v = Screen(Deliver(Message(10, "Long")), m_spam.get());
    EXPECT_EQ(v.mark.toUtf8().size(), 511);
    const QString expected = QStringLiteral("203.0.113.10 bl.test: ") + QString(200, QLatin1Char('a')) +
                             QString(200, QLatin1Char('b')) + QString(200, QLatin1Char('c'));
    EXPECT_EQ(MarkLines(OnlyMessage(m_spam->Path())), QStringList{QStringLiteral("X-Quenmark-Spam: ") + expected.left(511)});
}

} // namespace
