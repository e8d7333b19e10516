// The Mail page's IMAP account: its fields, the password that goes to the Secret Service only,
// and "Test connection" against a real Dovecot of the test's own.

#include "imap/imapserver.h"
#include "imap/keyring.h"
#include "imap/secretservice.h"
#include "settings/dlgmail.h"
#include "settings/settingskeys.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTest>

#include <memory>

namespace {

// Only stored and compared as text in these tests; no connection is made with it.
constexpr char kPin[] = "0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0";

// The page is never shown, so visibility has to be asked with isVisibleTo. Each call builds a new
// page, which is how a test sees whether stored values are read back.
std::unique_ptr<CDlgMail> OpenPage()
{
    auto page = std::make_unique<CDlgMail>();
    page->EnsureCreated();
    return page;
}

// Picks the entry by its stored setting, not by its visible label. The assertion leaves only this
// function, so after a failure the calling test goes on with the old choice.
void Choose(QComboBox* combo, const char* setting)
{
    const int index = combo->findData(S(setting));
    ASSERT_GE(index, 0) << setting;
    combo->setCurrentIndex(index);
}

QString Stored(const char* section, const char* key)
{
    // The default text keeps a missing key apart from one stored empty.
    return ReadSettingText(S(section), S(key), S("<absent>"));
}

// An entry that is not offered stays in the list but is disabled, and that state is held by the
// combo box's model item, not by the combo box.
bool Offered(const QComboBox* combo, const char* setting)
{
    const auto* model = qobject_cast<const QStandardItemModel*>(combo->model());
    return model && model->item(combo->findData(S(setting)))->isEnabled();
}

// Clicks Test connection, which must answer later, on the page's thread; what it shows then.
QStringList TestConnection(CDlgMail& page)
{
    QTest::mouseClick(page.TestConnectionButton(), Qt::LeftButton);
    // The click has returned before the server was even asked.
    EXPECT_FALSE(page.TestConnectionButton()->isEnabled());
    // No event has been processed since the click, so this text was set by the click itself.
    EXPECT_TRUE(page.ConnectionResult()->toPlainText().startsWith(S("Connecting to 127.0.0.1:")));
    // qWaitFor keeps the event loop running, which the answer needs in order to reach the page.
    // The button coming back is the sign that the test is over, after success and failure alike.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.TestConnectionButton()->isEnabled(); }, 40000));
    return page.ConnectionResult()->toPlainText().split(QLatin1Char('\n'));
}

} // namespace

TEST_F(ImapServer, MailPageTestConnectionLogsInWithTheTypedPasswordAndListsTheFolders)
{
    StartServer(good);
    Set(Settings::kPasswordCommand, QString());
    // Taken after the password command was emptied, so that the comparison at the end sees only
    // what the page itself wrote.
    const QByteArray before = vtest::ReadFile(SettingsPath());
    auto page = OpenPage();
    EXPECT_FALSE(page->ImapSection()->isEnabled());
    EXPECT_FALSE(page->BackendNote()->isVisibleTo(page.get()));
    Choose(page->BackendCombo(), "imap");
    EXPECT_TRUE(page->ImapSection()->isEnabled());
    EXPECT_FALSE(page->MaildirSection()->isEnabled());
    // The running program keeps its store until its next start, and the page says so.
    EXPECT_TRUE(page->BackendNote()->isVisibleTo(page.get()));
    // Only typed, never saved: the connection test has to use the fields as they stand.
    page->PasswordEdit()->setText(S(kPassword));

    const QStringList shown = TestConnection(*page);
    EXPECT_EQ(shown.first(), S("Logged in to 127.0.0.1:%1 as alice (TLS, certificate verified).").arg(server->Port()));
    // The folder's name and its flags are separated by two blanks. The \Junk flag marks the
    // server's spam folder, which matches the last line of the result.
    EXPECT_TRUE(shown.contains(S("Junk  \\HasNoChildren \\Junk"))) << shown.join(u'\n').toStdString();
    // A folder name outside ASCII has to appear decoded, not in the form used on the wire.
    EXPECT_TRUE(shown.contains(S("Été  \\HasNoChildren"))) << shown.join(u'\n').toStdString();
    EXPECT_EQ(shown.last(), S("Spam goes to: Junk"));
    // The server writes its log in its own time, so the line is waited for rather than read at
    // once.
    EXPECT_TRUE(server->WaitForLog(S("Login: user=<alice>, method=PLAIN")));
    // Closed again after the test.
    EXPECT_TRUE(server->WaitForLog(S("Logged out")));

    // What failed, in the server's words; a second test runs on the same page.
    page->PasswordEdit()->setText(S("wrong"));
    const QStringList refused = TestConnection(*page);
    // The whole list is compared, so nothing of the earlier successful result may remain, such as
    // its folder lines.
    EXPECT_EQ(refused, QStringList{S("Failed: logging in as alice at 127.0.0.1:%1: the server refused the login (the "
                                     "server said: Authentication failed.)")
                                       .arg(server->Port())});
    // A test writes nothing.
    EXPECT_EQ(vtest::ReadFile(SettingsPath()), before);
}

