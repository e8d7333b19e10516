// A store read that fails says why: the errno and the path it failed on, told apart from the
// answers "no such message", "not a copy" and "not taken", and a folder that cannot be opened. Reads that need a permission the
// test's user lacks run as the unprivileged test user (store_child), since root reads anything.

#include "store/maildirread.h"
#include "support/maildir.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kNew = QStringLiteral("new");
const QString kCur = QStringLiteral("cur");

// The child prints a status path as raw bytes, so the expected lines are built from the encoded
// path too and compare byte for byte.
QByteArray Bytes(const QString& path)
{
    return QFile::encodeName(path);
}

// Gives root the path alone, with `mode`: closed to the unprivileged user but for what the
// mode grants others.
void TakeFromUser(const QString& path, mode_t mode)
{
    // A failed ASSERT_EQ leaves only this helper; the caller goes on with the test already marked
    // as failed. Callers pass 0600 for a file others cannot read, and 0711 for a directory others
    // may pass through to a known name but not list.
    ASSERT_EQ(::chown(Bytes(path).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(Bytes(path).constData(), mode), 0);
}

// `what` names the row in a failure's trace; arrange runs once the Maildir is the user's, so what
// it takes away stays taken.
struct ReasonCase {
    const char* what;
    // Arranges the Maildir; the store_child arguments to run, and the line it is to print.
    std::function<std::pair<QStringList, QByteArray>(vtest::Maildir&)> arrange;
};

TEST(StoreReasons, AReadTheUserMayNotMakeFailsWithItsErrnoAndPath)
{
    VTEST_SKIP_UNLESS_ROOT();
    // The middle of a failed call's line: store_child separates answer, errno and path by single
    // spaces, so EACCES, 13 on Linux, gives "- 13 /path". On success the path is empty and the
    // line ends in a space.
    const QByteArray eacces = " " + QByteArray::number(EACCES) + " ";
    const QByteArray message = vtest::Maildir::Message(QStringLiteral("secret"));
    const ReasonCase cases[] = {
        {"the head of a file only root may read", [&](vtest::Maildir& m) {
             const QString file = m.FilePath({}, kNew, m.Deliver(message));
             TakeFromUser(file, 0600);
             return std::pair{QStringList{QStringLiteral("head"), file}, "-" + eacces + Bytes(file) + "\n"};
         }},
        {"the head of a file the user may read", [&](vtest::Maildir& m) {
             const QString file = m.FilePath({}, kNew, m.Deliver(message));
             return std::pair{QStringList{QStringLiteral("head"), file}, QByteArray("bytes 0 \n")};
         }},
        {"a copy whose original only root may read", [&](vtest::Maildir& m) {
             const QString original = m.FilePath({}, kNew, m.Deliver(message));
             const QString copy = m.FilePath({}, kNew, m.Deliver("X-Quenmark-Spam: OK\n" + message));
             // Only the original is closed, so the failure has to name the second argument and not
             // the copy.
             TakeFromUser(original, 0600);
             return std::pair{QStringList{QStringLiteral("copy"), copy, original}, "-" + eacces + Bytes(original) + "\n"};
         }},
        {"a readable file that is not a copy of the other", [&](vtest::Maildir& m) {
             const QString original = m.FilePath({}, kNew, m.Deliver(message));
             const QString other = m.FilePath({}, kNew, m.Deliver(vtest::Maildir::Message(QStringLiteral("other"))));
             return std::pair{QStringList{QStringLiteral("copy"), other, original}, QByteArray("false 0 \n")};
         }},
        {"a base looked for in a folder whose new/ and cur/ cannot be listed", [&](vtest::Maildir& m) {
             for (const QString& sub : {kNew, kCur})
                 TakeFromUser(m.FolderPath({}) + QLatin1Char('/') + sub, 0711);
             return std::pair{QStringList{QStringLiteral("find"), m.Root(), QStringLiteral("1700000000.M1P1.h")},
                              "-" + eacces + Bytes(m.Root()) + "/new\n"};
         }},
        {"a base found in cur/ while new/ cannot be listed", [&](vtest::Maildir& m) {
             // The search is for the part before ":2,", and the answer is the full file name with
             // its flags. The hit in cur/ settles it, so the unlistable new/ leaves errno 0.
             m.Place({}, kCur, QStringLiteral("1700000000.M1P1.h,S=9:2,S"), message);
             TakeFromUser(m.FolderPath({}) + QStringLiteral("/new"), 0711);
             return std::pair{QStringList{QStringLiteral("find"), m.Root(), QStringLiteral("1700000000.M1P1.h,S=9")},
                              QByteArray("cur/1700000000.M1P1.h,S=9:2,S 0 \n")};
         }},
        {"a base not there in a folder that can be listed", [&](vtest::Maildir& m) {
             m.Deliver(message);
             // "none" takes a good status as well as no location; store_child prints "-" when the
             // search itself failed.
             return std::pair{QStringList{QStringLiteral("find"), m.Root(), QStringLiteral("1700000000.M1P1.h")},
                              QByteArray("none 0 \n")};
         }},
        {"a base's owner looked for where cur/ cannot be listed", [&](vtest::Maildir& m) {
             // Finding nothing in new/ proves nothing about cur/, so the answer expected is "-"
             // and not "false".
             TakeFromUser(m.FolderPath({}) + QStringLiteral("/cur"), 0711);
             return std::pair{QStringList{QStringLiteral("taken"), m.Root(), QStringLiteral("1700000000.M1P1.h")},
                              "-" + eacces + Bytes(m.Root()) + "/cur\n"};
         }},
        {"a folder whose new/ cannot be read", [&](vtest::Maildir& m) {
             // The folder must still turn up in the enumeration: otherwise store_child would not
             // try to open it and would print "-" without this errno and path.
             const QString newDir = m.FolderPath(QStringLiteral("Closed")) + QStringLiteral("/new");
             TakeFromUser(newDir, 0711);
             return std::pair{QStringList{QStringLiteral("open"), m.Root(), QStringLiteral("Closed")},
                              "-" + eacces + Bytes(newDir) + "\n"};
         }},
        {"a folder the user may open", [&](vtest::Maildir& m) {
             return std::pair{QStringList{QStringLiteral("open"), m.Root(), QStringLiteral("Open")},
                              QByteArray("folder 0 \n")};
         }},
        {"a base taken in new/ while cur/ cannot be listed", [&](vtest::Maildir& m) {
             // The reverse of the case with only cur/ closed: one hit is enough for "true",
             // whatever cur/ may hold.
             m.Place({}, kNew, QStringLiteral("1700000000.M1P1.h"), message);
             TakeFromUser(m.FolderPath({}) + QStringLiteral("/cur"), 0711);
             return std::pair{QStringList{QStringLiteral("taken"), m.Root(), QStringLiteral("1700000000.M1P1.h")},
                              QByteArray("true 0 \n")};
         }},
    };
    const passwd* nobody = ::getpwnam(qPrintable(vtest::UnprivilegedUser()));
    ASSERT_TRUE(nobody);
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::Maildir maildir;
        for (const QString& folder : {QStringLiteral("Closed"), QStringLiteral("Open")})
            maildir.MakeFolder(folder);
        // The whole tree becomes the user's before arrange closes parts of it; the other way
        // round, the walk would hand the closed paths back. QDir::Hidden brings in names that
        // begin with a dot, and lchown changes a symbolic link itself, not its target.
        ASSERT_TRUE(vtest::GiveToUnprivilegedUser(maildir.Root()));
        QDirIterator it(maildir.Root(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            ASSERT_EQ(::lchown(Bytes(it.next()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        const auto [args, expected] = c.arrange(maildir);
        const vtest::ProcessResult r = vtest::RunAsUnprivileged(QStringLiteral(STORE_CHILD), args);
        // A failed store call also exits with 0, since store_child reports it in the printed line.
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_EQ(r.out, expected);
    }
}

// What root cannot read either: a directory, or a file that is not there.
TEST(StoreReasons, AHeadThatIsNotAFileFailsWithItsErrnoAndPath)
{
    vtest::Maildir maildir;
    const QByteArray dir = Bytes(maildir.FolderPath({}) + QStringLiteral("/new"));
    const QByteArray missing = dir + "/1700000000.M1P1.h";
    // On Linux open(2) accepts a directory for reading and read(2) then fails with EISDIR, while a
    // missing file fails at open(2) with ENOENT.
    for (const auto& [path, error] : {std::pair{dir, EISDIR}, std::pair{missing, ENOENT}}) {
        SCOPED_TRACE(path.constData());
        const StoreResult<QByteArray> head = ReadHeaderBlock(path);
        EXPECT_FALSE(head.value);
        EXPECT_EQ(head.status, StoreStatus::Failure(error, path));
    }
}

} // namespace
