// The store beside other mail tools on one Maildir: Dovecot's per-folder keywords, mbsync's
// UIDs and info separators, and files renamed by another program while they are marked.
#include "store/maildirmove.h"
#include "store/maildirheal.h"
#include "store/maildirkeywords.h"
#include "store/maildirlookup.h"
#include "store/maildirstore.h"
#include "store/mailfilename.h"
#include "support/maildir.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace {

// The two Maildir sub-folders a message can lie in: new/ until a mail client has seen it, cur/
// afterwards, where the name also carries flags.
const QString kNew = QStringLiteral("new");
const QString kCur = QStringLiteral("cur");
// The property a mark is stored under. Commit writes it as a header line, so the value "OK" adds
// 20 bytes to a file with LF line ends: 15 for the name, 2 for the colon and space, 2 for the
// value, 1 for the newline.
const QString kMark = QStringLiteral("X-Quenmark-Spam");

TEST(DovecotKeywords, FileReadAndWrittenAsDovecotDoes)
{
    // The number is the letter's index, 0 for a up to 25 for z. A name may hold spaces, and the
    // gap at 2 stays a gap, so "two words" remains letter d. Skipped are a line without a number,
    // index 26, which has no letter, and an index without a name.
    const KeywordTable table = ParseDovecotKeywords("0 $Label1\n1 Work\n3 two words\nx bad\n26 toohigh\n2\n");
    EXPECT_EQ(table, (KeywordTable{{0, "$Label1"}, {1, "Work"}, {3, "two words"}}));
    EXPECT_EQ(FormatDovecotKeywords(table), "0 $Label1\n1 Work\n3 two words\n");
    EXPECT_EQ(ParseDovecotKeywords(FormatDovecotKeywords(table)), table);
}

// A table with every letter taken.
KeywordTable Full()
{
    KeywordTable t;
    // Gives k0 to k25, so k25 sits on z and neither "$Label1" nor "Work" is in the table.
    for (int i = 0; i < kKeywordLetters; ++i)
        t.insert(i, "k" + QByteArray::number(i));
    return t;
}

// One mapping: flags as they stand in a file name, upper-case Maildir flags beside lower-case
// keyword letters, then the tables of both folders and what must come out.
struct MapCase {
    const char* what;
    const char* flags;
    KeywordTable source;
    KeywordTable target;
    const char* mapped;
    KeywordTable added; // the names the target gains, by index
    // By name, or as "letter c" where the source table has no name for the letter.
    QList<QByteArray> dropped;
};

// A keyword letter means nothing outside its own folder's table, so the mapping goes from letter
// to name in the source and from name to letter in the target.
TEST(DovecotKeywords, LettersMapByNameIntoTheTargetsTable)
{
    const KeywordTable labels{{0, "$Label1"}, {1, "Work"}};
    // Third row, traced: a is $Label1, unknown to the target, whose indexes 0 and 2 are taken, so
    // it gets index 1, letter b. The source's b is Work, index 0 in the target, letter a. Sorted,
    // the result reads "Sab" again although the two letters have swapped names.
    const std::vector<MapCase> cases = {
        {"no keywords", "FS", labels, {}, "FS", {}, {}},
        {"same name, other letter", "Sa", labels, {{0, "Work"}, {1, "$Label1"}}, "Sb", {}, {}},
        {"a name new to the target takes its lowest free letter", "Sab", labels, {{0, "Work"}, {2, "x"}}, "Sab",
         {{1, "$Label1"}}, {}},
        {"an empty target", "b", labels, {}, "a", {{0, "Work"}}, {}},
        {"a letter the source names nothing for is dropped", "Sc", labels, {}, "S", {}, {"letter c"}},
        {"no free letter: dropped", "Ra", labels, Full(), "R", {}, {"$Label1"}},
        {"a full target that holds the name", "a", {{0, "k25"}}, Full(), "z", {}, {}},
        {"flags come out in ASCII order", "abFS", {{0, "m"}, {1, "n"}}, {{0, "n"}, {1, "m"}}, "FSab", {}, {}},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.what);
        const KeywordMapping m = MapKeywordLetters(c.flags, c.source, c.target);
        EXPECT_EQ(m.flags, QByteArray(c.mapped));
        // The old table plus the gained names, so a row that gains nothing also checks that the
        // target's table comes back unchanged.
        KeywordTable expected = c.target;
        expected.insert(c.added);
        EXPECT_EQ(m.target, expected);
        EXPECT_EQ(m.dropped, c.dropped);
    }
}

