#pragma once

#include "optionspage.h"
#include "zonetest.h"

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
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
// file: the Maildir ([Store] "Maildir", with a folder chooser and what the folder is), the
// blacklists' DNS servers ([RBL] "DnsServers", with a Test of every zone's test points) and
// the mail client ([MailClient] "Program" and "WindowClass"). Apply saves it after the
// Message page and writes only the keys whose field was changed.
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

    void OnBrowse();
    void OnTest();
    void OnPickWindow();

    // The controls, for tests; null until created.
    QLineEdit* MaildirEdit() const { return m_maildir; }
    QLabel* MaildirState() const { return m_maildirState; }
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
    struct Field {
        const char* section;
        const char* key;
        QLineEdit* edit;
        QString shown; // what the field showed when the page was made, or at the last Apply
    };
    QLineEdit* AddField(const char* label, int y, int width, const char* section, const char* key,
                        const QString& shown);
    void ShowResults(const QList<ZoneTest::Result>& results);

    QLineEdit* m_maildir = nullptr;
    QLabel* m_maildirState = nullptr;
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
    bool m_maildirChanged = false;
};
