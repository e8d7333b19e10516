/*
 * Runs the Maildir store over input it must survive: malformed messages, directory entries that
 * are no messages, a file that vanishes and places without permission. Each test builds a Maildir
 * on disk, drives the store directly or through a child process, then checks what was opened,
 * reported or changed. Marking follows one path: list the ids, open a message, append a property,
 * commit. A commit may give the file a new name, so the directory is listed again before the
 * result is read.
 */
#include "store/folderwatcher.h"
#include "store/headerblock.h"
#include "store/maildirstore.h"
#include "store/storenotifyevent.h"
#include "support/maildir.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kNew = QStringLiteral("new");
const QString kCur = QStringLiteral("cur");
const QString kMark = QStringLiteral("X-Quenmark-Spam");

QByteArray Junk(int size)
{
    std::mt19937 rng(42);
    QByteArray bytes(size, '\0');
    for (char& c : bytes)
        c = char(rng());
    return bytes;
}

// Each line is distinct through its host number, while i % 250 keeps the last address part in
// range: i = 257 gives h257 with 192.0.2.7.
QByteArray ManyReceived(int count)
{
    QByteArray m;
    for (int i = 0; i < count; ++i)
        m += "Received: from h" + QByteArray::number(i) + " ([192.0.2." + QByteArray::number(i % 250) + "]) by x\n";
    return m + "Subject: many\n\nbody\n";
}

struct BadCase {
    const char* what;
    QByteArray bytes;
};

// Every property read and a mark committed on hostile files: no crash, and each file
// afterwards is its every original byte plus the one mark line.
TEST(BadInput, HostileMessageFilesAreReadAndMarkedWithoutDamage)
{
    // The explicit length in the NUL row keeps what follows the first NUL; built from the bare
    // pointer, the array would end there.
    const BadCase cases[] = {
        {"empty", {}},
        {"binary junk", Junk(70000)},
        {"NUL bytes", QByteArray("Subject: a\0b\0\nFrom: \0\n\n\0\0body\0", 28)},
        {"10 MB single header line", "Subject: " + QByteArray(10 * 1024 * 1024, 'x') + "\n\nbody\n"},
        {"100,000 Received lines", ManyReceived(100000)},
        {"only a line end", "\n"},
        {"CR alone", "\r\r\r"},
        {"broken encoded words", "Subject: =?utf-8?B?////?= =?x-unknown?Q?=FF?= =?utf-8?Q?\n\nb"},
        {"charset iconv does not know", "Subject: \xc4\xe3\nContent-Type: text/plain; charset=\"x-none\"\n\nb"},
    };
    vtest::Maildir maildir;
    auto ns = CreateMaildirNamespace(maildir.Root());
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& f : maildir.Files({}, kNew))
            QFile::remove(maildir.FilePath({}, kNew, f));
        maildir.Deliver(c.bytes);
        const QList<StoreMessageId> ids = inbox->MessageIds(MaildirSub::New);
        ASSERT_EQ(ids.size(), 1);
        auto message = inbox->OpenMessage(ids[0]);
        ASSERT_TRUE(message);
        IMimePropertySet* props = message->BindToObject(kRootBody);
        for (const char* name : {"X-Quenmark-Spam", "From", "par:content-type:charset", "Message-ID", "subject"}) {
            const auto value = props->GetProp(QLatin1String(name), 0);
            if (value) {
                // An unpaired surrogate would not survive the trip through UTF-8, so equality
                // shows that even broken input was decoded to valid text. An absent property is
                // accepted.
                EXPECT_EQ(QString::fromUtf8(value->toUtf8()), *value);
            }
        }
        props->GetProp(QStringLiteral("received"), 0x20);
        ASSERT_TRUE(props->AppendProp(kMark, 0, QStringLiteral("OK")));
        ASSERT_TRUE(message->Commit(2));
        const QStringList files = maildir.Files({}, kNew);
        ASSERT_EQ(files.size(), 1);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing a message of 10 MB.
        EXPECT_TRUE(maildir.Read({}, kNew, files[0]) == InsertHeaderLines(c.bytes, {"X-Quenmark-Spam: OK"}));
    }
    const QByteArray many = ManyReceived(100000);
    maildir.Deliver(many);
    // The last case's file is still in new/, so last() is needed to pick the message just
    // delivered.
    auto message = inbox->OpenMessage(inbox->MessageIds(MaildirSub::New).last());
    ASSERT_TRUE(message);
    const auto received = message->BindToObject(kRootBody)->GetProp(QStringLiteral("received"), 0x20);
    ASSERT_TRUE(received);
    // Only the fields complete within the bound are read: those whose line end is followed,
    // still within it, by the next line's start.
    int withinBound = 0;
    // `next` is the start of the line after each line end, and a field counts once that start lies
    // within the bound. The first lines are 37 bytes long, so a bound of 100 would count the
    // starts 37 and 74 but not 111: two fields, joined by one line end. When no line end is left,
    // indexOf gives -1, `next` becomes 0 and the loop stops.
    for (qsizetype next = many.indexOf('\n') + 1; next > 0 && next < kMaxHeadBytes; next = many.indexOf('\n', next) + 1)
        ++withinBound;
    // Guards the test itself: the bound must cut the list short for the count below to show that
    // it is kept.
    ASSERT_LT(withinBound, 100000);
    EXPECT_EQ(received->count(QLatin1Char('\n')), withinBound - 1);
}