// Gives a test an Inbox whose keywords file names a as $Label1 and b as Work, and a Spam folder to
// carry messages into. An empty folder name stands for the Inbox.
class Share : public ::testing::Test {
protected:
    QByteArray Dir(const QString& folder) const { return QFile::encodeName(m_maildir.FolderPath(folder)); }
    QString KeywordsFile(const QString& folder) const
    {
        return m_maildir.FolderPath(folder) + QLatin1Char('/') + QLatin1String(kKeywordsFileName);
    }
    QString LockFile(const QString& folder) const
    {
        return m_maildir.FolderPath(folder) + QLatin1Char('/') + QLatin1String(kKeywordsLockName);
    }
    void SetUp() override
    {
        // Spam starts without a keywords file; a test that needs letters already taken there
        // writes one itself.
        m_maildir.MakeFolder(QStringLiteral("Spam"));
        ASSERT_TRUE(vtest::WriteFile(KeywordsFile({}), "0 $Label1\n1 Work\n"));
    }
    vtest::Maildir m_maildir;
};

TEST_F(Share, KeywordsAddedToTheTargetsFileUnderItsLock)
{
    ASSERT_TRUE(vtest::WriteFile(KeywordsFile(QStringLiteral("Spam")), "0 Work\n"));
    // Spam has Work at 0, so the Inbox's b becomes a, and $Label1 is appended at the lowest free
    // index, 1, so a becomes b. The flags look the same, but the file must gain a line for them to
    // be read correctly in Spam.
    const CarriedKeywords carried = CarryKeywords(Dir({}), Dir(QStringLiteral("Spam")), "Sab");
    EXPECT_EQ(carried.flags, "Sab");
    EXPECT_TRUE(carried.dropped.isEmpty());
    EXPECT_EQ(vtest::ReadFile(KeywordsFile(QStringLiteral("Spam"))), "0 Work\n1 $Label1\n");
    EXPECT_FALSE(QFile::exists(LockFile(QStringLiteral("Spam"))));

    // A writer holding the lock is waited for; what it wrote is mapped again under the lock.
    ASSERT_TRUE(vtest::WriteFile(LockFile(QStringLiteral("Spam")), "0 Work\n1 $Label1\n2 Other\n"));
    // Plays the other writer. The lock file holds the new table, and renaming it to the keywords
    // file publishes the table and releases the lock in one step. The old file has to go first,
    // because QFile::rename does not replace an existing one.
    std::thread other([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QFile::remove(KeywordsFile(QStringLiteral("Spam")));
        QFile::rename(LockFile(QStringLiteral("Spam")), KeywordsFile(QStringLiteral("Spam")));
    });
    ASSERT_TRUE(vtest::WriteFile(KeywordsFile(QStringLiteral("Work")), "0 Other\n1 Late\n"));
    m_maildir.MakeFolder(QStringLiteral("Work"));
    const CarriedKeywords late = CarryKeywords(Dir(QStringLiteral("Work")), Dir(QStringLiteral("Spam")), "ab");
    // Joined before the checks, so the other writer is finished with both files when they are
    // read.
    other.join();
    // The other writer put Other at index 2, so it is found there as c, and Late takes the next
    // free index, 3, which is d.
    EXPECT_EQ(late.flags, "cd");
    EXPECT_EQ(vtest::ReadFile(KeywordsFile(QStringLiteral("Spam"))), "0 Work\n1 $Label1\n2 Other\n3 Late\n");

    // A lock a crash left long ago is taken over.
    ASSERT_TRUE(vtest::WriteFile(LockFile(QStringLiteral("Spam")), "stale"));
    // Sets the lock's times far into the past, so its age shows it as abandoned instead of held.
    const struct utimbuf old {1000000000, 1000000000};
    ASSERT_EQ(::utime(QFile::encodeName(LockFile(QStringLiteral("Spam"))).constData(), &old), 0);
    ASSERT_TRUE(vtest::WriteFile(KeywordsFile({}), "5 Fresh\n"));
    // The Inbox now names just index 5, letter f, as Fresh. Spam has 0 to 3 taken, so Fresh lands
    // on 4, letter e.
    EXPECT_EQ(CarryKeywords(Dir({}), Dir(QStringLiteral("Spam")), "f").flags, "e");
    EXPECT_EQ(vtest::ReadFile(KeywordsFile(QStringLiteral("Spam"))), "0 Work\n1 $Label1\n2 Other\n3 Late\n4 Fresh\n");
    EXPECT_FALSE(QFile::exists(LockFile(QStringLiteral("Spam"))));
}

