// A tree in another tool's layout (mbsync's SubFolders Verbatim: folders without the leading
// dot) gets no folder of Vellory's: spam is marked where it lies and the log says what to set.

#include "e2esupport.h"

#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QDirIterator>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

// Paths are relative to `top` and sorted, because the iterator promises no order and the test
// compares two of these lists with ==.
QStringList Directories(const QString& top)
{
    QStringList dirs;
    // Maildir++ folders begin with a dot, so without QDir::Hidden a newly made .Spam would go
    // unseen and the before-and-after comparison would still pass.
    QDirIterator it(top, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        dirs << QDir(top).relativeFilePath(it.next());
    dirs.sort();
    return dirs;
}

struct LayoutCase {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters,
    // digits or underscores.
    const char* what;
    const char* inbox;   // the watched maildir, under the tree
    // Relative to the tree, not to `inbox`: a folder inside the Inbox is written
    // "Maildir/Archive".
    QStringList folders; // the tree's other maildirs
};

// Lies in the namespace of LayoutCase so that GoogleTest finds it by argument-dependent lookup;
// otherwise a failure would dump the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }

class VerbatimLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(VerbatimLayout, NoFolderIsCreatedAndSpamIsMarkedInPlace)
{
    const LayoutCase& c = GetParam();
    const QString tree = vtest::TestRoot() + QStringLiteral("/Mail");
    const QString inbox = tree + QLatin1Char('/') + QLatin1String(c.inbox);
    MakeMaildir(inbox);
    for (const QString& f : c.folders)
        MakeMaildir(tree + QLatin1Char('/') + f);
    // The watched maildir is named in the settings, since it is not the default Inbox() here. The
    // handle stays in scope so that the zone can answer during the scan.
    const auto dns = StartBlacklistWithSettings(QStringLiteral("[Store]\nMaildir=") + inbox + QLatin1Char('\n'));
    ASSERT_TRUE(dns);
    Deliver(inbox, QStringLiteral("1766000000.M1P1.spam1"), Fixture(QStringLiteral("listed.eml")));
    Deliver(inbox, QStringLiteral("1766000000.M2P1.spam2"), Fixture(QStringLiteral("listed.eml")));
    Deliver(inbox, QStringLiteral("1766000000.M3P1.clean"), Fixture(QStringLiteral("clean.eml")));
    // Taken after the deliveries, so that whatever differs later is the scan's doing.
    const QStringList before = Directories(tree);

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out, "Screened 3 messages: 2 spam, 0 already marked, 0 failed.\n");
    EXPECT_EQ(Directories(tree), before);
    // Both messages are looked up in the Inbox itself: the mark is written, but the move to a Spam
    // folder does not happen.
    for (const char* spam : {"1766000000.M1P1.spam1", "1766000000.M2P1.spam2"}) {
        const QString path = FindMessage(inbox, QLatin1String(spam));
        ASSERT_FALSE(path.isEmpty()) << spam;
        EXPECT_EQ(Marks(vtest::ReadFile(path)), QStringList{QStringLiteral("203.0.113.7 bl.test: Listed for testing")});
    }
    EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(inbox, QStringLiteral("1766000000.M3P1.clean")))),
              QStringList{QStringLiteral("OK")});

    const QStringList log = LogLines();
    const QStringList layout = log.filter(QStringLiteral("is not a Maildir++ tree"));
    // Two messages are spam, yet the layout notice comes once per run and not once per message.
    // The assertion also guards the layout[0] reads below.
    ASSERT_EQ(layout.size(), 1) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(layout[0].startsWith(inbox + QStringLiteral(" is not a Maildir++ tree"))) << layout[0].toStdString();
    EXPECT_TRUE(layout[0].contains(QStringLiteral("set \"SubFolders Maildir++\""))) << layout[0].toStdString();
    // The whole filtered list is compared, so the line must come exactly once for each of the two
    // spam messages and no other "[Spam] " line may appear.
    EXPECT_EQ(log.filter(QStringLiteral("[Spam] ")),
              QStringList(2, QStringLiteral("[Spam] no usable Spam folder: the message stays in ") + inbox));
    // The filter is case-sensitive: this looks for the capital "No" and does not match the "no
    // usable Spam folder" lines expected just above.
    EXPECT_TRUE(log.filter(QStringLiteral("No usable Spam folder")).isEmpty());
}

const LayoutCase kLayouts[] = {
    // mbsync's usual Verbatim set-up: Inbox ~/Mail/INBOX beside the other folders.
    {"InboxBesideItsFolders", "INBOX", {QStringLiteral("Spam"), QStringLiteral("Sent")}},
    // The Inbox as the root, its folders inside it without the dot.
    {"FoldersInsideTheInbox", "Maildir", {QStringLiteral("Maildir/Archive"), QStringLiteral("Maildir/Archive/2025")}},
};

// The generator replaces the default numeric suffixes, giving names such as
// NoFolderIsCreatedAndSpamIsMarkedInPlace/InboxBesideItsFolders.
INSTANTIATE_TEST_SUITE_P(Layouts, VerbatimLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.what); });

// The same trees in Maildir++ shape are screened as always: Spam is made and used.
TEST(MaildirPlusPlusLayout, AnInboxBesideOtherPlainMaildirsNotNamedInboxIsStillMaildirPlusPlus)
{
    // Close to the first layout above, with a plain maildir beside the Inbox, but here the Inbox
    // is called "personal". A dotless neighbour alone must not count as another tool's layout.
    const QString tree = vtest::TestRoot() + QStringLiteral("/Mail");
    const QString inbox = tree + QStringLiteral("/personal");
    MakeMaildir(inbox);
    MakeMaildir(tree + QStringLiteral("/work"));
    const auto dns = StartBlacklistWithSettings(QStringLiteral("[Store]\nMaildir=") + inbox + QLatin1Char('\n'));
    ASSERT_TRUE(dns);
    Deliver(inbox, QStringLiteral("1766000000.M1P1.spam1"), Fixture(QStringLiteral("listed.eml")));
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    // The test never makes .Spam, so finding the message there shows both that the folder was
    // created and that it was used.
    EXPECT_FALSE(FindMessage(inbox + QStringLiteral("/.Spam"), QStringLiteral("1766000000.M1P1.spam1")).isEmpty());
    EXPECT_TRUE(LogLines().filter(QStringLiteral("is not a Maildir++ tree")).isEmpty());
}

} // namespace
