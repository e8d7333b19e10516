#pragma once

#include "optionspage.h"
#include "zonetest.h"
#include "imap/connectiontest.h"

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTreeWidget;

// How many folders a watch over the Maildir at `path` would take (the Inbox and the
// top-level folders the folder watcher takes: not the special ones nor Spam, 14 at most);
// nullopt when there is no Maildir there.
std::optional<int> WatchedFolderCount(const QString& path);
// What the Mail page says under its Maildir field.
QString MaildirStateText(const QString& path);
// The stored [RBL] "ServerList", split.
QStringList StoredZones();

// The Mail page, the fourth tab: what every user must set and could before set only in the
// file: the store ([Store] "Backend": the Maildir, with a folder chooser and what the folder
// is, or an IMAP account: the [IMAP] keys, the password, which goes to the Secret Service and
// never into the file, and a "Test connection" that logs in and lists the folders), the
// blacklists' DNS servers ([RBL] "DnsServers", with a Test of every zone's test points) and
// the mail client ([MailClient] "Program" and "WindowClass"). The fields of the store not
// chosen are disabled; another store is taken at the program's next start, as the page says. The page holds more than its template's frame, so its fields stand on
// a sheet that scrolls up and down inside the frame, laid out in dialog units as the other
// pages are. Apply saves it after the Message page and writes only the keys whose field was
// changed.
class CDlgMail : public OptionsPage {
    Q_OBJECT
public:
    // The zones the Test asks: by default StoredZones().
    using ZoneSource = std::function<QStringList()>;
    // The window class of the window the user clicks next; empty with the reason in *error.
    using WindowPicker = std::function<QString(QString* error)>;

    explicit CDlgMail(QWidget* parent = nullptr);

    void SaveSettings() override;
    void SetZoneSource(ZoneSource source) { m_zones = std::move(source); }
    // Without one, the "Pick a window" button stays disabled.
    void SetWindowPicker(WindowPicker picker);
    // Whether the last SaveSettings wrote a new Maildir (the store side must restart).
    bool MaildirChanged() const { return m_maildirChanged; }
    // Whether the last SaveSettings wrote a key of [IMAP] or handed a password to the Secret
    // Service (the watch over the account must restart).
    bool ImapChanged() const { return m_imapChanged; }

    void OnBrowse();
    void OnTest();
    void OnPickWindow();
    // Logs in with what the fields show (Applied or not, the password typed or else the stored
    // one's source) and lists the folders, on the connection's thread; the answer stands in
    // ConnectionResult().
    void OnTestConnection();

    // The controls, for tests; null until created.
    QScrollArea* Scroller() const { return m_scroller; }
    QComboBox* BackendCombo() const { return m_backend; }
    QLabel* BackendNote() const { return m_backendNote; }
    QLineEdit* MaildirEdit() const { return m_maildir; }
    QLabel* MaildirState() const { return m_maildirState; }
    QWidget* MaildirSection() const { return m_maildirSection; }
    QWidget* ImapSection() const { return m_imapSection; }
    QLineEdit* HostEdit() const { return m_host; }
    QLineEdit* PortEdit() const { return m_port; }
    QComboBox* SecurityCombo() const { return m_security; }
    QComboBox* AuthCombo() const { return m_auth; }
    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QLineEdit* FoldersEdit() const { return m_folders; }
    QLineEdit* SpamFolderEdit() const { return m_spamFolder; }
    QLineEdit* CAFileEdit() const { return m_caFile; }
    QLineEdit* PasswordCommandEdit() const { return m_passwordCommand; }
    QLineEdit* PinEdit() const { return m_pin; }
    QPushButton* TestConnectionButton() const { return m_testConnection; }
    QPlainTextEdit* ConnectionResult() const { return m_connectionResult; }
    QLineEdit* DnsServersEdit() const { return m_dnsServers; }
    QPushButton* TestButton() const { return m_test; }
    QTreeWidget* TestResults() const { return m_results; }
    QLineEdit* ProgramEdit() const { return m_program; }
    QLineEdit* WindowClassEdit() const { return m_windowClass; }
    QPushButton* PickButton() const { return m_pick; }
    const ZoneTest& Test() const { return m_zoneTest; }

protected:
    void CreateControls() override;

private:
    // A stored key and the control that shows it: a line edit (its text, trimmed) or a combo
    // box (the setting text of its current choice).
    struct Field {
        const char* section;
        const char* key;
        QWidget* control;
        QString shown; // what the field showed when the page was made, or at the last Apply
    };
    struct Choice {
        const char* text;
        const char* setting;
    };
    void AddCaption(QWidget* parent, const char* label, int x, int y, int width, QWidget* buddy);
    // A line edit at the field column with its caption in the label column; with an empty
    // `label`, no caption (the caller places the field and its caption itself).
    QLineEdit* AddField(QWidget* parent, const char* label, int y, int width, const char* section, const char* key,
                        const QString& shown);
    QComboBox* AddChoice(QWidget* parent, int x, int y, int width, const char* section, const char* key,
                         std::initializer_list<Choice> choices);
    void CreateMaildirSection(QWidget* content, int y);
    void CreateImapSection(QWidget* content, int y);
    // The fields of the chosen store enabled, the other's disabled.
    void ShowBackend();
    // "None" is offered only towards a loopback address; the port's default follows.
    void ShowSecurityChoices();
    // What the [IMAP] fields say, as the settings would read it.
    ImapSettingsResult FieldsAccount() const;
    void StorePassword();
    void ShowResults(const QList<ZoneTest::Result>& results);
    void ShowConnectionResult(const QString& text);

    QScrollArea* m_scroller = nullptr;
    QComboBox* m_backend = nullptr;
    QLabel* m_backendNote = nullptr; // shown while the choice is not the store the program runs on
    QString m_startedBackend;
    QWidget* m_maildirSection = nullptr;
    QLineEdit* m_maildir = nullptr;
    QLabel* m_maildirState = nullptr;
    QWidget* m_imapSection = nullptr;
    QLineEdit* m_host = nullptr;
    QLineEdit* m_port = nullptr;
    QComboBox* m_security = nullptr;
    QComboBox* m_auth = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_folders = nullptr;
    QLineEdit* m_spamFolder = nullptr;
    QLineEdit* m_caFile = nullptr;
    QLineEdit* m_passwordCommand = nullptr;
    QLineEdit* m_pin = nullptr;
    QPushButton* m_testConnection = nullptr;
    QPlainTextEdit* m_connectionResult = nullptr;
    QLineEdit* m_dnsServers = nullptr;
    QPushButton* m_test = nullptr;
    QTreeWidget* m_results = nullptr;
    QLineEdit* m_program = nullptr;
    QLineEdit* m_windowClass = nullptr;
    QPushButton* m_pick = nullptr;
    WindowPicker m_picker;
    QList<Field> m_fields;
    ZoneSource m_zones;
    ZoneTest m_zoneTest;
    ConnectionTest m_connectionTest;
    bool m_maildirChanged = false;
    bool m_imapChanged = false;
};