TEST(BadInput, FilesThatAreNotMessagesAreLeftAlone)
{
    vtest::Maildir maildir;
    const QString outside = maildir.Root() + QStringLiteral("/../outside.txt");
    vtest::WriteFile(outside, "Subject: secret\n\n");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(maildir.FilePath({}, kNew, QStringLiteral("1.M1P1.link"))).constData()), 0);
    // Opening a fifo for reading normally waits for a writer, and none comes here, so a store that
    // tried it would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(maildir.FilePath({}, kNew, QStringLiteral("2.M1P1.fifo"))).constData(), 0600), 0);
    ASSERT_EQ(::mkdir(QFile::encodeName(maildir.FilePath({}, kNew, QStringLiteral("3.M1P1.dir"))).constData(), 0700), 0);
    auto ns = CreateMaildirNamespace(maildir.Root());
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    for (const StoreMessageId id : inbox->MessageIds(MaildirSub::New))
        EXPECT_FALSE(inbox->OpenMessage(id));
    EXPECT_EQ(vtest::ReadFile(outside), "Subject: secret\n\n");
    EXPECT_EQ(maildir.Files({}, kNew).size(), 2u); // the link and the fifo; the directory is no file
}

// Opens each message at the moment its notice arrives and counts notices and successful opens
// apart, so a notice for a vanished file shows as a difference between the two.
class Counter : public QObject {
public:
    int m_notices = 0;
    int m_opened = 0;
    bool event(QEvent* e) override
    {
        if (!StoreNotifyEvent::IsStoreNotify(e))
            return QObject::event(e);
        const auto* n = static_cast<StoreNotifyEvent*>(e);
        ++m_notices;
        m_opened += n->Folder()->OpenMessage(n->MessageId()) ? 1 : 0;
        return true;
    }
};

TEST(BadInput, AMessageThatVanishesBeforeItIsOpenedIsDropped)
{
    vtest::Maildir maildir;
    Counter owner;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString gone = maildir.Deliver(vtest::Maildir::Message(QStringLiteral("gone")));
    // No events are processed between delivery and removal, so the owner cannot handle a notice
    // for this file before it is gone.
    QFile::remove(maildir.FilePath({}, kNew, gone));
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("stays")));
    // By the clock: processEvents returns at once when nothing is pending, so a count of turns
    // may be over before the hub's look at the files has come back.
    for (const QDeadlineTimer deadline(10000); owner.m_opened < 1 && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(owner.m_opened, 1);
    // One notice if the vanished file was dropped early, two if it was announced and then failed
    // to open; more would mean a message told twice.
    EXPECT_LE(owner.m_notices, 2);
}

