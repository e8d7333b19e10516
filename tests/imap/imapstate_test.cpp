/*
 * Checks the record kept per folder of which UIDs were screened: their marks, the UID to resume
 * from, the moves still pending, and the UIDVALIDITY that gives those UIDs their meaning. The
 * first test drives it in memory, the second saves it and loads it back, and the third feeds Load
 * broken files. A folder's UIDVALIDITY is set before its marks are recorded, because a changed
 * value discards what was recorded under the old one.
 */
#include "imap/imapstate.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

mode_t Mode(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // Keeps the permission bits and drops the file type, so the result can be compared with a
    // plain 0600 or 0700.
    return st.st_mode & 07777;
}

} // namespace

TEST(ImapState, KeepsEachUidsMarkUnderItsUidValidity)
{
    ImapState state;
    EXPECT_FALSE(state.SetUidValidity(S("INBOX"), 100)); // first sight: nothing to forget
    // UID 7 is recorded before 3, so HighestUid must return the largest UID and not the latest one
    // recorded.
    state.Record(S("INBOX"), 7, S("RBL:zen.spamhaus.org"));
    state.Record(S("INBOX"), 3, QString()); // an empty mark is a mark
    EXPECT_EQ(state.Mark(S("INBOX"), 7), S("RBL:zen.spamhaus.org"));
    // Mark returns an optional: this one holds an empty text, whereas UID 4 below was never
    // recorded and gives nullopt.
    EXPECT_EQ(state.Mark(S("INBOX"), 3), QString());
    EXPECT_EQ(state.Mark(S("INBOX"), 4), std::nullopt);
    EXPECT_EQ(state.Mark(S("Lists"), 7), std::nullopt);
    EXPECT_EQ(state.HighestUid(S("INBOX")), 7u);
    EXPECT_EQ(state.HighestUid(S("Lists")), 0u);
    EXPECT_EQ(state.ResumeUid(S("INBOX")), 8u); // no pass left one: after the highest
    EXPECT_EQ(state.ResumeUid(S("Lists")), 1u);
    state.SetResumeUid(S("INBOX"), 5); // a pass left UID 5 waiting
    EXPECT_EQ(state.ResumeUid(S("INBOX")), 5u);
    state.SetMovePending(S("INBOX"), 7, true);
    state.SetMovePending(S("INBOX"), 3, true);
    // Taking back the pending move of UID 3 leaves its mark alone and only UID 7 in the list.
    state.SetMovePending(S("INBOX"), 3, false);
    EXPECT_EQ(state.PendingMoves(S("INBOX")), QList<quint32>{7});

    EXPECT_FALSE(state.SetUidValidity(S("INBOX"), 100)); // the same: all kept
    EXPECT_EQ(state.UidValidity(S("INBOX")), 100u);
    EXPECT_EQ(state.UidValidity(S("Lists")), 0u);
    EXPECT_EQ(state.Mark(S("INBOX"), 7), S("RBL:zen.spamhaus.org"));
    EXPECT_TRUE(state.SetUidValidity(S("INBOX"), 101)); // renumbered: all void
    EXPECT_EQ(state.Mark(S("INBOX"), 7), std::nullopt);
    EXPECT_EQ(state.HighestUid(S("INBOX")), 0u);
    // The resume UID 5 set above is gone as well, so the answer is again one after the highest, 0
    // + 1.
    EXPECT_EQ(state.ResumeUid(S("INBOX")), 1u);
    EXPECT_EQ(state.PendingMoves(S("INBOX")), QList<quint32>{});
}

