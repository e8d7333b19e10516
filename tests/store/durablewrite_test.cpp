// The durable rewrite's failure paths, on a real Maildir: a failed directory sync (through the
// store's test seam), a file that changed or is still open for writing, a folder that cannot be
// listed, and spam marked straight into Spam with its healing after a crash.

#include "store/headerblock.h"
#include "store/maildirread.h"
#include "store/maildirsave.h"
#include "store/maildirfolder.h"
#include "store/maildirheal.h"
#include "store/maildirstore.h"
#include "store/writecompletion.h"
#include "support/process.h"
#include "support/maildir.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <ctime>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kNew = QStringLiteral("new");
const QString kCur = QStringLiteral("cur");
const QString kSpam = QStringLiteral("Spam");
const QString kMark = QStringLiteral("X-Quenmark-Spam");

// The seam's stand-in for the directory sync: fails for one directory, and before that lets a
// test act at the moment a sync happens (the mail client renaming a message meanwhile).
QByteArray g_failingDir;
QByteArray g_actBeforeDir;
std::function<void()> g_act;

StoreStatus SyncThatFails(const QByteArray& dir)
{
    if (dir == g_actBeforeDir && g_act)
        std::exchange(g_act, {})();
    if (dir == g_failingDir)
        return StoreStatus::Failure(EIO, dir);
    return {};
}

class DurableWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_maildir.MakeFolder(kSpam);
        m_ns = CreateMaildirNamespace(m_maildir.Root());
        ASSERT_TRUE(m_ns);
        m_inbox = m_ns->OpenSpecialFolder(kSpecialInbox);
        for (const FolderProps& p : m_ns->EnumerateSubFolders(kRootFolderId))
            m_spam = m_ns->OpenFolder(p.id);
        ASSERT_TRUE(m_inbox && m_spam);
    }
    void TearDown() override
    {
        ReplaceDirectorySyncForTests(nullptr);
        g_failingDir.clear();
        g_actBeforeDir.clear();
        g_act = {};
    }

    QByteArray Dir(const QString& folder, const QString& sub) const
    {
        return QFile::encodeName(QDir::cleanPath(m_maildir.FolderPath(folder) + QLatin1Char('/') + sub));
    }

    // The only message of the Inbox's new/, opened with a mark appended.
    std::unique_ptr<IMimeMessage> OpenMarked()
    {
        auto message = m_inbox->OpenMessage(m_inbox->MessageIds(MaildirSub::New).value(0));
        if (message)
            message->BindToObject(kRootBody)->AppendProp(kMark, 0, QStringLiteral("OK"));
        return message;
    }

    StoreStatus Commit(IMimeMessage* message, bool intoSpam)
    {
        return m_ns->CommitMessages({message}, 2, intoSpam ? m_spam.get() : nullptr).value(0);
    }

    // Every message file of the Inbox and Spam, and their tmp/, as "folder/sub/name".
    QStringList AllFiles() const
    {
        QStringList files;
        for (const QString& folder : {QString(), kSpam})
            for (const QString& sub : {kNew, kCur, QStringLiteral("tmp")})
                for (const QString& name : m_maildir.Files(folder, sub))
                    files << folder + QLatin1Char('/') + sub + QLatin1Char('/') + name;
        return files;
    }

    vtest::Maildir m_maildir;
    std::unique_ptr<IStoreNamespace> m_ns;
    std::unique_ptr<IStoreFolder> m_inbox;
    std::unique_ptr<IStoreFolder> m_spam;
};

struct SyncFailure {
    const char* what;
    bool intoSpam;
    const char* failingFolder; // of the directory whose sync fails
    const char* failingSub;
    bool clientMovesItToCur;   // between the copy's sync and the removal of the original
};

