/*
 * Drives a real IMAP session against the fixture's Dovecot and checks each step by what the server
 * then reports. A test starts a server, delivers generated messages, logs in and selects a folder,
 * then fetches, flags, moves or idles in it; messages are recognised by their subject line.
 * StartServer has to come before the login helper, because it writes the account settings that the
 * helper reads back. The session's calls return an error text, so an empty string means success
 * throughout.
 */
#include "imap/imapsession.h"
#include "imapserver.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>

#include <cstring>
#include <thread>

namespace {

// The number goes into the last octet of the relay's address, the sender and the body, so it has
// to stay within 0 to 255. It need not be unique, as messages are told apart by subject. Lines end
// in CRLF, which both HeaderOf and Find search for.
QByteArray Message(int n, const QByteArray& subject)
{
    return "Received: from relay.example.net ([192.0.2." + QByteArray::number(n) + "])\r\n"
           "\tby mx.example.org; Tue, 1 Dec 2026 10:00:00 +0000\r\n"
           "From: sender" + QByteArray::number(n) + "@example.net\r\n"
           "Subject: " + subject + "\r\n"
           "\r\n"
           "Body " + QByteArray::number(n) + "\r\n";
}

// Keeps the blank line that ends the header, hence the 4 for its "\r\n\r\n". The message must
// contain one: without it indexOf gives -1 and only the first 3 bytes would come back.
QByteArray HeaderOf(const QByteArray& message) { return message.left(message.indexOf("\r\n\r\n") + 4); }

// A session logged in to the fixture's account.
std::unique_ptr<ImapSession> LoggedIn()
{
    const ImapSettingsResult account = ReadImapSettings();
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. After a
    // failure here the caller still gets a session, only not one that is logged in.
    EXPECT_EQ(account.error, QString());
    auto session = std::make_unique<ImapSession>(account.settings);
    EXPECT_EQ(session->Connect(), QString());
    EXPECT_EQ(session->Login(kPassword), QString());
    return session;
}

// Returns the first match, or null. The pointer leads into the given list, so it goes stale once
// that list is filled again. The CRLF in the pattern keeps "spam" from matching a message with the
// subject "spam a".
const ImapMessageHeader* Find(const QList<ImapMessageHeader>& messages, const QByteArray& subject)
{
    for (const ImapMessageHeader& m : messages) {
        if (m.header.contains("Subject: " + subject + "\r\n"))
            return &m;
    }
    return nullptr;
}

} // namespace

TEST_F(ImapServer, HeadersAreFetchedByUidWithoutMarkingThemSeen)
{
    StartServer(good);
    ASSERT_TRUE(server->Deliver(S("alice"), Message(1, "one")));
    // "S" is the Maildir letter for \Seen, so exactly one of the three messages starts out read.
    ASSERT_TRUE(server->Deliver(S("alice"), Message(2, "two"), S("S")));
    ASSERT_TRUE(server->Deliver(S("alice"), Message(3, "three")));
    const auto session = LoggedIn();

    ImapFolderState inbox;
    ASSERT_EQ(session->Select(S("INBOX"), &inbox), QString());
    EXPECT_EQ(inbox.exists, 3u);
    // Three deliveries into a new mailbox take UIDs 1 to 3, so the next one is 4.
    EXPECT_EQ(inbox.uidNext, 4u);
    EXPECT_NE(inbox.uidValidity, 0u);
    EXPECT_TRUE(inbox.keywordsAllowed);
    EXPECT_FALSE(inbox.readOnly);

    QList<ImapMessageHeader> all;
    ASSERT_EQ(session->FetchHeaders(1, &all), QString());
    ASSERT_EQ(all.size(), 3);
    const QByteArray subjects[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
        const ImapMessageHeader* m = Find(all, subjects[i]);
        ASSERT_NE(m, nullptr) << subjects[i].constData();
        EXPECT_EQ(m->header, HeaderOf(Message(i + 1, subjects[i])));
        EXPECT_EQ(m->flags.contains(S("\\Seen")), i == 1) << subjects[i].constData();
    }
    // Ascending UIDs are relied on below, where the second entry's UID serves as the start of a
    // fetch.
    EXPECT_LT(all[0].uid, all[1].uid);
    EXPECT_LT(all[1].uid, all[2].uid);

    // Fetching the headers marked nothing as read; a start past the last UID gives nothing
    // (though "n:*" names the last message).
    QList<ImapMessageHeader> again;
    // Starting at UID 2 gives messages 2 and 3. Only the latter, again[1], can show a change: it
    // was delivered unread and its header has been fetched before.
    ASSERT_EQ(session->FetchHeaders(all[1].uid, &again), QString());
    ASSERT_EQ(again.size(), 2);
    EXPECT_FALSE(again[1].flags.contains(S("\\Seen")));
    ASSERT_EQ(session->FetchHeaders(inbox.uidNext, &again), QString());
    EXPECT_TRUE(again.isEmpty());
}

