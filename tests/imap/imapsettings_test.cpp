/*
 * Checks how stored [IMAP] texts become an ImapSettings or an error naming the key, and how the
 * store backend is chosen. Most tests hand ParseImapSettings a lookup over an in-memory hash, made
 * from a minimal account with a key added or replaced, so no file takes part. One test writes a
 * real settings file and reads it back through ReadImapSettings and ReadStoreBackend. The last
 * check expects no settings file, so what that test wrote must not be left for it.
 */
#include "imap/imapsettings.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "support/testenv.h"

#include <QHash>

#include <gtest/gtest.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

ImapSettingsResult Parse(const QHash<QString, QString>& stored)
{
    // A key missing from the hash comes back as a null QString, so to the parser an unset key
    // looks like an empty one. The lambda holds `stored` by reference, which is enough because the
    // parse ends before Parse returns.
    return ParseImapSettings([&stored](const char* key) { return stored.value(QString::fromLatin1(key)); });
}

// Host and User are the two keys without a default: this pair parses without error, and leaving
// out either one is an error.
const QHash<QString, QString> kMinimal{{S("Host"), S("imap.example.org")}, {S("User"), S("alice")}};

QHash<QString, QString> With(const QString& key, const QString& value)
{
    QHash<QString, QString> h = kMinimal;
    // insert() replaces the value of a key already there, so passing "Host" changes the account's
    // host instead of adding a second. The work is done on a copy because kMinimal is shared by
    // the tests.
    h.insert(key, value);
    return h;
}

} // namespace

TEST(ImapSettings, DefaultsAreImplicitTlsOnPort993WithPlainLoginAndTheInbox)
{
    const ImapSettingsResult r = Parse(kMinimal);
    // Stops the test here if parsing failed, and prints the error text. A null and an empty
    // QString compare equal, so either counts as success.
    ASSERT_EQ(r.error, QString());
    EXPECT_EQ(r.settings.host, S("imap.example.org"));
    EXPECT_EQ(r.settings.user, S("alice"));
    EXPECT_EQ(r.settings.port, 993);
    EXPECT_EQ(r.settings.security, ImapSettings::Security::Tls);
    EXPECT_EQ(r.settings.auth, ImapSettings::Auth::Plain);
    EXPECT_EQ(r.settings.folders, QStringList{S("INBOX")});
    EXPECT_TRUE(r.settings.spamFolder.isEmpty());
    EXPECT_TRUE(r.settings.certificateSha256.isEmpty());
    EXPECT_TRUE(r.settings.keywords);
}

TEST(ImapSettings, ValuesAreTakenAsWritten)
{
    // One row per written value, each added to kMinimal. The default port follows Security:
    // STARTTLS without a Port gives 143, tls gives 993. Empty pieces of Folders are dropped, so
    // "INBOX;Lists/Qt;Été;" gives three folders, and ";;" leaves none and falls back to INBOX. A
    // fingerprint may be bare lower-case hex or upper-case pairs with colons; FormatSha256 writes
    // the second form.
    const struct {
        const char* key;
        const char* value;
        std::function<bool(const ImapSettings&)> holds;
    } cases[] = {
        {"Port", "10993", [](const ImapSettings& s) { return s.port == 10993; }},
        {"Security", "STARTTLS", [](const ImapSettings& s) { return s.security == ImapSettings::Security::StartTls && s.port == 143; }},
        {"Security", "tls", [](const ImapSettings& s) { return s.security == ImapSettings::Security::Tls && s.port == 993; }},
        {"Auth", "XOAuth2", [](const ImapSettings& s) { return s.auth == ImapSettings::Auth::XOAuth2; }},
        {"Folders", "INBOX;Lists/Qt;Été;", [](const ImapSettings& s) { return s.folders == QStringList{S("INBOX"), S("Lists/Qt"), S("Été")}; }},
        {"Folders", ";;", [](const ImapSettings& s) { return s.folders == QStringList{S("INBOX")}; }},
        {"SpamFolder", "Junk Email", [](const ImapSettings& s) { return s.spamFolder == S("Junk Email"); }},
        {"CAFile", "/etc/ssl/private-ca.pem", [](const ImapSettings& s) { return s.caFile == S("/etc/ssl/private-ca.pem"); }},
        {"PasswordCommand", "pass show mail | head -n1", [](const ImapSettings& s) { return s.passwordCommand == S("pass show mail | head -n1"); }},
        {"CertificateSha256", "a81251775af1fb8c6892e6fd2ed3481c91a7ff1fb925a93c8bd68ed33fb890c8",
         [](const ImapSettings& s) { return s.certificateSha256.toHex() == "a81251775af1fb8c6892e6fd2ed3481c91a7ff1fb925a93c8bd68ed33fb890c8"; }},
        {"CertificateSha256", "A8:12:51:77:5A:F1:FB:8C:68:92:E6:FD:2E:D3:48:1C:91:A7:FF:1F:B9:25:A9:3C:8B:D6:8E:D3:3F:B8:90:C8",
         [](const ImapSettings& s) { return FormatSha256(s.certificateSha256) == S("A8:12:51:77:5A:F1:FB:8C:68:92:E6:FD:2E:D3:48:1C:91:A7:FF:1F:B9:25:A9:3C:8B:D6:8E:D3:3F:B8:90:C8"); }},
        {"Keywords", "0", [](const ImapSettings& s) { return !s.keywords; }},
        {"Keywords", "1", [](const ImapSettings& s) { return s.keywords; }},
    };
    for (const auto& c : cases) {
        const ImapSettingsResult r = Parse(With(S(c.key), S(c.value)));
        // These are EXPECTs, so one bad row does not hide the rows after it; the streamed key and
        // value tell which row failed.
        EXPECT_EQ(r.error, QString()) << c.key << "=" << c.value;
        EXPECT_TRUE(c.holds(r.settings)) << c.key << "=" << c.value;
    }
}

