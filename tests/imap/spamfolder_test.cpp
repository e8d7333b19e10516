/*
 * Runs a table of folder lists and settings through ChooseSpamFolder and compares both the chosen
 * name and whether that folder is already in the list. The rows pit one rule against another, so a
 * row fails if the precedence changes and not only if a rule is lost.
 */
#include "imap/spamfolder.h"

#include <gtest/gtest.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

// The delimiter matters only for nested names: "INBOX.Junk" with '.' ends in the level "Junk",
// which is matched as a name.
ImapFolder F(const char* name, QStringList attributes = {}, char delimiter = '/')
{
    ImapFolder f;
    f.name = S(name);
    f.attributes = attributes;
    f.delimiter = QLatin1Char(delimiter);
    return f;
}

} // namespace

TEST(SpamFolder, IsTheSettingThenTheJunkSpecialUseThenANameThenANewSpam)
{
    const QStringList junk{S("\\HasNoChildren"), S("\\Junk")};
    // Carries \Junk as well, so its row shows that \Noselect outweighs the special use: "[Gmail]"
    // is passed over and a new "Spam" is expected.
    const QStringList noselect{S("\\Noselect"), S("\\Junk")};
    const struct {
        const char* what;
        QList<ImapFolder> folders;
        const char* setting;
        const char* name;
        // False means the name is still to be created: "Quarantine" set but not listed keeps its
        // name with false.
        bool exists;
    } cases[] = {
        {"the setting, present", {F("INBOX"), F("Junk", junk), F("Quarantine")}, "Quarantine", "Quarantine", true},
        {"the setting, absent", {F("INBOX"), F("Junk", junk)}, "Quarantine", "Quarantine", false},
        {"the setting matches exactly", {F("INBOX"), F("quarantine")}, "Quarantine", "Quarantine", false},
        {"\\Junk over a name", {F("INBOX"), F("Spam"), F("Bulk", junk)}, "", "Bulk", true},
        {"\\Junk in any letter case", {F("INBOX"), F("Bulk", {S("\\JUNK")})}, "", "Bulk", true},
        {"named spam", {F("INBOX"), F("SPAM")}, "", "SPAM", true},
        {"named junk", {F("INBOX"), F("junk")}, "", "junk", true},
        {"Outlook's name", {F("INBOX"), F("Junk Email")}, "", "Junk Email", true},
        {"the last level of the name", {F("INBOX"), F("INBOX.Junk", {}, '.')}, "", "INBOX.Junk", true},
        {"a name that only holds the word", {F("INBOX"), F("Spamfilter"), F("No Junk")}, "", "Spam", false},
        {"a folder that cannot hold mail", {F("INBOX"), F("[Gmail]", noselect)}, "", "Spam", false},
        {"nothing", {F("INBOX")}, "", "Spam", false},
        {"a Spam already there by name", {F("INBOX"), F("Spam")}, "", "Spam", true},
    };
    for (const auto& c : cases) {
        const SpamFolderChoice choice = ChooseSpamFolder(c.folders, S(c.setting));
        // EXPECT rather than ASSERT, so the rows after a failing one still run.
        EXPECT_EQ(choice.name, S(c.name)) << c.what;
        EXPECT_EQ(choice.exists, c.exists) << c.what;
    }
}