namespace {

// The ways of moving: with MOVE; with COPY, \Deleted and UID EXPUNGE; and with COPY and
// \Deleted alone.
const struct MoveCase {
    const char* what;
    const char* capabilities; // empty: the server's own
    // Whether the moved message is gone from the source folder afterwards; if not, it stays there
    // marked \Deleted.
    bool removed;
} kMoveCases[] = {
    {"MOVE", "", true},
    {"UIDPLUS without MOVE", "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE UIDPLUS", true},
    {"neither", "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE", false},
};

} // namespace

TEST_F(ImapServer, KeywordsAndMovesKeepTheMessagesFlags)
{
    for (const MoveCase& c : kMoveCases) {
        SCOPED_TRACE(c.what);
        // An empty capability list adds no configuration line. Each round gets a server with its
        // own directory, so UIDs start at 1 again.
        StartServer(good, *c.capabilities ? S("imap_capability = %1").arg(S(c.capabilities)) : QString());
        ASSERT_TRUE(server->Deliver(S("alice"), Message(1, "spam"), S("F")));
        // "ST" is read and deleted. A plain EXPUNGE, which takes every \Deleted message in the
        // folder, would remove this one along with the spam.
        ASSERT_TRUE(server->Deliver(S("alice"), Message(2, "deleted by the user"), S("ST")));
        ASSERT_TRUE(server->Deliver(S("alice"), Message(3, "clean")));
        const auto session = LoggedIn();
        EXPECT_EQ(session->HasCapability("MOVE"), !*c.capabilities);

        ImapFolderState inbox, junk;
        ASSERT_EQ(session->Select(S("INBOX"), &inbox), QString());
        QList<ImapMessageHeader> messages;
        ASSERT_EQ(session->FetchHeaders(1, &messages), QString());
        const ImapMessageHeader* spam = Find(messages, "spam");
        const ImapMessageHeader* clean = Find(messages, "clean");
        ASSERT_TRUE(spam && clean);
        // The UIDs are copied out because the next fetch refills the list that both pointers lead
        // into.
        const quint32 spamUid = spam->uid, cleanUid = clean->uid;
        ASSERT_EQ(session->AddFlags(cleanUid, {S("$VelloryScreened")}), QString());
        // Keywords are set before the move, so that the message carries them into Junk, where they
        // are checked.
        ASSERT_EQ(session->AddFlags(spamUid, {S("$VelloryScreened"), S("$Junk")}), QString());
        bool removed = false;
        ASSERT_EQ(session->Move(spamUid, S("Junk"), &removed), QString());
        EXPECT_EQ(removed, c.removed);

        ASSERT_EQ(session->FetchHeaders(1, &messages), QString());
        EXPECT_EQ(Find(messages, "spam") != nullptr, !c.removed);
        if (!c.removed) {
            EXPECT_TRUE(Find(messages, "spam")->flags.contains(S("\\Deleted")));
        }
        // The user's own deleted message is never expunged with it.
        ASSERT_NE(Find(messages, "deleted by the user"), nullptr);
        EXPECT_TRUE(Find(messages, "deleted by the user")->flags.contains(S("\\Deleted")));
        const ImapMessageHeader* kept = Find(messages, "clean");
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->flags, QStringList{S("$VelloryScreened")}); // unread, keyworded

        // Junk is asked about while INBOX is still the selected folder. One message arrived there
        // as UID 1, so the next is 2.
        ASSERT_EQ(session->Status(S("Junk"), &junk), QString());
        EXPECT_EQ(junk.uidNext, 2u);
        ASSERT_EQ(session->Select(S("Junk"), &junk), QString());
        ASSERT_EQ(session->FetchHeaders(1, &messages), QString());
        ASSERT_EQ(messages.size(), 1);
        QStringList flags = messages[0].flags;
        // The server may list flags in any order; sorted, "$" comes before "\". The exact
        // comparison also shows that the copy in Junk is neither \Seen nor \Deleted, even where
        // the source was left marked \Deleted.
        flags.sort();
        EXPECT_EQ(flags, (QStringList{S("$Junk"), S("$VelloryScreened"), S("\\Flagged")}));
        EXPECT_EQ(messages[0].header, HeaderOf(Message(1, "spam")));
    }
}