TEST_F(ImapServer, MailPageTestConnectionStopsAtACertificateForAnotherHostBeforeTheLogin)
{
    StartServer(otherHost);
    auto page = OpenPage();
    Choose(page->BackendCombo(), "imap");
    const QStringList shown = TestConnection(*page);
    // A single line means that no folders were listed. The name in the certificate is compared
    // with the host that was dialled, so a valid certificate for another name is not enough.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown.first().startsWith(S("Failed: "))) << shown.first().toStdString();
    EXPECT_TRUE(shown.first().contains(S("it is for imap.example.org, not for 127.0.0.1"))) << shown.first().toStdString();
    // The point of the test: the refusal must come before any login data is sent, as a failed
    // login would have given the password away already.
    ExpectNoAuthAttempt();
}

TEST(MailPage, FieldsThatCannotBeUsedAreNamedWithoutConnecting)
{
    auto page = OpenPage();
    Choose(page->BackendCombo(), "imap");
    page->HostEdit()->setText(S("127.0.0.1"));
    QTest::mouseClick(page->TestConnectionButton(), Qt::LeftButton);
    // Read right after the click without running the event loop, so the fields are checked before
    // anything is started, and the button is never left disabled.
    EXPECT_EQ(page->ConnectionResult()->toPlainText(), S("Failed: [IMAP] User is not set"));
    EXPECT_TRUE(page->TestConnectionButton()->isEnabled());
    // Apply stores what the fields hold all the same, and says what is missing.
    page->SaveSettings();
    EXPECT_EQ(page->ConnectionResult()->toPlainText(), S("The account cannot be used yet: [IMAP] User is not set"));
    EXPECT_EQ(Stored(Settings::kIMAP, Settings::kHost), S("127.0.0.1"));
}

TEST(MailPage, UnencryptedIsOfferedOnlyTowardsThisMachineAndThePortDefaultFollowsTheChoice)
{
    auto page = OpenPage();
    Choose(page->BackendCombo(), "imap");
    EXPECT_EQ(page->SecurityCombo()->currentData().toString(), S("tls")); // never plain by default
    // An empty host does not count as this machine, so the unencrypted choice stays disabled until
    // a loopback address has been entered.
    const struct {
        const char* host;
        bool offered;
    } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"", false}, {"imap.example.org", false}, {"192.0.2.7", false}};
    for (const auto& c : cases) {
        page->HostEdit()->setText(S(c.host));
        EXPECT_EQ(Offered(page->SecurityCombo(), "plain"), c.offered) << c.host;
    }
    page->HostEdit()->setText(S("127.0.0.1"));
    Choose(page->SecurityCombo(), "plain");
    // The default port is only a placeholder; the field itself stays empty and follows the
    // security choice, 143 for plain and 993 for TLS.
    EXPECT_EQ(page->PortEdit()->placeholderText(), S("143"));
    // Towards another host the choice falls back to TLS.
    page->HostEdit()->setText(S("imap.example.org"));
    // Changing the host alone has to undo the choice. Disabling the entry would not be enough,
    // since a combo box keeps its current entry.
    EXPECT_EQ(page->SecurityCombo()->currentData().toString(), S("tls"));
    EXPECT_EQ(page->PortEdit()->placeholderText(), S("993"));
}