// A keywords file that cannot be read (here a directory in its place) drops the keywords with
// the reason, and a target's is never rewritten from nothing.
TEST_F(Share, AKeywordsFileThatCannotBeReadDropsTheKeywordsAndSaysWhy)
{
    ASSERT_TRUE(vtest::WriteFile(KeywordsFile(QStringLiteral("Spam")), "0 Work\n"));
    const struct {
        const char* what;
        QString unreadable; // the folder whose keywords file is a directory
        // With the source table readable the lost keywords can be reported by name; without it
        // nothing but their letters is known.
        QList<QByteArray> dropped;
    } cases[] = {
        {"the target's", QStringLiteral("Spam"), {"$Label1", "Work"}},
        {"the source's", QString(), {"letter a", "letter b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = KeywordsFile(c.unreadable);
        // Kept so the file can be put back, and the next case starts from the same two tables.
        const QByteArray kept = vtest::ReadFile(file);
        ASSERT_TRUE(QFile::remove(file));
        // Opening a directory for reading works on Linux, but reading from it fails with EISDIR,
        // which gives a read error that does not depend on the user's permissions.
        ASSERT_TRUE(QDir().mkdir(file));
        const CarriedKeywords carried = CarryKeywords(Dir({}), Dir(QStringLiteral("Spam")), "Sab");
        // The plain flag S needs no table and survives; the keyword letters go, because in Spam
        // they could stand for other names.
        EXPECT_EQ(carried.flags, "S");
        EXPECT_EQ(carried.dropped, c.dropped);
        EXPECT_EQ(carried.failure, StoreStatus::Failure(EISDIR, QFile::encodeName(file)));
        EXPECT_FALSE(QFile::exists(LockFile(QStringLiteral("Spam"))));
        // Succeeds if the directory is still there and empty, so nothing was written in place of
        // the unreadable file.
        ASSERT_TRUE(QDir().rmdir(file));
        ASSERT_TRUE(vtest::WriteFile(file, kept));
    }
    // Also holds after the case with the unreadable source, where Spam's own table could be read
    // but had nothing to gain.
    EXPECT_EQ(vtest::ReadFile(KeywordsFile(QStringLiteral("Spam"))), "0 Work\n");
}

// The reason goes into the log line of each keyword dropped.
TEST_F(Share, AKeywordDroppedForAFailureIsLoggedWithTheReason)
{
    // Works without removing a file first, since the fixture gives Spam no keywords file.
    ASSERT_TRUE(QDir().mkdir(KeywordsFile(QStringLiteral("Spam"))));
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h:2,Sa"), "A: 1\n\nb\n");
    const auto moved = MoveMessage(Dir({}), {"cur", "1700000000.M1P1.h:2,Sa"}, Dir(QStringLiteral("Spam")));
    ASSERT_TRUE(moved.value) << qPrintable(moved.status.Text());
    // Losing a keyword does not stop the move: the message arrives with its remaining flag.
    EXPECT_EQ(moved.value->fileName, "1700000000.M1P1.h:2,S");
    // The log is searched for the expected line instead of being compared whole, so other entries
    // in it do not matter.
    const QByteArray log = vtest::ReadFile(QStringLiteral("log.txt"));
    EXPECT_TRUE(log.contains("[Keyword] keyword \"$Label1\" of 1700000000.M1P1.h:2,Sa cannot be carried into "
                             + Dir(QStringLiteral("Spam")) + ": dropped ("
                             + QFile::encodeName(KeywordsFile(QStringLiteral("Spam"))) + ": " + std::strerror(EISDIR)
                             + ")\n"))
        << log.constData();
}

// One move into Spam and what the file is called there.
struct MoveCase {
    const char* sub;
    const char* name;
    const char* moved;
};

TEST_F(Share, MoveDropsTheUidMapsKeywordsAndKeepsTheSeparator)
{
    ASSERT_TRUE(vtest::WriteFile(KeywordsFile(QStringLiteral("Spam")), "0 Work\n"));
    // The UID in U= belongs to the folder that assigned it, so it is cut out even when a suffix
    // such as .vq1 follows, while S= stays. The rows build on each other: Spam starts with Work on
    // a, the second row adds $Label1 as b, and the third turns the Inbox's b into Spam's a.
    const MoveCase cases[] = {
        {"cur", "1700000000.M1P1.h,U=7:2,FS", "1700000000.M1P1.h:2,FS"},
        {"cur", "1700000001.M1P1.h,U=8.vq1:2,Sa", "1700000001.M1P1.h.vq1:2,Sb"},
        {"cur", "1700000002.M1P1.h,S=8!2,Sb", "1700000002.M1P1.h,S=8!2,Sa"},
        {"cur", "1700000003.M1P1.h;2,", "1700000003.M1P1.h;2,"},
        {"new", "1700000004.M1P1.h,U=9", "1700000004.M1P1.h"},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString sub = QString::fromLatin1(c.sub);
        m_maildir.Place({}, sub, QString::fromLatin1(c.name), "A: 1\n\nb\n");
        const auto moved = MoveMessage(Dir({}), {c.sub, c.name}, Dir(QStringLiteral("Spam")));
        ASSERT_TRUE(moved.value) << qPrintable(moved.status.Text());
        // The sub-folder is kept: a message from new/ lands in new/ and gets no info part.
        EXPECT_EQ(*moved.value, (MessageLocation{c.sub, c.moved}));
        EXPECT_EQ(m_maildir.Read(QStringLiteral("Spam"), sub, QString::fromLatin1(c.moved)), "A: 1\n\nb\n");
    }
    // One new line, from the second row; the other rows needed no name that Spam lacked.
    EXPECT_EQ(vtest::ReadFile(KeywordsFile(QStringLiteral("Spam"))), "0 Work\n1 $Label1\n");
    EXPECT_TRUE(m_maildir.Files({}, kCur).isEmpty());
    EXPECT_TRUE(m_maildir.Files({}, kNew).isEmpty());
}

TEST_F(Share, AKeywordWithNoFreeLetterInTheTargetIsDroppedAndLogged)
{
    // All 26 letters are taken by names the message does not use, so there is neither a match nor
    // a free letter.
    ASSERT_TRUE(vtest::WriteFile(KeywordsFile(QStringLiteral("Spam")), FormatDovecotKeywords(Full())));
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h:2,Sab"), "A: 1\n\nb\n");
    const auto moved = MoveMessage(Dir({}), {"cur", "1700000000.M1P1.h:2,Sab"}, Dir(QStringLiteral("Spam")));
    ASSERT_TRUE(moved.value) << qPrintable(moved.status.Text());
    EXPECT_EQ(moved.value->fileName, "1700000000.M1P1.h:2,S");
    // A full table is left as it was; no existing name is pushed out to make room.
    EXPECT_EQ(vtest::ReadFile(KeywordsFile(QStringLiteral("Spam"))), FormatDovecotKeywords(Full()));
    const QByteArray log = vtest::ReadFile(QStringLiteral("log.txt"));
    // One log line for each lost keyword. It ends right after "dropped", without a reason in
    // parentheses, because here no file operation failed.
    for (const char* name : {"$Label1", "Work"})
        EXPECT_TRUE(log.contains(QByteArray("[Keyword] keyword \"") + name + "\" of 1700000000.M1P1.h:2,Sab cannot be "
                                 "carried into " + Dir(QStringLiteral("Spam")) + ": dropped\n"))
            << log.constData();
}

TEST_F(Share, MoveFindsARenamedMessageAndNeverSharesABaseInTheTarget)
{
    // Dovecot moved it to cur/ after it was last seen in new/.
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h:2,S"), "A: 1\n\nb\n");
    // A file of the same base lies in Spam's other sub-folder.
    m_maildir.Place(QStringLiteral("Spam"), kNew, QStringLiteral("1700000000.M1P1.h"), "other\n");
    // The location passed is the outdated one in new/. The message is found by its base name, and
    // the flags it has gained since come along.
    const auto moved = MoveMessage(Dir({}), {"new", "1700000000.M1P1.h"}, Dir(QStringLiteral("Spam")));
    ASSERT_TRUE(moved.value) << qPrintable(moved.status.Text());
    EXPECT_EQ(moved.value->sub, "cur");
    EXPECT_TRUE(moved.value->fileName.endsWith(":2,S"));
    // The other file is in new/ and this one goes to cur/, so the full paths would not clash. A
    // fresh base is still needed, because the base is what identifies a message once its flags or
    // sub-folder change.
    EXPECT_FALSE(moved.value->fileName.startsWith("1700000000.M1P1.h"));
    EXPECT_EQ(m_maildir.Read(QStringLiteral("Spam"), kCur, QString::fromLatin1(moved.value->fileName)), "A: 1\n\nb\n");
    EXPECT_EQ(m_maildir.Files(QStringLiteral("Spam"), kNew), QStringList{QStringLiteral("1700000000.M1P1.h")});
    EXPECT_TRUE(m_maildir.Files({}, kCur).isEmpty());
    // Gone altogether: nothing to move.
    EXPECT_FALSE(MoveMessage(Dir({}), {"new", "1700000009.M1P1.h"}, Dir(QStringLiteral("Spam"))).value);
}

TEST_F(Share, MarkingInPlaceKeepsTheUidAndTheSeparator)
{
    auto ns = CreateMaildirNamespace(m_maildir.Root());
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h,U=7:2,Sa"), "A: 1\n\nb\n");
    m_maildir.Place({}, kCur, QStringLiteral("1700000001.M1P1.h,S=8!2,FS"), "A: 2\n\nb\n");
    // The ids are a list taken before the loop, so the renames done by the commits do not disturb
    // the iteration.
    for (const StoreMessageId id : inbox->MessageIds(MaildirSub::Cur)) {
        auto message = inbox->OpenMessage(id);
        ASSERT_TRUE(message);
        message->BindToObject(kRootBody)->AppendProp(kMark, 0, QStringLiteral("OK"));
        EXPECT_TRUE(message->Commit(2));
    }
    // The message stays in its folder, so the UID remains valid and letter a needs no mapping. The
    // .vq1 suffix goes after U= but before S=, and S= becomes the new size: 8 bytes plus the 20 of
    // the mark line make 28.
    EXPECT_EQ(m_maildir.Files({}, kCur), (QStringList{QStringLiteral("1700000000.M1P1.h,U=7.vq1:2,Sa"),
                                                       QStringLiteral("1700000001.M1P1.h.vq1,S=28!2,FS")}));
}

TEST_F(Share, HealingTakesAFreshNameWhereTheCopysBaseIsTakenInTheFolder)
{
    // A crash's copy in new/, its original since moved to cur/ and flagged, and another file
    // of the copy's base already in cur/ under other flags.
    m_maildir.Place({}, kNew, QStringLiteral("1700000000.M1P1.h.vq1"), "A: 1\nX-Quenmark-Spam: OK\n\nb\n");
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h:2,S"), "A: 1\n\nb\n");
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h.vq1:2,T"), "other\n");
    // The copy equals the original plus a mark line, so it replaces the original and takes over
    // its place in cur/ and its flag S. Its own base is held there by the file flagged T, which
    // must not be touched.
    EXPECT_EQ(HealMaildir(m_maildir.Root()).healed, 1);
    EXPECT_TRUE(m_maildir.Files({}, kNew).isEmpty());
    const QStringList cur = m_maildir.Files({}, kCur);
    ASSERT_EQ(cur.size(), 2);
    EXPECT_EQ(m_maildir.Read({}, kCur, QStringLiteral("1700000000.M1P1.h.vq1:2,T")), "other\n");
    // The fresh name cannot be foretold, so the healed file is whichever of the two is not the
    // known one.
    const QString healed = cur[0] == QStringLiteral("1700000000.M1P1.h.vq1:2,T") ? cur[1] : cur[0];
    EXPECT_TRUE(healed.endsWith(QStringLiteral(":2,S"))) << healed.toStdString();
    EXPECT_FALSE(healed.startsWith(QStringLiteral("1700000000.M1P1.h"))) << healed.toStdString();
    EXPECT_EQ(m_maildir.Read({}, kCur, healed), "A: 1\nX-Quenmark-Spam: OK\n\nb\n");
}

// Renames every file of new/ into cur/ with ":2," added, over and over, as Dovecot does while
// a client has the folder open, until told to stop.
class Mover {
public:
    // The thread starts running inside the constructor, so the renaming is under way as soon as
    // the object exists.
    explicit Mover(QByteArray dir) : m_dir(std::move(dir)), m_thread([this] { Run(); }) {}
    // The thread has to be joined here: destroying a std::thread that is still joinable ends the
    // process.
    ~Mover()
    {
        m_stop = true;
        m_thread.join();
    }
    // Can be called while the thread runs, since the counter is atomic.
    int Moves() const { return m_moves; }

private:
    void Run()
    {
        while (!m_stop) {
            DIR* d = ::opendir((m_dir + "/new").constData());
            if (!d)
                return;
            // Entries vanish and appear during the scan, so one pass may miss some; the outer loop
            // picks them up on the next.
            while (const dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                const QByteArray name(e->d_name);
                // Fails if the store has renamed or removed the file since it was listed. That is
                // expected here, so just the successful renames are counted.
                if (::rename((m_dir + "/new/" + name).constData(), (m_dir + "/cur/" + name + ":2,").constData()) == 0)
                    ++m_moves;
            }
            ::closedir(d);
        }
    }
    QByteArray m_dir;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_moves{0};
    // Declared last, so the directory, the stop flag and the counter are initialised before Run
    // can use them.
    std::thread m_thread;
};

TEST_F(Share, MarkingWhileAnotherProgramMovesNewToCurLeavesOneMarkedCopyEach)
{
    constexpr int kMessages = 300;
    auto ns = CreateMaildirNamespace(m_maildir.Root());
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    // The fixture made Spam and no other folder, so the first entry is Spam.
    auto spam = ns->OpenFolder(ns->EnumerateSubFolders(kRootFolderId).value(0).id);
    ASSERT_TRUE(spam);
    QSet<QString> bases;
    for (int i = 0; i < kMessages; ++i)
        bases.insert(m_maildir.Deliver(vtest::Maildir::Message(QStringLiteral("m%1").arg(i))));
    std::vector<std::unique_ptr<IMimeMessage>> open;
    QList<StoreMessageId> ids = inbox->MessageIds(MaildirSub::New);
    ASSERT_EQ(ids.size(), kMessages);
    QList<IMimeMessage*> batch;
    // The messages are opened and given their mark while still in new/, so the later commits work
    // from locations the mover has made outdated.
    for (const StoreMessageId id : ids) {
        open.push_back(inbox->OpenMessage(id));
        ASSERT_TRUE(open.back());
        open.back()->BindToObject(kRootBody)->AppendProp(kMark, 0, QStringLiteral("OK"));
    }
    int moves = 0;
    {
        // Lives in its own block, so the thread has stopped before the files are counted.
        const Mover mover(Dir({}));
        // Commits in groups of 16, which leaves gaps for the mover to act between them; 300
        // messages make 18 full groups and one of 12.
        for (std::size_t i = 0; i < open.size(); i += 16) {
            batch.clear();
            for (std::size_t k = i; k < std::min(open.size(), i + 16); ++k)
                batch.append(open[k].get());
            for (const StoreStatus& committed : ns->CommitMessages(batch, 2, nullptr))
                EXPECT_TRUE(committed.Ok()) << qPrintable(committed.Text());
        }
        open.clear();
        // Every third one goes to Spam while the files keep moving.
        QList<StoreMessageId> toSpam;
        for (qsizetype i = 0; i < ids.size(); i += 3)
            toSpam.append(ids[i]);
        EXPECT_TRUE(ns->CopyMoveMessages(inbox.get(), spam.get(), toSpam, kCopyMoveMove).Ok());
        moves = mover.Moves();
    }
    // Without a single rename by the other thread the test would have proved nothing about the
    // race.
    EXPECT_GT(moves, 0);
    // Each message once, marked once, in one folder; no two files share a base.
    QMap<QString, int> seen;
    int inSpam = 0;
    for (const QString& folder : {QString(), QStringLiteral("Spam")}) {
        for (const QString& sub : {kNew, kCur}) {
            for (const QString& name : m_maildir.Files(folder, sub)) {
                const QByteArray bytes = m_maildir.Read(folder, sub, name);
                EXPECT_EQ(bytes.count("X-Quenmark-Spam: OK\n"), 1) << name.toStdString();
                const QString base = QString::fromLatin1(SplitMaildirName(QFile::encodeName(name)).base);
                EXPECT_FALSE(seen.contains(base)) << base.toStdString();
                // The Subject line identifies a message here, because marking and moving change
                // its file name.
                const qsizetype subject = bytes.indexOf("Subject: ");
                ++seen[QString::fromLatin1(bytes.mid(subject, bytes.indexOf('\n', subject) - subject))];
                inSpam += folder.isEmpty() ? 0 : 1;
            }
        }
    }
    // As many different subjects as messages sent means none was lost; the counts below show that
    // none was doubled.
    EXPECT_EQ(seen.size(), kMessages);
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    // Indexes 0, 3, 6 and so on up to 297 were moved, 100 of 300; adding 2 before the division
    // rounds up.
    EXPECT_EQ(inSpam, (kMessages + 2) / 3);
}

} // namespace