// A directory sync that fails before the original went stops its removal: the original is
// left exactly as it was, unmarked, the copy taken away again, and the failure names the
// directory and the reason.
TEST_F(DurableWrite, AFailedDirectorySyncLeavesTheOriginalInPlace)
{
    const SyncFailure cases[] = {
        {"the copy's directory, in the message's own folder", false, "", "new", false},
        {"the copy's directory in Spam", true, "Spam", "new", false},
        {"a followed copy's directory", false, "", "cur", true},
        {"a followed copy's directory in Spam", true, "Spam", "cur", true},
    };
    const QByteArray original = vtest::Maildir::Message(QStringLiteral("keep me"));
    for (const SyncFailure& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = m_maildir.Deliver(original);
        auto message = OpenMarked();
        ASSERT_TRUE(message);
        g_failingDir = Dir(QString::fromLatin1(c.failingFolder), QString::fromLatin1(c.failingSub));
        QString expectedPlace = QStringLiteral("/new/") + name;
        if (c.clientMovesItToCur) {
            // The mail client reads the message right after its copy went in.
            g_actBeforeDir = Dir(c.intoSpam ? kSpam : QString(), kNew);
            g_act = [&] {
                QFile::rename(m_maildir.FilePath({}, kNew, name), m_maildir.FilePath({}, kCur, name + QStringLiteral(":2,S")));
            };
            expectedPlace = QStringLiteral("/cur/") + name + QStringLiteral(":2,S");
        }
        ReplaceDirectorySyncForTests(SyncThatFails);
        const StoreStatus stored = Commit(message.get(), c.intoSpam);
        ReplaceDirectorySyncForTests(nullptr);
        EXPECT_EQ(stored.Error(), EIO);
        EXPECT_EQ(stored.Path(), g_failingDir);
        EXPECT_EQ(AllFiles(), QStringList{expectedPlace});
        EXPECT_EQ(vtest::ReadFile(m_maildir.Root() + expectedPlace), original);
        QFile::remove(m_maildir.Root() + expectedPlace);
    }
}

// Once the copy is durable and the original gone, a failed sync of the original's directory is
// still told: the message is marked, the removal may not survive a crash (healing handles that).
TEST_F(DurableWrite, AnUnsyncedRemovalOfTheOriginalIsReported)
{
    const QByteArray original = vtest::Maildir::Message(QStringLiteral("spam"));
    m_maildir.Deliver(original);
    auto message = OpenMarked();
    ASSERT_TRUE(message);
    g_failingDir = Dir({}, kNew);
    ReplaceDirectorySyncForTests(SyncThatFails);
    const StoreStatus stored = Commit(message.get(), true);
    EXPECT_EQ(stored.Error(), EIO);
    EXPECT_TRUE(stored.Text().startsWith(QFile::decodeName(g_failingDir) + QStringLiteral(": ")));
    const QStringList files = AllFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith(QStringLiteral("Spam/new/")));
    EXPECT_EQ(vtest::ReadFile(m_maildir.Root() + QStringLiteral("/.") + files[0]),
              InsertHeaderLines(original, {"X-Quenmark-Spam: OK"}));
}

// A file that a writer still holds open, or that changed between its reading and the removal
// of the original: no copy replaces it, and it is marked whole once it is complete.
TEST_F(DurableWrite, AFileStillBeingWrittenIsNotReplaced)
{
    const QByteArray start = vtest::Maildir::Message(QStringLiteral("growing"));
    const QString name = m_maildir.Deliver(start);
    const QString path = m_maildir.FilePath({}, kNew, name);
    auto message = OpenMarked();
    ASSERT_TRUE(message);
    const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "more\n", 5), 5);
    // Still open for writing: the lease is refused.
    EXPECT_EQ(Commit(message.get(), false).Error(), EAGAIN);
    EXPECT_EQ(AllFiles(), QStringList{QStringLiteral("/new/") + name});
    ::close(writer);

    // Written to again while its copy is being made.
    g_actBeforeDir = Dir({}, kNew);
    g_act = [&] {
        QFile file(path);
        file.open(QIODevice::Append);
        file.write("again\n");
    };
    ReplaceDirectorySyncForTests(SyncThatFails);
    EXPECT_EQ(Commit(message.get(), false).Error(), EAGAIN);
    ReplaceDirectorySyncForTests(nullptr);
    EXPECT_EQ(AllFiles(), QStringList{QStringLiteral("/new/") + name});
    const QByteArray whole = start + "more\nagain\n";
    EXPECT_EQ(vtest::ReadFile(path), whole);

    message = OpenMarked();
    ASSERT_TRUE(message);
    EXPECT_TRUE(Commit(message.get(), false));
    const QStringList files = AllFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(vtest::ReadFile(m_maildir.Root() + files[0]), InsertHeaderLines(whole, {"X-Quenmark-Spam: OK"}));
}