TEST_F(ImapServer, KeywordsAndMovesOfSeveralUidsInOneCommandTakeThoseUidsOnly)
{
    for (const MoveCase& c : kMoveCases) {
        SCOPED_TRACE(c.what);
        StartServer(good, *c.capabilities ? S("imap_capability = %1").arg(S(c.capabilities)) : QString());
        // UIDs 1 to 5: the user's deleted message lies between the spam ones.
        for (const char* subject : {"spam a", "deleted by the user", "spam b", "spam c", "clean"})
            ASSERT_TRUE(server->Deliver(S("alice"), Message(1, subject), strcmp(subject, "deleted by the user") ? QString() : S("T")));
        const auto session = LoggedIn();
        ImapFolderState inbox;
        ASSERT_EQ(session->Select(S("INBOX"), &inbox), QString());
        // UIDs 2 and 5 are left out on purpose: a command that widened the list to the range 1:4
        // would also mark the user's deleted message.
        ASSERT_EQ(session->AddFlags(QList<quint32>{1, 3, 4}, {S("$Junk")}), QString());
        bool removed = false;
        // Given out of order, as a caller's list need not be sorted.
        ASSERT_EQ(session->Move(QList<quint32>{4, 1, 3}, S("Junk"), &removed), QString());
        EXPECT_EQ(removed, c.removed);

        QList<ImapMessageHeader> messages;
        ASSERT_EQ(session->FetchHeaders(1, &messages), QString());
        for (const char* subject : {"spam a", "spam b", "spam c"}) {
            EXPECT_EQ(Find(messages, subject) != nullptr, !c.removed) << subject;
        }
        ASSERT_NE(Find(messages, "deleted by the user"), nullptr);
        // An exact match: \Deleted from the delivery and no $Junk, so neither command touched UID
        // 2.
        EXPECT_EQ(Find(messages, "deleted by the user")->flags, QStringList{S("\\Deleted")});
        ASSERT_NE(Find(messages, "clean"), nullptr);
        EXPECT_EQ(Find(messages, "clean")->flags, QStringList());

        ImapFolderState junk;
        ASSERT_EQ(session->Select(S("Junk"), &junk), QString());
        ASSERT_EQ(session->FetchHeaders(1, &messages), QString());
        ASSERT_EQ(messages.size(), 3);
        for (const ImapMessageHeader& m : messages)
            EXPECT_TRUE(m.flags.contains(S("$Junk"))) << m.header.constData();
    }
}

TEST_F(ImapServer, FolderNamesTravelInModifiedUtf7)
{
    StartServer(good);
    const auto session = LoggedIn();
    ASSERT_EQ(session->Create(S("Spam für Été")), QString());
    QList<ImapFolder> folders;
    ASSERT_EQ(session->ListFolders(&folders), QString());
    QStringList names;
    for (const ImapFolder& f : folders)
        names << f.name;
    EXPECT_TRUE(names.contains(S("Spam für Été"))) << names.join(S(", ")).toStdString();
    ImapFolderState state;
    // The fixture made this folder on disk under its encoded name, so selecting it proves the
    // encoding against a name the session did not write itself.
    EXPECT_EQ(session->Select(S("Été"), &state), QString());
    // É is U+00C9: its 16 bits, padded to 18, give the sextets 0, 12 and 36, which are "AMk". The
    // é, U+00E9, gives "AOk" in the same way, and the plain "t" stays outside the shifts.
    EXPECT_EQ(EncodeFolderName(S("Été")), QByteArray("&AMk-t&AOk-"));
    EXPECT_EQ(DecodeFolderName("&AMk-t&AOk-"), S("Été"));
    EXPECT_EQ(DecodeFolderName("Caf\xc3\xa9"), S("Café")); // not modified UTF-7: taken as UTF-8
}

