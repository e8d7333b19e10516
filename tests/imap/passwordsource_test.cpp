/*
 * Checks where the IMAP password comes from and what is refused on the way. CredentialsFileProblem
 * is tested on made-up owners, modes and access lists, ReadCredentialsFile on real files, and
 * RunPasswordCommand on small shell commands. The last test goes through FetchSecret, which
 * prefers the systemd credential to the command and stops at a credential file it must refuse. A
 * Secret carries a value and its source, or an error.
 */
#include "imap/passwordsource.h"
#include "support/testenv.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

} // namespace

TEST(CredentialsFile, MayBeReadOnlyByItsOwner)
{
    // Owner, mode and user are plain arguments, so files of root or of another user can be tried
    // without creating them.
    const uid_t me = 1000;
    // The mode is the full st_mode with the file type, as the last two rows need. The owner's own
    // bits are free, so even 0700 passes; any read or write bit for group or others is refused.
    const struct { uid_t owner; mode_t mode; const char* problem; } cases[] = {
        {me, S_IFREG | 0400, ""},
        {me, S_IFREG | 0600, ""},
        {me, S_IFREG | 0700, ""},
        {me, S_IFREG | 0640, "its mode 0640 lets other users read it"},
        {me, S_IFREG | 0604, "its mode 0604 lets other users read it"},
        {me, S_IFREG | 0644, "its mode 0644 lets other users read it; make it readable by its owner only (chmod 600)"},
        {me, S_IFREG | 0620, "its mode 0620 lets other users change it"},
        {me, S_IFREG | 0602, "its mode 0602 lets other users change it"},
        {0, S_IFREG | 0600, "it belongs to user id 0, not to this user (1000)"},
        {me, S_IFDIR | 0700, "it is not a regular file"},
        {me, S_IFIFO | 0600, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        const QString problem = CredentialsFileProblem(c.owner, c.mode, me);
        // The whole reason where given whole, else its beginning.
        EXPECT_EQ(problem.isEmpty(), !*c.problem) << std::oct << c.mode;
        // Every text starts with an empty one, so for rows without a problem it is the comparison
        // above that decides.
        if (*c.problem) {
            EXPECT_TRUE(problem.startsWith(S(c.problem))) << std::oct << c.mode << ": " << problem.toStdString();
        }
    }
}

TEST(CredentialsFile, OfRootIsTakenWhenItsAclLetsThisUserAloneReadIt)
{
    const uid_t me = 1000;
    // The access list names user 1000 alone and grants nothing to anyone else.
    const AclGrants handedOver{{me}, false};
    const struct {
        uid_t owner;
        mode_t mode;
        std::optional<AclGrants> acl;
        const char* problem;
    } cases[] = {
        // As systemd writes a credential for a service of another user: 0400, the mask read.
        {0, S_IFREG | 0440, handedOver, ""},
        {me, S_IFREG | 0640, handedOver, ""},
        {0, S_IFREG | 0440, std::nullopt, "it belongs to user id 0, not to this user (1000)"},
        {0, S_IFREG | 0440, AclGrants{{me, 1001}, false}, "its access control list lets user id 1001 read it"},
        {0, S_IFREG | 0440, AclGrants{{me}, true}, "its access control list lets other users read or change it"},
        {0, S_IFREG | 0444, handedOver, "its mode 0444 lets other users read it"},
        {0, S_IFREG | 0460, handedOver, "its mode 0460 lets other users change it"},
        {1001, S_IFREG | 0440, handedOver, "it belongs to user id 1001, not to this user (1000)"},
        {0, S_IFREG | 0440, AclGrants{{1001}, false}, "its access control list lets user id 1001 read it"},
    };
    // With an access control list, the group bits of the mode show its mask and not what the group
    // may do. That is why 0440 passes with `handedOver`, while without a list the same root-owned
    // file is refused for its owner. The mask does not cover the bits for others, so 0444 is still
    // refused, and 0460 is refused because its mask allows writing. The owner must be root or this
    // user: the same list does not help a file of user 1001.
    for (const auto& c : cases) {
        const QString problem = CredentialsFileProblem(c.owner, c.mode, me, c.acl);
        EXPECT_EQ(problem.isEmpty(), !*c.problem) << std::oct << c.mode << ": " << problem.toStdString();
        if (*c.problem) {
            EXPECT_TRUE(problem.startsWith(S(c.problem))) << std::oct << c.mode << ": " << problem.toStdString();
        }
    }
}

TEST(CredentialsFile, GivesItsContentWithoutTheLineEnd)
{
    // The line end goes, whether "\n" or "\r\n", and nothing else: blanks at either side and a
    // line break inside belong to the secret.
    const struct { QByteArray bytes; QByteArray secret; } cases[] = {
        {"s3cret\n", "s3cret"}, {"s3cret\r\n", "s3cret"}, {"s3cret", "s3cret"}, {" with blanks \n", " with blanks "},
        {"two\nlines\n", "two\nlines"},
    };
    const QString path = vtest::TestRoot() + S("/credentials/vellory-imap");
    for (const auto& c : cases) {
        // The mode is set after each write, since a file that others may read would be refused
        // before its content is looked at.
        ASSERT_TRUE(vtest::WriteFile(path, c.bytes));
        ::chmod(QFile::encodeName(path).constData(), 0600);
        const Secret s = ReadCredentialsFile(path);
        EXPECT_EQ(s.error, QString());
        EXPECT_EQ(s.value, c.secret);
        EXPECT_EQ(s.source, path);
    }
}

TEST(CredentialsFile, RefusesALinkAnEmptyFileAndAMissingOne)
{
    const QString dir = vtest::TestRoot() + S("/credentials");
    ASSERT_TRUE(vtest::WriteFile(dir + S("/real"), "s3cret\n"));
    ::chmod(QFile::encodeName(dir + S("/real")).constData(), 0600);
    // The target is relative to the link's own folder. It would be accepted under its own name, so
    // the refusal can only come from the link.
    ASSERT_EQ(::symlink("real", QFile::encodeName(dir + S("/link")).constData()), 0);
    EXPECT_TRUE(ReadCredentialsFile(dir + S("/link")).error.startsWith(S("cannot open ") + dir + S("/link")));
    // A lone line end counts as empty, because nothing is left once it is taken off.
    ASSERT_TRUE(vtest::WriteFile(dir + S("/empty"), "\n"));
    ::chmod(QFile::encodeName(dir + S("/empty")).constData(), 0600);
    EXPECT_EQ(ReadCredentialsFile(dir + S("/empty")).error, S("the credentials file %1/empty is empty").arg(dir));
    EXPECT_TRUE(ReadCredentialsFile(dir + S("/none")).error.contains(S("No such file")));
}

TEST(PasswordCommand, IsRunWithTheShellBeforeEveryLogin)
{
    // Each run prints a fresh token, as an OAuth2 helper does when the old one has expired.
    const QString counter = vtest::TestRoot() + S("/runs");
    ImapSettings settings;
    // Each run appends a line and prints the number of lines, so the first gives token-1 and the
    // second token-2. A secret kept from the first run would show up as token-1 again.
    settings.passwordCommand = S("echo run >> '%1'; printf 'token-%s\\n' \"$(wc -l < '%1')\"").arg(counter);
    EXPECT_EQ(FetchSecret(settings).value, QByteArray("token-1"));
    const Secret second = FetchSecret(settings);
    EXPECT_EQ(second.value, QByteArray("token-2"));
    EXPECT_EQ(second.source, S("PasswordCommand"));
}

TEST(PasswordCommand, SaysWhyItGaveNoSecret)
{
    // The status is that of the shell's last command, so "echo s3cret; false" fails although it
    // printed something. "true" succeeds but gives no secret, which is an error too. `$$` is the
    // shell's own process id, so that row kills the shell itself, and `exec` makes the sleep take
    // the shell's place, so the time limit meets the sleep directly.
    const struct { const char* command; const char* error; } cases[] = {
        {"exit 3", "PasswordCommand exited with status 3"},
        {"echo s3cret; false", "PasswordCommand exited with status 1"},
        {"true", "PasswordCommand printed nothing"},
        {"kill -9 $$", "PasswordCommand was killed by a signal"},
        {"exec sleep 30", "PasswordCommand did not finish within 1 s"},
    };
    for (const auto& c : cases) {
        // The limit is in milliseconds; 1000 keeps the sleeping row short and appears in its
        // message as 1 s.
        const Secret s = RunPasswordCommand(S(c.command), 1000);
        EXPECT_EQ(s.error, S(c.error)) << c.command;
        EXPECT_TRUE(s.value.isEmpty()) << c.command;
        // The secret a failing command printed is not in the message either.
        EXPECT_FALSE(s.error.contains(S("s3cret")));
    }
}

TEST(FetchSecret, TakesTheSystemdCredentialFirstAndSaysWhenThereIsNoSource)
{
    ImapSettings settings;
    // Neither a command nor a credentials directory is set yet, so this has to run before the two
    // are set below.
    EXPECT_TRUE(FetchSecret(settings).error.startsWith(S("no password: set [IMAP] PasswordCommand")));

    settings.passwordCommand = S("echo from-command");
    const QString dir = vtest::TestRoot() + S("/credentials");
    qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(dir));
    // The directory without the file: the command answers.
    EXPECT_EQ(FetchSecret(settings).value, QByteArray("from-command"));

    ASSERT_TRUE(vtest::WriteFile(dir + S("/vellory-imap"), "from-file\n"));
    ::chmod(QFile::encodeName(dir + S("/vellory-imap")).constData(), 0600);
    // The command is still set, so this shows that the file comes first.
    EXPECT_EQ(FetchSecret(settings).value, QByteArray("from-file"));

    // A file that may not be used stops the login: it is not passed over for the command.
    ::chmod(QFile::encodeName(dir + S("/vellory-imap")).constData(), 0644);
    const Secret refused = FetchSecret(settings);
    EXPECT_TRUE(refused.value.isEmpty());
    EXPECT_TRUE(refused.error.startsWith(S("refusing the credentials file %1/vellory-imap: its mode 0644").arg(dir)))
        << refused.error.toStdString();
}