// A sub-folder that cannot be listed is a failure, and the folder forgets none of its messages.
TEST_F(DurableWrite, AFolderThatCannotBeListedIsAFailureNeverAnEmptyFolder)
{
    m_maildir.Deliver(vtest::Maildir::Message(QStringLiteral("known")));
    auto* inbox = dynamic_cast<MaildirFolder*>(m_inbox.get());
    ASSERT_TRUE(inbox);
    const StoreMessageId id = m_inbox->MessageIds(MaildirSub::New).value(0);
    const QString cur = m_maildir.FolderPath({}) + QStringLiteral("/cur");
    ASSERT_TRUE(QDir().rename(cur, cur + QStringLiteral(".away")));
    const StoreResult<QList<QByteArray>> listed = ListMessageFiles(inbox->Dir(), "cur");
    EXPECT_FALSE(listed.value);
    EXPECT_EQ(listed.status.Error(), ENOENT);
    EXPECT_EQ(inbox->Rescan().status.Error(), ENOENT);
    ASSERT_TRUE(QDir().rename(cur + QStringLiteral(".away"), cur));
    EXPECT_EQ(m_inbox->MessageIds(MaildirSub::New), QList<StoreMessageId>{id});
}

// Spam's marked copy is written into Spam (the ",U=" of a synchronising client left out) and
// the original removed after: nothing marked is left outside Spam.
TEST_F(DurableWrite, SpamIsMarkedStraightIntoSpam)
{
    const QByteArray original = "Subject: offer\n\nbuy\n";
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h,U=42,S=20:2,S"), original);
    auto message = m_inbox->OpenMessage(m_inbox->MessageIds(MaildirSub::Cur).value(0));
    ASSERT_TRUE(message);
    message->BindToObject(kRootBody)->AppendProp(kMark, 0, QStringLiteral("192.0.2.1 zone: listed"));
    EXPECT_TRUE(Commit(message.get(), true));
    EXPECT_EQ(AllFiles(), QStringList{QStringLiteral("Spam/cur/1700000000.M1P1.h.vq1,S=60:2,S")});
    EXPECT_EQ(m_maildir.Read(kSpam, kCur, QStringLiteral("1700000000.M1P1.h.vq1,S=60:2,S")),
              InsertHeaderLines(original, {"X-Quenmark-Spam: 192.0.2.1 zone: listed"}));
    EXPECT_FALSE(m_inbox->OpenMessage(m_inbox->MessageIds(MaildirSub::Cur).value(0)));
}