TEST(ImapState, SurvivesARestartInAFileOfTheUsersOnly)
{
    ImapSettings account;
    // A user name with a slash must not lead out of the state folder: each "/" is written as %2F,
    // which leaves a single file name.
    account.user = S("bob/../x");
    account.host = S("imap.example.org");
    const QString path = ImapState::PathFor(account);
    // The path used while XDG_STATE_HOME is unset; once it is set below, it takes the place of
    // ~/.local/state.
    EXPECT_EQ(path, QDir::homePath() + S("/.local/state/vellory/imap/bob%2F..%2Fx@imap.example.org.json"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(vtest::TestRoot() + S("/state")));
    const QString moved = ImapState::PathFor(account);
    EXPECT_EQ(moved, vtest::TestRoot() + S("/state/vellory/imap/bob%2F..%2Fx@imap.example.org.json"));

    ImapState state;
    // Above 2147483647, so it survives only if kept as an unsigned 32-bit number. UID 4294967295
    // below is the largest such number.
    state.SetUidValidity(S("INBOX"), 4000000000u);
    state.Record(S("INBOX"), 1, S("RBL:bl.spamcop.net"));
    state.Record(S("INBOX"), 4294967295u, QString());
    state.SetUidValidity(S("Spam für Été"), 9);
    state.Record(S("Spam für Été"), 2, S("LangBlocked:koi8-r"));
    state.SetResumeUid(S("Spam für Été"), 30);
    state.SetMovePending(S("Spam für Été"), 2, true);
    ASSERT_EQ(state.Save(moved), QString());
    // The file is for its owner alone, and so is the folder, which would otherwise show the
    // account's name to others.
    EXPECT_EQ(Mode(moved), 0600u);
    EXPECT_EQ(Mode(vtest::TestRoot() + S("/state/vellory/imap")), 0700u);

    QString error;
    const std::optional<ImapState> loaded = ImapState::Load(moved, &error);
    ASSERT_TRUE(loaded) << error.toStdString();
    EXPECT_EQ(loaded->Mark(S("INBOX"), 1), S("RBL:bl.spamcop.net"));
    EXPECT_EQ(loaded->Mark(S("INBOX"), 4294967295u), QString());
    EXPECT_EQ(loaded->Mark(S("Spam für Été"), 2), S("LangBlocked:koi8-r"));
    EXPECT_EQ(loaded->ResumeUid(S("Spam für Été")), 30u);
    EXPECT_EQ(loaded->PendingMoves(S("Spam für Été")), QList<quint32>{2});
    // SetUidValidity changes the state, and `loaded` is const, so the check works on a copy.
    ImapState again = *loaded;
    EXPECT_FALSE(again.SetUidValidity(S("INBOX"), 4000000000u)); // the UIDVALIDITY came back too
    // True only because the 9 was loaded: a folder without a known UIDVALIDITY would answer false,
    // as on first sight.
    EXPECT_TRUE(again.SetUidValidity(S("Spam für Été"), 10));
}

TEST(ImapState, AFileItCannotReadIsAnErrorNeverAFreshStart)
{
    const QString path = vtest::TestRoot() + S("/state.json");
    QString error;
    const std::optional<ImapState> none = ImapState::Load(path, &error);
    ASSERT_TRUE(none); // no file: nothing screened yet
    EXPECT_EQ(none->HighestUid(S("INBOX")), 0u);

    // In order: JSON cut off in the middle, a list where an object belongs, a format number other
    // than 1, a key that is no number, and a mark that is no text.
    const struct { QByteArray bytes; const char* error; } cases[] = {
        {"{\"format\":1,\"folders\":{\"INBOX\":{\"uidValidity\":5,\"marks\":{\"7\":\"x\"", "is not a state file of this program"},
        {"[1,2]", "is not a state file of this program (unknown format)"},
        {"{\"format\":2,\"folders\":{}}", "is not a state file of this program (unknown format)"},
        {"{\"format\":1,\"folders\":{\"INBOX\":{\"uidValidity\":5,\"marks\":{\"seven\":\"x\"}}}}", "holds an entry that is not a UID"},
        {"{\"format\":1,\"folders\":{\"INBOX\":{\"uidValidity\":5,\"marks\":{\"7\":7}}}}", "holds an entry that is not a UID"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(vtest::WriteFile(path, c.bytes));
        // Without this, the message of the row before could satisfy the check on this one.
        error.clear();
        EXPECT_FALSE(ImapState::Load(path, &error)) << c.bytes.constData();
        EXPECT_TRUE(error.contains(S(c.error))) << error.toStdString();
    }

    // A state that cannot be written says so and leaves nothing behind.
    ASSERT_TRUE(vtest::WriteFile(vtest::TestRoot() + S("/blocker"), "a file where a folder should be"));
    // A folder cannot be created below a regular file, whatever the user's rights, so this fails
    // even when the tests run as root.
    EXPECT_TRUE(ImapState().Save(vtest::TestRoot() + S("/blocker/imap/x.json")).startsWith(S("cannot create ")));
}