TEST_F(ImapServer, AServerRestartedOrRenumberedIsSeenAsSuch)
{
    StartServer(good);
    ASSERT_TRUE(server->Deliver(S("alice"), Message(1, "one")));
    auto session = LoggedIn();
    ImapFolderState before;
    ASSERT_EQ(session->Select(S("INBOX"), &before), QString());

    // Stopped under a session: its next step fails and says so.
    server->Stop();
    QList<ImapMessageHeader> messages;
    // The error names the step, the host and the port before the cause.
    const QString broken = session->FetchHeaders(1, &messages);
    EXPECT_TRUE(broken.startsWith(S("fetching headers at 127.0.0.1:%1: ").arg(server->Port()))) << broken.toStdString();

    // Restarted on the same port: a new session finds the same folder and message.
    ASSERT_TRUE(server->Start());
    session = LoggedIn();
    ImapFolderState after;
    ASSERT_EQ(session->Select(S("INBOX"), &after), QString());
    // With UIDVALIDITY unchanged, UIDs remembered from before the restart still name the same
    // messages.
    EXPECT_EQ(after.uidValidity, before.uidValidity);
    EXPECT_EQ(after.uidNext, before.uidNext);
    // Closed first, so that this session does not have INBOX open while its UIDVALIDITY is
    // changed.
    session.reset();

    // A new UIDVALIDITY: every UID the client knew is void.
    ASSERT_TRUE(server->Doveadm({S("mailbox"), S("update"), S("--uid-validity"), QString::number(before.uidValidity + 7),
                                 S("-u"), S("alice"), S("INBOX")}));
    session = LoggedIn();
    ASSERT_EQ(session->Select(S("INBOX"), &after), QString());
    EXPECT_EQ(after.uidValidity, before.uidValidity + 7);
    // Fetched from UID 1 again, since no earlier UID may serve as a starting point now.
    ASSERT_EQ(session->FetchHeaders(1, &messages), QString());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].header, HeaderOf(Message(1, "one")));
}

TEST_F(ImapServer, IdleEndsWhenMailArrivesWhenItsTimeIsUpOrWhenInterrupted)
{
    StartServer(good);
    const auto session = LoggedIn();
    ImapFolderState inbox;
    ASSERT_EQ(session->Select(S("INBOX"), &inbox), QString());
    // Starts as a value other than the one expected first, so the check after the first wait
    // cannot pass on a variable left unset.
    ImapSession::IdleEnd end = ImapSession::IdleEnd::Changed;

    ASSERT_EQ(session->Idle(1, &end), QString());
    EXPECT_EQ(end, ImapSession::IdleEnd::TimedOut);

    // A delivery while idle (from another thread, as the server's delivery agent would).
    std::thread deliver([this] {
        // The pause lets the main thread enter Idle first, so that the delivery falls into the
        // wait.
        QThread::msleep(300);
        server->Deliver(S("alice"), Message(1, "arrived while idle"));
    });
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(session->Idle(60, &end), QString());
    deliver.join();
    EXPECT_EQ(end, ImapSession::IdleEnd::Changed);
    EXPECT_LT(t.elapsed(), 30000); // told at once, not at the end of the wait
    QList<ImapMessageHeader> messages;
    // Idle tells only that something changed; the fetch finds out what. The inbox was empty when
    // selected, so its uidNext from before the wait is the new message's UID.
    ASSERT_EQ(session->FetchHeaders(inbox.uidNext, &messages), QString());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].header.contains("Subject: arrived while idle\r\n"));

    std::thread interrupt([&session] {
        QThread::msleep(300);
        // Called from a second thread while the main one is blocked inside Idle on the same
        // session.
        session->InterruptIdle();
    });
    t.restart();
    ASSERT_EQ(session->Idle(60, &end), QString());
    interrupt.join();
    EXPECT_EQ(end, ImapSession::IdleEnd::Interrupted);
    EXPECT_LT(t.elapsed(), 30000);
    // The session goes on after any of them.
    ASSERT_EQ(session->Select(S("INBOX"), &inbox), QString());
    EXPECT_EQ(inbox.exists, 1u);
}