// A crash between the copy into Spam and the removal of the original: the next start pairs the
// copy with its original in whichever folder it lies, by base name and content.
TEST_F(DurableWrite, HealingPairsACopyInSpamWithItsOriginalInAnyFolder)
{
    m_maildir.MakeFolder(QStringLiteral("Work"));
    const QByteArray a = "Subject: a\n\nbody a\n";
    const QByteArray b = "Subject: b\n\nbody b\n";
    const QByteArray c = "Subject: c\n\nbody c\n";
    const QByteArray listed = "X-Quenmark-Spam: 192.0.2.1 zone: listed";
    m_maildir.Place({}, kNew, QStringLiteral("1700000000.M1P1.h,U=7"), a);
    m_maildir.Place(kSpam, kNew, QStringLiteral("1700000000.M1P1.h.vq1"), InsertHeaderLines(a, {listed}));
    m_maildir.Place(QStringLiteral("Work"), kCur, QStringLiteral("1700000001.M1P1.h:2,S"), b);
    m_maildir.Place(kSpam, kCur, QStringLiteral("1700000001.M1P1.h.vq1:2,S"), InsertHeaderLines(b, {listed}));
    // Same base, other content: not its copy, both stay.
    m_maildir.Place({}, kNew, QStringLiteral("1700000002.M1P1.h"), c);
    m_maildir.Place(kSpam, kNew, QStringLiteral("1700000002.M1P1.h.vq1"), InsertHeaderLines(b, {listed}));

    const HealReport report = HealMaildir(m_maildir.Root());
    EXPECT_EQ(report.healed, 2);
    EXPECT_TRUE(report.failures.isEmpty());
    EXPECT_EQ(m_maildir.Files({}, kNew), QStringList{QStringLiteral("1700000002.M1P1.h")});
    EXPECT_TRUE(m_maildir.Files(QStringLiteral("Work"), kCur).isEmpty());
    EXPECT_EQ(m_maildir.Files(kSpam, kNew),
              (QStringList{QStringLiteral("1700000000.M1P1.h.vq1"), QStringLiteral("1700000002.M1P1.h.vq1")}));
    EXPECT_EQ(m_maildir.Files(kSpam, kCur), QStringList{QStringLiteral("1700000001.M1P1.h.vq1:2,S")});
}

// A file is complete when a read lease can be had: not while a writer holds it open. Where no
// lease can be had (here: another owner's file, probed by an unprivileged user), the state is
// unknown, and the file counts as complete once it lay still for a few seconds.
TEST(WriteCompletion, ALeaseTellsAFileStillBeingWritten)
{
    vtest::Maildir maildir;
    const QString name = maildir.Deliver("Subject: x\n\nbody\n");
    const QByteArray path = QFile::encodeName(maildir.FilePath({}, kNew, name));
    const int writer = ::open(path.constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(ProbeWriteState(path), WriteState::Writing);
    EXPECT_EQ(CompletionOf(path), WriteState::Writing);
    ::close(writer);
    EXPECT_EQ(ProbeWriteState(path), WriteState::Complete);
    EXPECT_EQ(CompletionOf(path), WriteState::Complete);

    ASSERT_EQ(::chmod(path.constData(), 0644), 0);
    const vtest::ProcessResult probe =
        vtest::RunAsUnprivileged(QStringLiteral(STORE_CHILD), {QStringLiteral("probe"), QFile::decodeName(path)});
    EXPECT_EQ(probe.out, "unknown\n") << probe.err.constData();

    struct stat st {};
    const std::time_t now = 1766000000;
    const std::pair<std::time_t, bool> settled[] = {
        {now, false}, {now - kSettleSeconds + 1, false}, {now - kSettleSeconds, true}, {now + 60, false}};
    for (const auto& [mtime, still] : settled) {
        st.st_mtim.tv_sec = mtime;
        EXPECT_EQ(LooksSettled(st, now), still) << now - mtime;
    }
}

// A writer that opens a file while a lease is held on it breaks the lease: the lease is given
// up at once from the signal (which does not end the process), so the writer is not held up for
// the kernel's lease-break time (45 s), and the holder sees that the lease is gone.
TEST(WriteCompletion, ABrokenLeaseIsGivenUpAtOnce)
{
    vtest::Maildir maildir;
    const QString name = maildir.Deliver("Subject: x\n\nbody\n");
    const QByteArray path = QFile::encodeName(maildir.FilePath({}, kNew, name));
    const int reader = ::open(path.constData(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(TakeReadLease(reader), WriteState::Complete);
    EXPECT_TRUE(LeaseStillHeld(reader));
    QElapsedTimer waited;
    waited.start();
    std::thread writer([&path] {
        const int fd = ::open(path.constData(), O_WRONLY | O_APPEND);
        if (fd >= 0)
            ::close(fd);
    });
    writer.join();
    EXPECT_LT(waited.elapsed(), 10000);
    EXPECT_FALSE(LeaseStillHeld(reader));
    ::close(reader);
}

} // namespace