TEST(MailPage, ApplyWritesTheAccountIntoTheFileAndThePasswordIntoTheSecretServiceOnly)
{
    vtest::PrivateKeyring keyring;
    // The keyring must be running before SaveSettings, which hands the password over to it.
    ASSERT_TRUE(keyring.Start());
    auto page = OpenPage();
    Choose(page->BackendCombo(), "imap");
    page->HostEdit()->setText(S("imap.example.org"));
    page->PortEdit()->setText(S("10993"));
    Choose(page->SecurityCombo(), "starttls");
    Choose(page->AuthCombo(), "xoauth2");
    page->UserEdit()->setText(S("alice"));
    page->FoldersEdit()->setText(S("INBOX;Lists;"));
    page->SpamFolderEdit()->setText(S("Quarantine"));
    page->CAFileEdit()->setText(S("/etc/vellory/ca.pem"));
    page->PinEdit()->setText(S(kPin));
    page->PasswordEdit()->setText(S(kPassword));
    page->SaveSettings();
    EXPECT_TRUE(page->ImapChanged());
    EXPECT_FALSE(page->MaildirChanged());
    // The field is emptied by saving, so a later save does not store the password again.
    EXPECT_EQ(page->PasswordEdit()->text(), QString());

    const QByteArray file = vtest::ReadFile(SettingsPath());
    // Comparing the whole file, not single keys, also shows that the password is nowhere in it and
    // that no unexpected key was written.
    EXPECT_EQ(file, QByteArray("[Store]\nBackend=imap\n"
                               "[IMAP]\nHost=imap.example.org\nPort=10993\nSecurity=starttls\nAuth=xoauth2\nUser=alice\n"
                               "Folders=INBOX;Lists;\nSpamFolder=Quarantine\nCAFile=/etc/vellory/ca.pem\n"
                               "CertificateSha256=" + QByteArray(kPin) + "\n"));
    // Storing the password finishes after SaveSettings has returned. Reading it back before this
    // message appears could come too early.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page->ConnectionResult()->toPlainText() == S("The password is stored in the Secret Service."); },
        20000))
        << page->ConnectionResult()->toPlainText().toStdString();
    // Host and user are enough to find the password again; the other account fields keep their
    // defaults although the page saved different ones.
    ImapSettings account;
    account.host = S("imap.example.org");
    account.user = S("alice");
    const Secret stored = ObtainSecret(account);
    EXPECT_EQ(stored.error, QString());
    EXPECT_EQ(stored.value, QByteArray(kPassword));

    // Nothing changed, nothing written; the page shows the file as it is next time.
    page->SaveSettings();
    // The flag describes the latest save only, so it has to fall back to false when a save finds
    // nothing to change.
    EXPECT_FALSE(page->ImapChanged());
    EXPECT_EQ(vtest::ReadFile(SettingsPath()), file);
    // A second page has nothing but the file to go by, so these values prove the way back from
    // text to fields.
    auto reopened = OpenPage();
    EXPECT_EQ(reopened->BackendCombo()->currentData().toString(), S("imap"));
    EXPECT_EQ(reopened->SecurityCombo()->currentData().toString(), S("starttls"));
    EXPECT_EQ(reopened->AuthCombo()->currentData().toString(), S("xoauth2"));
    EXPECT_EQ(reopened->FoldersEdit()->text(), S("INBOX;Lists;"));
    EXPECT_FALSE(reopened->MaildirSection()->isEnabled());
}