TEST(ImapSettings, PlainIsAllowedOnlyTowardsLoopback)
{
    // The host decides whether plain is accepted. A name that merely begins with "localhost" is
    // refused, and so are private network addresses, since traffic to them still leaves the
    // machine.
    const struct { const char* host; bool allowed; } cases[] = {
        {"127.0.0.1", true}, {"::1", true}, {"imap.example.org", false}, {"localhost.example.org", false},
        {"192.168.1.10", false}, {"10.0.0.1", false},
    };
    for (const auto& c : cases) {
        QHash<QString, QString> h = With(S("Security"), S("plain"));
        h.insert(S("Host"), S(c.host));
        const ImapSettingsResult r = Parse(h);
        EXPECT_EQ(r.error.isEmpty(), c.allowed) << c.host << ": " << r.error.toStdString();
        if (c.allowed) {
            EXPECT_EQ(r.settings.security, ImapSettings::Security::Plain);
            // No Port is stored, so this is the default for plain, the same 143 as for STARTTLS.
            EXPECT_EQ(r.settings.port, 143);
        } else {
            // Makes sure the row was refused for the missing encryption and not for some other
            // key.
            EXPECT_TRUE(r.error.contains(S("unencrypted"))) << r.error.toStdString();
        }
    }
}

TEST(ImapSettings, UnusableValuesNameTheKey)
{
    // The first two rows are spelled out because With() starts from an account that has both keys.
    // Ports 0 and 65536 lie just outside the range on either side. The fingerprint rows cover one
    // that is too short, 16 digits where SHA-256 has 64, and one of full length that begins with
    // letters outside hex.
    const struct { QHash<QString, QString> stored; const char* error; } cases[] = {
        {{{S("User"), S("alice")}}, "[IMAP] Host is not set"},
        {{{S("Host"), S("imap.example.org")}}, "[IMAP] User is not set"},
        {With(S("Port"), S("0")), "[IMAP] Port must be a number from 1 to 65535, not \"0\""},
        {With(S("Port"), S("65536")), "[IMAP] Port must be a number from 1 to 65535"},
        {With(S("Port"), S("imaps")), "[IMAP] Port must be a number"},
        {With(S("Security"), S("ssl")), "[IMAP] Security must be tls or starttls, not \"ssl\""},
        {With(S("Auth"), S("cram-md5")), "[IMAP] Auth must be plain or xoauth2, not \"cram-md5\""},
        {With(S("CertificateSha256"), S("a81251775af1fb8c")), "[IMAP] CertificateSha256 must be a SHA-256"},
        {With(S("CertificateSha256"), S("zz1251775af1fb8c6892e6fd2ed3481c91a7ff1fb925a93c8bd68ed33fb890c8")), "[IMAP] CertificateSha256 must be a SHA-256"},
        {With(S("Keywords"), S("yes")), "[IMAP] Keywords must be 0 or 1, not \"yes\""},
        // Digits of another script are no hex digits.
        {With(S("CertificateSha256"), S("\u0661\u0662251775af1fb8c6892e6fd2ed3481c91a7ff1fb925a93c8bd68ed33fb890c8")), "[IMAP] CertificateSha256 must be a SHA-256"},
    };
    for (const auto& c : cases) {
        const ImapSettingsResult r = Parse(c.stored);
        // Only the beginning is compared, so a row may stop before the quoted value, as the one
        // for port 65536 does.
        EXPECT_TRUE(r.error.startsWith(S(c.error))) << r.error.toStdString() << " / expected " << c.error;
    }
}

TEST(ImapSettings, AreReadFromTheSettingsFile)
{
    // The spelling varies on purpose: section and key names match whatever their case, blanks
    // around "=" are dropped, and the backend's value may be in capitals.
    ASSERT_TRUE(vtest::WriteFile(SettingsPath(),
                                 "[imap]\nhost = mail.example.org\nUSER=bob@example.org\nport=1993\nSecurity=starttls\n"
                                 "Folders=INBOX;Archive\nPasswordCommand=cat ~/.mailpass\n"
                                 "[Store]\nBackend=IMAP\n"));
    const ImapSettingsResult r = ReadImapSettings();
    ASSERT_EQ(r.error, QString());
    EXPECT_EQ(r.settings.host, S("mail.example.org"));
    EXPECT_EQ(r.settings.user, S("bob@example.org"));
    EXPECT_EQ(r.settings.port, 1993);
    EXPECT_EQ(r.settings.security, ImapSettings::Security::StartTls);
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(r.settings.folders, (QStringList{S("INBOX"), S("Archive")}));
    // The tilde comes through unexpanded; the text is stored as a command, not resolved as a path.
    EXPECT_EQ(r.settings.passwordCommand, S("cat ~/.mailpass"));
    EXPECT_EQ(ReadStoreBackend(), StoreBackend::Imap);
}

TEST(StoreBackend, IsTheMaildirUnlessImapIsNamed)
{
    // The whole word must match, in any case: "imaps" begins with "imap" and still gives the
    // Maildir, as do an empty and an unknown text.
    const struct { const char* text; StoreBackend backend; } cases[] = {
        {"", StoreBackend::Maildir}, {"maildir", StoreBackend::Maildir}, {"imap", StoreBackend::Imap},
        {"Imap", StoreBackend::Imap}, {"imaps", StoreBackend::Maildir}, {"pop3", StoreBackend::Maildir},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseStoreBackend(S(c.text)), c.backend) << c.text;
    // No settings file at all.
    EXPECT_EQ(ReadStoreBackend(), StoreBackend::Maildir);
}
