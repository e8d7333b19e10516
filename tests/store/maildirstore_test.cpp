/*
 * Runs the Maildir store against real folders on disk and checks the file names, bytes and times
 * it leaves behind. A test places messages, opens the namespace and its Inbox through the shared
 * fixture, works on messages by id, and then looks at the disk directly. Several tests rename or
 * delete files between opening and committing, as a mail client would, or lay out the files a
 * crash leaves and let healing finish the work. The lock tests start a child process as the second
 * contender for one Maildir.
 */
#include "store/maildirheal.h"
#include "store/maildirlock.h"
#include "store/maildirstore.h"
#include "support/maildir.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <utime.h>

namespace {

const QString kNew = QStringLiteral("new");
const QString kCur = QStringLiteral("cur");
const QString kMark = QStringLiteral("X-Quenmark-Spam");

// Builds the bytes a marked message must have: the mark becomes the last header line, just before
// the first blank line, and ends as that blank line does. For "A: 1\n\nb\n" the blank line is
// found at 4, so the first 5 bytes stay in front and the mark goes between them and "\nb\n". The
// original must contain a blank line.
QByteArray WithMark(const QByteArray& original, const QByteArray& value)
{
    const qsizetype lf = original.indexOf("\n\n");
    const qsizetype crlf = original.indexOf("\r\n\r\n");
    // The earlier of the two kinds of blank line ends the header. A later one of the other kind
    // belongs to the body and must not decide the line ending.
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return original.left(crlf + 2) + "X-Quenmark-Spam: " + value + "\r\n" + original.mid(crlf + 2);
    return original.left(lf + 1) + "X-Quenmark-Spam: " + value + "\n" + original.mid(lf + 1);
}

// Opens the message by id, adds the mark and commits it. False means the message was not found,
// the property was not added, or the commit failed.
bool Mark(IStoreFolder* folder, StoreMessageId id, const QString& value)
{
    auto message = folder->OpenMessage(id);
    if (!message)
        return false;
    IMimePropertySet* props = message->BindToObject(*message->GetBody(kRootBody));
    return props->AppendProp(kMark, 0, value) && message->Commit(2);
}

// Modification time in nanoseconds, so a copy that kept just the whole seconds would show as
// different.
qint64 MTime(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Opens the store on a temporary Maildir. Opening is a separate step and not part of the set-up,
// so a test can lay out folders and files first.
class Store : public ::testing::Test {
protected:
    // Has to run before a test uses the namespace or the Inbox. A failed ASSERT in here leaves
    // this helper but not the test that called it.
    void Open()
    {
        m_ns = CreateMaildirNamespace(m_maildir.Root());
        ASSERT_TRUE(m_ns);
        m_inbox = m_ns->OpenSpecialFolder(kSpecialInbox);
        ASSERT_TRUE(m_inbox);
    }
    // Declared first and so destroyed last, after the Inbox and the namespace that work on it.
    vtest::Maildir m_maildir;
    std::unique_ptr<IStoreNamespace> m_ns;
    std::unique_ptr<IStoreFolder> m_inbox;
};

TEST_F(Store, EnumeratesTopLevelMaildirsInByteOrderWithSpecialTypes)
{
    // Given out of order on purpose. Byte order puts upper case before lower case, so Zeta comes
    // before b. Work.Sub is a nested folder in Maildir++ naming and must not appear at the top
    // level.
    for (const char* name : {"work", "Archive", "sent", "Deleted Items", "Work.Sub", "Zeta", "b"})
        m_maildir.MakeFolder(QString::fromUtf8(name));
    // Neither directory may be listed: the first has the leading dot but no cur, new and tmp
    // inside, the second lacks the dot as well.
    QDir(m_maildir.Root()).mkdir(QStringLiteral(".NotAMaildir"));
    QDir(m_maildir.Root()).mkdir(QStringLiteral("plain"));
    Open();
    QStringList names;
    QList<int> types;
    for (const FolderProps& p : m_ns->EnumerateSubFolders(kRootFolderId)) {
        names << p.name;
        types << p.specialType;
        // An id from the listing must open the same folder again, with the same name and path.
        auto folder = m_ns->OpenFolder(p.id);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->Props().name, p.name);
        EXPECT_EQ(folder->Path(), m_maildir.FolderPath(p.name));
    }
    EXPECT_EQ(names, (QStringList{"Archive", "Deleted Items", "Zeta", "b", "sent", "work"}));
    // In the order of the names above: Deleted Items and sent are recognised by name, sent even in
    // lower case, and the others get -1.
    EXPECT_EQ(types, (QList<int>{-1, kSpecialDeleted, -1, -1, kSpecialSent, -1}));
    EXPECT_TRUE(m_ns->EnumerateSubFolders(m_inbox->Props().id).isEmpty());
    EXPECT_EQ(m_inbox->Props().specialType, kSpecialInbox);
    // The listing gives the folder sent its special type, but opening it by that type returns
    // nothing.
    EXPECT_FALSE(m_ns->OpenSpecialFolder(kSpecialSent));
    EXPECT_FALSE(m_ns->OpenFolder(999));
}

TEST_F(Store, NoMaildirNoNamespace)
{
    EXPECT_FALSE(CreateMaildirNamespace(m_maildir.Root() + QStringLiteral("/missing")));
    // One missing sub-folder is enough for the directory not to count as a Maildir.
    QDir(m_maildir.Root()).rmdir(QStringLiteral("tmp"));
    EXPECT_FALSE(CreateMaildirNamespace(m_maildir.Root()));
}

TEST_F(Store, CreateFolderMakesAPrivateMaildirAndCompletesAnExistingOne)
{
    Open();
    const std::optional<StoreFolderId> id = m_ns->CreateFolder(kRootFolderId, QStringLiteral("Spam")).value;
    ASSERT_TRUE(id);
    const QString path = m_maildir.FolderPath(QStringLiteral("Spam"));
    for (const char* sub : {"cur", "new", "tmp"}) {
        const QFileInfo info(path + QLatin1Char('/') + QLatin1String(sub));
        EXPECT_TRUE(info.isDir());
        // The result is 0 if neither the group nor others can read the directory and others cannot
        // write to it.
        EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
    }
    EXPECT_TRUE(QFileInfo(path + QStringLiteral("/maildirfolder")).isFile());
    ASSERT_TRUE(m_ns->OpenFolder(*id));
    // Half there (a crash, or another program): completed, nothing inside lost.
    m_maildir.Deliver("A: 1\n\nb\n", QStringLiteral("Spam"));
    // Leaves the folder without tmp/, which by itself would keep it from counting as a Maildir.
    QDir(path).rmdir(QStringLiteral("tmp"));
    // Creating a folder that exists succeeds and returns the id it already had, so ids held by a
    // caller stay valid.
    EXPECT_EQ(m_ns->CreateFolder(kRootFolderId, QStringLiteral("Spam")).value, id);
    EXPECT_EQ(m_maildir.Files(QStringLiteral("Spam"), kNew).size(), 1);
}

TEST_F(Store, AFolderThatCannotBeMadeSaysWhy)
{
    Open();
    // A plain file where the folder goes: its sub-folders cannot be made inside it.
    ASSERT_TRUE(vtest::WriteFile(m_maildir.Root() + QStringLiteral("/.Junk"), "x"));
    const QByteArray junk = QFile::encodeName(m_maildir.Root() + QStringLiteral("/.Junk"));
    // A dot would make a nested folder and a slash would lead out of the Maildir, so both names
    // are refused with EINVAL. The path in the status is the root, "/." and the name, which is why
    // "../x" shows as "/.../x". Junk gets as far as making tmp/ and fails there with ENOTDIR.
    const struct {
        const char* name;
        StoreStatus failure;
    } cases[] = {
        {"a.b", StoreStatus::Failure(EINVAL, QFile::encodeName(m_maildir.Root() + QStringLiteral("/.a.b")))},
        {"../x", StoreStatus::Failure(EINVAL, QFile::encodeName(m_maildir.Root() + QStringLiteral("/.../x")))},
        {"Junk", StoreStatus::Failure(ENOTDIR, junk + "/tmp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StoreResult<StoreFolderId> made = m_ns->CreateFolder(kRootFolderId, QString::fromLatin1(c.name));
        EXPECT_FALSE(made.value);
        EXPECT_EQ(made.status, c.failure) << qPrintable(made.status.Text());
    }
}

TEST_F(Store, IdsAreStableThroughFlagsMovesAndMarkingAndListedInByteOrder)
{
    const QString a = m_maildir.Place({}, kNew, QStringLiteral("1700000002.M1P1.h,S=10"), "A: 1\n\nb\n");
    const QString b = m_maildir.Place({}, kNew, QStringLiteral("1700000001.M1P1.h"), "A: 2\n\nb\n");
    const QString c = m_maildir.Place({}, kCur, QStringLiteral("1700000003.M1P1.h:2,S"), "A: 3\n\nb\n");
    Open();
    // Listing the folder is what hands out the ids used below, before the files are renamed.
    const QList<StoreMessageId> inNew = m_inbox->MessageIds(MaildirSub::New);
    ASSERT_EQ(inNew.size(), 2);
    const StoreMessageId idB = inNew[0]; // "1700000001..." sorts first
    const StoreMessageId idA = inNew[1];
    EXPECT_NE(idA, idB);
    ASSERT_EQ(m_inbox->MessageIds(MaildirSub::Cur).size(), 1);
    // The mail client reads A: new/ to cur/ with a flag. Same id, found where it is now.
    ASSERT_TRUE(QFile::rename(m_maildir.FilePath({}, kNew, a), m_maildir.FilePath({}, kCur, a + QStringLiteral(":2,S"))));
    // The id was given out while the file was in new/. Marking must find it in cur/ and rename it
    // once more for the marked copy, without the id changing.
    ASSERT_TRUE(Mark(m_inbox.get(), idA, QStringLiteral("OK")));
    auto marked = m_inbox->OpenMessage(idA);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->BindToObject(kRootBody)->GetProp(kMark, 0), QStringLiteral("OK"));
    // The message placed in cur/ at the start and the one that was moved there.
    EXPECT_EQ(m_inbox->MessageIds(MaildirSub::Cur).size(), 2);
    EXPECT_TRUE(m_inbox->MessageIds(MaildirSub::Cur).contains(idA));
    EXPECT_EQ(m_inbox->MessageIds(MaildirSub::New), QList<StoreMessageId>{idB});
    // Gone from the folder: no message, and the reason names the folder.
    QFile::remove(m_maildir.FilePath({}, kNew, b));
    StoreStatus failure;
    EXPECT_FALSE(m_inbox->OpenMessage(idB, &failure));
    EXPECT_EQ(failure, StoreStatus::Failure(ENOENT, QFile::encodeName(m_inbox->Path())));
    // An id the folder has not handed out gives no message, like that of a deleted one.
    EXPECT_FALSE(m_inbox->OpenMessage(12345));
    Q_UNUSED(c);
}

// One message to mark: where it lies, its name and bytes, and the name the marked copy must have.
struct CommitCase {
    const char* what;
    const char* sub;
    const char* fileName;
    QByteArray original;
    const char* expectedName; // after marking
};

TEST_F(Store, CommitIsByteExactKeepsFlagsTimesAndNamesTheCopy)
{
    // A body of 3 MiB, to show that a large message is copied to its last byte.
    const QByteArray big = "Subject: big\n\n" + QByteArray(3 * 1024 * 1024, 'x');
    // S= is set to the real size of the marked file, not raised from the old number: the first
    // message has 25 bytes though its name says 30, and 20 more make 45. With CRLF it is 29 plus
    // 21, which is 50, and W= is left out. The suffix goes before these fields, and a name that
    // already has .vq1 moves on to .vq2.
    const CommitCase cases[] = {
        {"LF in new/", "new", "1700000000.M1P1.h,S=30", "Subject: a\nFrom: b\n\nbody\n", "1700000000.M1P1.h.vq1,S=45"},
        {"CRLF in cur/ with flags", "cur", "1700000001.M1P1.h,S=33,W=35:2,RS", "Subject: a\r\nFrom: b\r\n\r\nbody\r\n",
         "1700000001.M1P1.h.vq1,S=50:2,RS"},
        {"no blank line", "cur", "1700000002.M1P1.h:2,", "Subject: a\nFrom: b", "1700000002.M1P1.h.vq1:2,"},
        {"no body", "new", "1700000003.M1P1.h", "Subject: a\n\n", "1700000003.M1P1.h.vq1"},
        {"marked before", "cur", "1700000004.M1P1.h.vq1,S=40:2,S", "Subject: a\nX-Quenmark-Spam: \n\nbody\n",
         "1700000004.M1P1.h.vq2,S=55:2,S"},
        {"large body", "new", "1700000005.M1P1.h", big, "1700000005.M1P1.h.vq1"},
    };
    Open();
    for (const CommitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString sub = QLatin1String(c.sub);
        m_maildir.Place({}, sub, QLatin1String(c.fileName), c.original);
        const QString path = m_maildir.FilePath({}, sub, QLatin1String(c.fileName));
        // A fixed time in the past, so a copy that got the current time would be noticed.
        struct utimbuf times {1600000000, 1600000000};
        ::utime(QFile::encodeName(path).constData(), &times);
        const qint64 mtime = MTime(path);
        // Marked files of earlier cases stay in the folder. The numbers at the start of the names
        // rise from case to case and ids are listed in byte order, so the newest file is the last
        // one.
        const StoreMessageId id = m_inbox->MessageIds(sub == kNew ? MaildirSub::New : MaildirSub::Cur).last();
        ASSERT_TRUE(Mark(m_inbox.get(), id, QStringLiteral("OK")));
        // The marked copy takes the original's place; both together would show the mail twice.
        EXPECT_FALSE(QFileInfo::exists(path));
        const QString markedPath = m_maildir.FilePath({}, sub, QLatin1String(c.expectedName));
        ASSERT_TRUE(QFileInfo::exists(markedPath)) << m_maildir.Files({}, sub).join(QLatin1Char(' ')).toStdString();
        const QByteArray marked = m_maildir.Read({}, sub, QLatin1String(c.expectedName));
        // Without a blank line the whole message is header and its last line has no newline, so
        // one is added before the mark line.
        const QByteArray expected = c.original.contains("\n\n") || c.original.contains("\r\n\r\n")
            ? WithMark(c.original, "OK") : c.original + "\nX-Quenmark-Spam: OK\n";
        // Compared inside EXPECT_TRUE, which keeps a failure on the large message from printing
        // megabytes.
        EXPECT_TRUE(marked == expected);
        // Marking must not make an old message look newly arrived to programs that go by the file
        // time.
        EXPECT_EQ(MTime(markedPath), mtime);
    }
    // The copies are gone from tmp/ after all the commits, none left behind.
    EXPECT_TRUE(m_maildir.Files({}, QStringLiteral("tmp")).isEmpty());
}

TEST_F(Store, MoveKeepsNameAndFlagsAndNeverReplacesAFile)
{
    m_maildir.MakeFolder(QStringLiteral("Spam"));
    const QString inCur = m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h,S=8:2,FS"), "A: 1\n\nb\n");
    const QString inNew = m_maildir.Place({}, kNew, QStringLiteral("1700000001.M1P1.h,S=8"), "A: 2\n\nb\n");
    // A file of the same name already in Spam: it must stay as it is.
    m_maildir.Place(QStringLiteral("Spam"), kNew, inNew, "other\n");
    Open();
    auto spam = m_ns->OpenFolder(m_ns->EnumerateSubFolders(kRootFolderId).value(0).id);
    ASSERT_TRUE(spam);
    const StoreMessageId curId = m_inbox->MessageIds(MaildirSub::Cur).value(0);
    const StoreMessageId newId = m_inbox->MessageIds(MaildirSub::New).value(0);
    // Marking renames the file, yet the id taken before it is still good for the move below. The
    // value holds a colon and spaces, which must be stored as they are.
    ASSERT_TRUE(Mark(m_inbox.get(), curId, QStringLiteral("192.0.2.1 zone: listed")));
    EXPECT_TRUE(m_ns->CopyMoveMessages(m_inbox.get(), spam.get(), {curId, newId}, 1));
    EXPECT_TRUE(m_maildir.Files({}, kCur).isEmpty());
    EXPECT_TRUE(m_maildir.Files({}, kNew).isEmpty());
    const QStringList spamCur = m_maildir.Files(QStringLiteral("Spam"), kCur);
    ASSERT_EQ(spamCur.size(), 1);
    // The flags outlast both renames, the one for marking and the one into Spam.
    EXPECT_TRUE(spamCur[0].endsWith(QStringLiteral(":2,FS")));
    EXPECT_EQ(m_maildir.Read(QStringLiteral("Spam"), kCur, spamCur[0]), WithMark("A: 1\n\nb\n", "192.0.2.1 zone: listed"));
    const QStringList spamNew = m_maildir.Files(QStringLiteral("Spam"), kNew);
    // The file that was there and the moved one, which had to take another name because its own
    // was in use.
    ASSERT_EQ(spamNew.size(), 2);
    EXPECT_EQ(m_maildir.Read(QStringLiteral("Spam"), kNew, inNew), "other\n");
    const QString moved = spamNew[0] == inNew ? spamNew[1] : spamNew[0];
    // The new name still carries the size field, which is right since the bytes did not change.
    EXPECT_TRUE(moved.endsWith(QStringLiteral(",S=8")));
    EXPECT_EQ(m_maildir.Read(QStringLiteral("Spam"), kNew, moved), "A: 2\n\nb\n");
    // The id was valid before, but its file has left the Inbox, so a second move fails.
    EXPECT_FALSE(m_ns->CopyMoveMessages(m_inbox.get(), spam.get(), {curId}, 1)); // already gone
    // A flag value of 0 asks for a copy instead of a move, and the call reports failure.
    EXPECT_FALSE(m_ns->CopyMoveMessages(spam.get(), m_inbox.get(), spam->MessageIds(MaildirSub::New), 0)); // copy
}

TEST_F(Store, CommitFollowsTheMailClientAndYieldsToIt)
{
    Open();
    // Renamed (read and flagged) between open and commit: the copy takes the new place.
    m_maildir.Place({}, kNew, QStringLiteral("1700000000.M1P1.h,S=8"), "A: 1\n\nb\n");
    const StoreMessageId id = m_inbox->MessageIds(MaildirSub::New).value(0);
    // Opened while the file is in new/; the rename that follows makes the location it was opened
    // from outdated.
    auto message = m_inbox->OpenMessage(id);
    ASSERT_TRUE(QFile::rename(m_maildir.FilePath({}, kNew, QStringLiteral("1700000000.M1P1.h,S=8")),
                              m_maildir.FilePath({}, kCur, QStringLiteral("1700000000.M1P1.h,S=8:2,S"))));
    message->BindToObject(kRootBody)->AppendProp(kMark, 0, QStringLiteral("OK"));
    EXPECT_TRUE(message->Commit(2));
    EXPECT_TRUE(m_maildir.Files({}, kNew).isEmpty());
    // The copy takes over the sub-folder and the flag the client gave the message in the meantime.
    // Its size is 8 bytes plus 20 for the mark line.
    EXPECT_EQ(m_maildir.Files({}, kCur), QStringList{QStringLiteral("1700000000.M1P1.h.vq1,S=28:2,S")});

    // Deleted by the user between open and commit: nothing comes back.
    m_maildir.Place({}, kNew, QStringLiteral("1700000001.M1P1.h"), "A: 2\n\nb\n");
    const StoreMessageId id2 = m_inbox->MessageIds(MaildirSub::New).value(0);
    auto deleted = m_inbox->OpenMessage(id2);
    QFile::remove(m_maildir.FilePath({}, kNew, QStringLiteral("1700000001.M1P1.h")));
    deleted->BindToObject(kRootBody)->AppendProp(kMark, 0, QStringLiteral("OK"));
    // The commit must fail here. Writing the copy anyway would bring back a mail the user has
    // deleted.
    EXPECT_FALSE(deleted->Commit(2));
    EXPECT_TRUE(m_maildir.Files({}, kNew).isEmpty());
    // Just the message from the first half; the failed commit added nothing.
    EXPECT_EQ(m_maildir.Files({}, kCur).size(), 1);
}

TEST_F(Store, HealFinishesAnInterruptedMarkAndLeavesAnythingElse)
{
    m_maildir.MakeFolder(QStringLiteral("Work"));
    // Original bytes for the two interrupted marks, one in the Inbox and one in the folder Work.
    const QByteArray a = "A: 1\n\nbody a\n";
    const QByteArray b = "A: 2\n\nbody b\n";
    // Crash after the copy went in, before the original went; the client flagged it meanwhile.
    m_maildir.Place({}, kNew, QStringLiteral("1700000000.M1P1.h.vq1,S=36"), WithMark(a, "OK"));
    m_maildir.Place({}, kCur, QStringLiteral("1700000000.M1P1.h,S=14:2,S"), a);
    // The same in a top-level folder, second marking.
    m_maildir.Place(QStringLiteral("Work"), kCur, QStringLiteral("1700000001.M1P1.h.vq2:2,"), WithMark(WithMark(b, ""), "OK"));
    m_maildir.Place(QStringLiteral("Work"), kCur, QStringLiteral("1700000001.M1P1.h.vq1:2,"), WithMark(b, ""));
    // A copy that is not the original plus mark lines: both stay.
    m_maildir.Place({}, kCur, QStringLiteral("1700000002.M1P1.h.vq1:2,"), "A: 3\nX-Quenmark-Spam: OK\n\nchanged\n");
    m_maildir.Place({}, kCur, QStringLiteral("1700000002.M1P1.h:2,"), "A: 3\n\nbody\n");
    // Stale tmp/ leftovers are left to the 36-hour rule.
    m_maildir.Place({}, QStringLiteral("tmp"), QStringLiteral("1700000003.M1P1.h.vq1"), "A: 4\n\n");

    // One mark finished in the Inbox and one in Work. The pair whose body differs is not counted.
    EXPECT_EQ(HealMaildir(m_maildir.Root()).healed, 2);
    EXPECT_TRUE(m_maildir.Files({}, kNew).isEmpty());
    // The healed copy moved from new/ to cur/ and took the flag S from its original. It keeps the
    // size field it had, S=36. In byte order a dot comes before a colon, so the .vq1 file of the
    // untouched pair is listed first.
    EXPECT_EQ(m_maildir.Files({}, kCur), (QStringList{"1700000000.M1P1.h.vq1,S=36:2,S", "1700000002.M1P1.h.vq1:2,",
                                                      "1700000002.M1P1.h:2,"}));
    EXPECT_EQ(m_maildir.Read({}, kCur, QStringLiteral("1700000000.M1P1.h.vq1,S=36:2,S")), WithMark(a, "OK"));
    // For a second marking the .vq1 file is the original and .vq2 the copy, so the higher number
    // stays.
    EXPECT_EQ(m_maildir.Files(QStringLiteral("Work"), kCur), QStringList{QStringLiteral("1700000001.M1P1.h.vq2:2,")});
    EXPECT_EQ(m_maildir.Files({}, QStringLiteral("tmp")).size(), 1);
    // A second run finds nothing left to do, so healing can be repeated without harm to finished
    // marks.
    EXPECT_EQ(HealMaildir(m_maildir.Root()).healed, 0);
}

TEST(MaildirLock, OneHolderPerMaildirAndTheHolderIsNamed)
{
    vtest::Maildir maildir;
    MaildirLock first(maildir.Root());
    ASSERT_TRUE(first.TryLock());
    // The lock file is kept in the user's runtime directory and not inside the Maildir, where
    // other mail programs would come across it.
    EXPECT_TRUE(first.LockFilePath().startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/vellory/")));
    // Another process on the same Maildir, reached by another spelling of its path.
    const QString other = QDir(maildir.Root()).absoluteFilePath(QStringLiteral("new/.."));
    const vtest::ProcessResult r = vtest::RunProcess(QStringLiteral(STORE_CHILD), {QStringLiteral("lock"), other});
    // The child exits with 2 if the Maildir is held by another process and with 0 if it got the
    // lock.
    EXPECT_EQ(r.exitCode, 2);
    // The refusal names the process that holds the lock, which is this test.
    EXPECT_TRUE(r.out.contains("process " + QByteArray::number(QCoreApplication::applicationPid()))) << r.out.constData();
    // A different Maildir is free.
    vtest::Maildir second(maildir.Root() + QStringLiteral("/../second"));
    EXPECT_EQ(vtest::RunProcess(QStringLiteral(STORE_CHILD), {QStringLiteral("lock"), second.Root()}).exitCode, 0);
}

TEST(MaildirLock, ALockLeftByADeadProcessIsTakenOver)
{
    vtest::Maildir maildir;
    // The child takes the lock and ends without releasing it, so its lock file stays behind.
    const vtest::ProcessResult r = vtest::RunProcess(QStringLiteral(STORE_CHILD), {QStringLiteral("lock-and-die"), maildir.Root()});
    EXPECT_NE(r.exitCode, 0);
    MaildirLock lock(maildir.Root());
    // Makes sure there really is a leftover to take over; otherwise the next check would pass on a
    // free Maildir.
    EXPECT_TRUE(QFileInfo::exists(lock.LockFilePath()));
    EXPECT_TRUE(lock.TryLock());
}

// A holder killed between making the lock file and writing its process into it leaves an
// empty file. No live process holds the flock beside it (a holder takes that first), so it is
// taken over at once; while this one holds the Maildir, another process is refused.
TEST(MaildirLock, AnEmptyLockFileOfAKilledHolderIsTakenOver)
{
    vtest::Maildir maildir;
    MaildirLock lock(maildir.Root());
    // The path must be known before the lock is taken, since the empty file is put there first.
    ASSERT_FALSE(lock.LockFilePath().isEmpty());
    ASSERT_TRUE(vtest::WriteFile(lock.LockFilePath(), {}));
    EXPECT_TRUE(lock.TryLock());
    // Having taken over the empty file, this process counts as a full holder and others are turned
    // away.
    EXPECT_EQ(vtest::RunProcess(QStringLiteral(STORE_CHILD), {QStringLiteral("lock"), maildir.Root()}).exitCode, 2);
}

} // namespace

// Many messages committed in one call, in two folders: each ends as its own Commit would have,
// a large one read in full only then, a renamed one followed, a deleted one left gone.
TEST_F(Store, CommitMessagesEndsEachAsItsOwnCommit)
{
    m_maildir.MakeFolder(QStringLiteral("Work"));
    // The body ends in a distinct line, so a copy cut short or missing its tail would not compare
    // equal.
    const QByteArray big = "Subject: big\n\n" + QByteArray(2 * 1024 * 1024, 'y') + "end\n";
    m_maildir.Place({}, kNew, QStringLiteral("1700000000.M1P1.h,S=8"), "A: 1\n\nb\n");
    m_maildir.Place({}, kCur, QStringLiteral("1700000001.M1P1.h:2,S"), big);
    m_maildir.Place({}, kNew, QStringLiteral("1700000002.M1P1.h"), "A: 3\r\n\r\nb\r\n");
    m_maildir.Place({}, kNew, QStringLiteral("1700000003.M1P1.h"), "A: 4\n\nb\n");
    m_maildir.Place(QStringLiteral("Work"), kNew, QStringLiteral("1700000004.M1P1.h"), "A: 5\n\nb\n");
    m_maildir.Place({}, kNew, QStringLiteral("1700000005.M1P1.h"), "A: 6\n\nb\n");
    Open();
    auto work = m_ns->OpenFolder(m_ns->EnumerateSubFolders(kRootFolderId).value(0).id);
    ASSERT_TRUE(work);
    std::vector<std::unique_ptr<IMimeMessage>> messages;
    // The messages of new/ come first and then those of cur/, and the results are checked by this
    // position. By the last digit of their numbers the batch is 0, 2, 3, 5, 1 and then 4 from
    // Work.
    for (const MaildirSub sub : {MaildirSub::New, MaildirSub::Cur})
        for (const StoreMessageId id : m_inbox->MessageIds(sub))
            messages.push_back(m_inbox->OpenMessage(id));
    messages.push_back(work->OpenMessage(work->MessageIds(MaildirSub::New).value(0)));
    ASSERT_EQ(messages.size(), 6u);
    // Holds plain pointers; the vector above owns the messages and has to outlive the commit.
    QList<IMimeMessage*> batch;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_TRUE(messages[i]);
        if (i != 3) // the sixth Inbox message gains no line: its commit has nothing to do
            messages[i]->BindToObject(kRootBody)->AppendProp(kMark, 0, QStringLiteral("OK"));
        batch.append(messages[i].get());
    }
    // Both changes come after opening and before the commit, so the batch has to look each file up
    // again.
    ASSERT_TRUE(QFile::rename(m_maildir.FilePath({}, kNew, QStringLiteral("1700000002.M1P1.h")),
                              m_maildir.FilePath({}, kCur, QStringLiteral("1700000002.M1P1.h:2,S"))));
    QFile::remove(m_maildir.FilePath({}, kNew, QStringLiteral("1700000003.M1P1.h")));

    // new/: 0, 2 (renamed), 3 (deleted), 5 (no line); cur/: 1; then Work's.
    const QList<StoreStatus> stored = m_ns->CommitMessages(batch, 2, nullptr);
    QList<bool> done;
    for (const StoreStatus& s : stored)
        done.append(s.Ok());
    // One result per message, in the order of the batch. The deleted one at position 2 fails
    // without stopping those after it, and the one without a new line at position 3 counts as
    // done.
    EXPECT_EQ(done, (QList<bool>{true, true, false, true, true, true}));
    EXPECT_EQ(stored.value(2).Error(), ENOENT);
    // The message without a new line keeps its name, so no copy was made for it.
    EXPECT_EQ(m_maildir.Files({}, kNew),
              (QStringList{QStringLiteral("1700000000.M1P1.h.vq1,S=28"), QStringLiteral("1700000005.M1P1.h")}));
    // The renamed message is marked in cur/, with the flag it got there, and not in new/ where it
    // was opened.
    EXPECT_EQ(m_maildir.Files({}, kCur),
              (QStringList{QStringLiteral("1700000001.M1P1.h.vq1:2,S"), QStringLiteral("1700000002.M1P1.h.vq1:2,S")}));
    EXPECT_TRUE(m_maildir.Read({}, kCur, QStringLiteral("1700000001.M1P1.h.vq1:2,S")) == WithMark(big, "OK"));
    EXPECT_EQ(m_maildir.Read({}, kCur, QStringLiteral("1700000002.M1P1.h.vq1:2,S")), WithMark("A: 3\r\n\r\nb\r\n", "OK"));
    EXPECT_EQ(m_maildir.Files(QStringLiteral("Work"), kNew), QStringList{QStringLiteral("1700000004.M1P1.h.vq1")});
    EXPECT_TRUE(m_maildir.Files({}, QStringLiteral("tmp")).isEmpty());
    // The folder knows where its committed messages lie now.
    messages.clear();
    // Lists and opens anew, so the marks are read from the committed files and not from the
    // message objects released above.
    for (const StoreMessageId id : m_inbox->MessageIds(MaildirSub::Cur)) {
        auto again = m_inbox->OpenMessage(id);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->BindToObject(kRootBody)->GetProp(kMark, 0), QStringLiteral("OK"));
    }
}