// Run as an unprivileged user over a Maildir it owns, except for a message file, a folder
// and the Inbox's cur/ that it may not touch: nothing crashes, what it may not read is
// skipped, what it may not change is left exactly as it was.
TEST(BadInput, PlacesWithoutPermissionAreSkippedAndLeftUnchanged)
{
    VTEST_SKIP_UNLESS_ROOT();
    vtest::Maildir maildir;
    maildir.MakeFolder(QStringLiteral("Private"));
    maildir.MakeFolder(QStringLiteral("Open"));
    const QByteArray readable = vtest::Maildir::Message(QStringLiteral("readable"));
    const QByteArray secret = vtest::Maildir::Message(QStringLiteral("unreadable"));
    const QByteArray stuck = vtest::Maildir::Message(QStringLiteral("in a read-only cur"));
    const QString readableName = maildir.Deliver(readable);
    const QString secretName = maildir.Deliver(secret);
    const QString stuckName = maildir.Place({}, kCur, vtest::Maildir::UniqueBase() + QStringLiteral(":2,S"), stuck);

    const passwd* nobody = ::getpwnam(qPrintable(vtest::UnprivilegedUser()));
    ASSERT_TRUE(nobody);
    ASSERT_TRUE(vtest::GiveToUnprivilegedUser(maildir.Root()));
    // Hidden entries are included because sub-folders have names that begin with a dot; lchown
    // changes a link itself, not its target.
    QDirIterator it(maildir.Root(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ASSERT_EQ(::lchown(QFile::encodeName(it.next()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    // Back to root, closed to others.
    for (const QString& p : {maildir.FilePath({}, kNew, secretName), maildir.FolderPath(QStringLiteral("Private")),
                             maildir.FolderPath({}) + QStringLiteral("/cur")}) {
        ASSERT_EQ(::chown(QFile::encodeName(p).constData(), 0, 0), 0);
    }
    ::chmod(QFile::encodeName(maildir.FilePath({}, kNew, secretName)).constData(), 0600);
    ::chmod(QFile::encodeName(maildir.FolderPath(QStringLiteral("Private"))).constData(), 0700);
    ::chmod(QFile::encodeName(maildir.FolderPath({}) + QStringLiteral("/cur")).constData(), 0755);

    const vtest::ProcessResult folders =
        vtest::RunAsUnprivileged(QStringLiteral(STORE_CHILD), {QStringLiteral("folders"), maildir.Root()});
    EXPECT_EQ(folders.exitCode, 0) << folders.err.constData();
    EXPECT_EQ(folders.out, "watched Inbox\nwatched Open\nspam Spam\n");

    const vtest::ProcessResult marked =
        vtest::RunAsUnprivileged(QStringLiteral(STORE_CHILD), {QStringLiteral("mark"), maildir.Root()});
    EXPECT_EQ(marked.exitCode, 0) << marked.err.constData();
    // Only the readable message in new/ can be marked: one cannot be read, the other lies in a
    // directory that allows no change.
    EXPECT_EQ(marked.out, "marked 1 moved 0\n");
    EXPECT_EQ(maildir.Read({}, kNew, secretName), secret);
    EXPECT_EQ(maildir.Files({}, kCur), QStringList{stuckName});
    EXPECT_EQ(maildir.Read({}, kCur, stuckName), stuck);
    const QStringList inNew = maildir.Files({}, kNew);
    ASSERT_EQ(inNew.size(), 2);
    // The marked copy carries a new name, so the old one is gone while the unreadable file keeps
    // its own.
    EXPECT_FALSE(inNew.contains(readableName));
    EXPECT_TRUE(inNew.contains(secretName));
    EXPECT_TRUE(maildir.Files({}, QStringLiteral("tmp")).isEmpty());
}

} // namespace
