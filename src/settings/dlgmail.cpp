/*
 * Lets the user edit the store, account, DNS and mail client settings on one scrolling sheet, try
 * them out, and save what changed. Each stored setting's control is registered in m_fields
 * together with the text it first showed; saving compares the two and writes the differences. The
 * same list feeds the account parser, so connection tests and checks judge what is on screen
 * rather than what is in the file. The zone and connection tests answer through signals wired in
 * the constructor, and their buttons stay disabled until the answer arrives. The password stays
 * outside m_fields and takes its own path to the Secret Service.
 */
#include "dlgmail.h"

#include "imap/imapsettings.h"
#include "imap/secretservice.h"
#include "settings.h"
#include "settingskeys.h"
#include "store/folderwatcher.h"
#include "store/istore.h"
#include "store/maildirstore.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QToolTip>
#include <QTreeWidget>

#include <algorithm>

namespace {

// The scrolling sheet inside the page's frame, and the columns on it, in dialog units.
const QRect kScrollerPlace(8, 8, 230, 137);
constexpr int kContentWidth = 216;
// Must cover the lowest control: the window class row starts at 254 + 66 + 16 = 336 and its field
// ends at 348, its button at 349. A new row needs a larger value here, or it is cut off.
constexpr int kContentHeight = 352;
constexpr int kLabelX = 2;
constexpr int kFieldX = 66;
constexpr int kFieldWidth = 148;  // a field the whole width of the column
// Buttons end at 168 + 46 = 214, the same right edge as a full-width field (66 + 148). A short
// field ends at 166, which leaves a gap of 2.
constexpr int kButtonX = 168;
constexpr int kButtonWidth = 46;
constexpr int kShortWidth = 100;  // a field with a button after it
constexpr int kRow = 16;          // from one row of fields to the next

// These strings are both what the settings file holds and the combo boxes' item data. They must be
// lower case, because AddChoice lower-cases the stored value before looking it up.
const char kMaildirBackend[] = "maildir";
const char kImapBackend[] = "imap";
const char kPlainSecurity[] = "plain";

QString Text(const char* s) { return QString::fromLatin1(s); }

// What a field of the page shows, as the settings file stores it.
QString FieldText(const QWidget* control)
{
    // Whatever is not a line edit is cast to a combo box unchecked, so a control of another kind
    // must not be registered in m_fields without a branch here.
    if (const auto* edit = qobject_cast<const QLineEdit*>(control))
        return edit->text().trimmed();
    return static_cast<const QComboBox*>(control)->currentData().toString();
}

} // namespace

// The limit is tested before each folder is added and the Inbox already counts towards it. With
// subfolders "Work", "SPAM" and one special folder the result is 2: the Inbox and "Work".
std::optional<int> WatchedFolderCount(const QString& path)
{
    const std::unique_ptr<IStoreNamespace> store = CreateMaildirNamespace(path);
    if (!store)
        return std::nullopt;
    int count = 1; // the Inbox
    for (const FolderProps& props : store->EnumerateSubFolders(kRootFolderId)) {
        if (count >= FolderWatcher::kMaxWatchedFolders)
            break;
        if (props.specialType == kNotSpecialFolder && props.name.compare(QLatin1String("spam"), Qt::CaseInsensitive) != 0)
            ++count;
    }
    return count;
}

// A successful count decides first; the plain directory check then separates a folder that is no
// Maildir from a path with no folder at all.
QString MaildirStateText(const QString& path)
{
    if (const std::optional<int> count = WatchedFolderCount(path))
        return *count == 1 ? QStringLiteral("A Maildir: its Inbox would be watched.")
                           : QStringLiteral("A Maildir: %1 folders would be watched.").arg(*count);
    if (QFileInfo(path).isDir())
        return QStringLiteral("Not a Maildir: it has no cur, new and tmp folders.");
    return QStringLiteral("No folder at this path.");
}

QStringList StoredZones()
{
    return SplitSettingList(
        ReadSettingText(Settings::kRBL, Settings::kServerList, QString::fromLatin1(Settings::kDefaultServerList)));
}

CDlgMail::CDlgMail(QWidget* parent) : OptionsPage(QStringLiteral("Mail"), parent)
{
    // The handlers write to controls that do not exist yet at this point, so a test may be started
    // only after CreateControls has run.
    connect(&m_zoneTest, &ZoneTest::Finished, this, &CDlgMail::ShowResults);
    connect(&m_connectionTest, &ConnectionTest::Succeeded, this,
            [this](const QStringList& lines) { ShowConnectionResult(lines.join(QLatin1Char('\n'))); });
    connect(&m_connectionTest, &ConnectionTest::Failed, this,
            [this](const QString& reason) { ShowConnectionResult(QStringLiteral("Failed: ") + reason); });
}

// The offset of 2 centres the 8-unit caption beside a 12-unit field. The buddy receives the focus
// when the caption's & shortcut is pressed, which a label cannot take for itself.
void CDlgMail::AddCaption(QWidget* parent, const char* label, int x, int y, int width, QWidget* buddy)
{
    auto* caption = new QLabel(QString::fromUtf8(label), parent);
    caption->setBuddy(buddy);
    Place(caption, x, y + 2, width, 8);
}

QLineEdit* CDlgMail::AddField(QWidget* parent, const char* label, int y, int width, const char* section,
                              const char* key, const QString& shown)
{
    auto* edit = new QLineEdit(shown, parent);
    Place(edit, kFieldX, y, width, 12);
    if (*label)
        AddCaption(parent, label, kLabelX, y, kFieldX - kLabelX - 2, edit);
    // Registering the field is what makes SaveSettings store it and, for the [IMAP] section, what
    // lets FieldsAccount find it. The section and key pointers are kept, not copied, so they must
    // outlive the page, as constants do.
    m_fields.append({section, key, edit, shown});
    return edit;
}

QComboBox* CDlgMail::AddChoice(QWidget* parent, int x, int y, int width, const char* section, const char* key,
                               std::initializer_list<Choice> choices)
{
    auto* combo = new QComboBox(parent);
    for (const Choice& c : choices)
        combo->addItem(QString::fromUtf8(c.text), Text(c.setting));
    // A stored value matches in any letter case; one the page does not offer shows the first
    // choice, which Apply then stores.
    const QString stored = ReadSettingText(Text(section), Text(key), QString());
    // findData gives -1 for an unknown or empty value, which max turns into the first choice. A
    // stored "IMAP" becomes "imap" and selects index 1.
    combo->setCurrentIndex(std::max(0, combo->findData(stored.toLower())));
    Place(combo, x, y, width, 12);
    m_fields.append({section, key, combo, FieldText(combo)});
    return combo;
}

void CDlgMail::CreateControls()
{
    m_scroller = new QScrollArea(this);
    m_scroller->setFrameShape(QFrame::NoFrame);
    m_scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar is always on so that the width subtracted from the sheet below is right at all
    // times.
    m_scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Place(m_scroller, kScrollerPlace.x(), kScrollerPlace.y(), kScrollerPlace.width(), kScrollerPlace.height());
    // Created without a parent because setWidget hands its ownership to the scroll area.
    auto* content = new QWidget;
    Place(content, 0, 0, kContentWidth, kContentHeight);
    m_scroller->setWidget(content);

    m_backend = AddChoice(content, kFieldX, 2, 70, Settings::kStore, Settings::kBackend,
                          {{"Maildir", kMaildirBackend}, {"IMAP server", kImapBackend}});
    AddCaption(content, "St&ore:", kLabelX, 2, kFieldX - kLabelX - 2, m_backend);
    // The running program keeps the store it started with.
    m_backendNote = new QLabel(QStringLiteral("from the next start"), content);
    Place(m_backendNote, kFieldX + 74, 4, kFieldWidth - 74, 8);
    // Taken once, before the user can change the combo box. ShowBackend compares with this and not
    // with the last applied value, so the note stays visible after Apply.
    m_startedBackend = FieldText(m_backend);
    // The offsets must follow the sections' heights: the Maildir section spans 17 to 42, the IMAP
    // section 44 to 250, and the DNS row starts at 254.
    CreateMaildirSection(content, 18);
    CreateImapSection(content, 44);

    constexpr int dnsY = 254;
    m_dnsServers = AddField(content, "DNS &servers:", dnsY, kShortWidth, Settings::kRBL, Settings::kDnsServers,
                            ReadSettingText(Text(Settings::kRBL), Text(Settings::kDnsServers), QString()));
    m_dnsServers->setPlaceholderText(QStringLiteral("the system's resolvers"));
    m_test = new QPushButton(QStringLiteral("&Test"), content);
    Place(m_test, kButtonX, dnsY - 1, kButtonWidth, 14);
    m_results = new QTreeWidget(content);
    m_results->setColumnCount(2);
    m_results->setHeaderLabels({QStringLiteral("Zone"), QStringLiteral("Test")});
    m_results->setRootIsDecorated(false);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_results->header()->setStretchLastSection(true);
    m_results->setTextElideMode(Qt::ElideMiddle);
    Place(m_results, kFieldX, dnsY + 16, kFieldWidth, 44);

    constexpr int clientY = dnsY + 66;
    m_program = AddField(content, "Pro&gram:", clientY, kFieldWidth, Settings::kMailClient, Settings::kProgram,
                         ReadSettingText(Text(Settings::kMailClient), Text(Settings::kProgram), QString()));
    m_windowClass = AddField(content, "Window &class:", clientY + kRow, 80, Settings::kMailClient,
                             Settings::kWindowClass,
                             ReadSettingText(Text(Settings::kMailClient), Text(Settings::kWindowClass), QString()));
    m_pick = new QPushButton(QStringLiteral("Pic&k a window"), content);
    m_pick->setToolTip(QStringLiteral("Click the mail client's window next to take its window class."));
    // The picker may have been set before the controls existed; SetWindowPicker covers the
    // opposite order.
    m_pick->setEnabled(bool(m_picker));
    Place(m_pick, kFieldX + 84, clientY + kRow - 1, 64, 14);
    connect(m_pick, &QPushButton::clicked, this, &CDlgMail::OnPickWindow);
    connect(m_test, &QPushButton::clicked, this, &CDlgMail::OnTest);

    // The sheet is as wide as the frame leaves beside the scroll bar.
    content->setFixedWidth(m_scroller->width() - m_scroller->verticalScrollBar()->sizeHint().width());
    // The combo box got its first value before this connection, so ShowBackend is also called once
    // by hand to set the initial state. It needs both sections and the note to exist.
    connect(m_backend, &QComboBox::currentIndexChanged, this, &CDlgMail::ShowBackend);
    ShowBackend();
}

void CDlgMail::CreateMaildirSection(QWidget* content, int y)
{
    // Grouping the controls in one widget lets ShowBackend enable or disable them together.
    // Positions inside are relative to the section, hence the field at 1 and the button at 0.
    m_maildirSection = new QWidget(content);
    // From the top of the Browse button, which stands one unit above its field.
    Place(m_maildirSection, 0, y - 1, kContentWidth, 25);
    m_maildir = AddField(m_maildirSection, "Mail&dir:", 1, kShortWidth, Settings::kStore, Settings::kMaildir,
                         MaildirSetting());
    auto* browse = new QPushButton(QStringLiteral("&Browse…"), m_maildirSection);
    Place(browse, kButtonX, 0, kButtonWidth, 14);
    m_maildirState = new QLabel(m_maildirSection);
    m_maildirState->setTextFormat(Qt::PlainText);
    Place(m_maildirState, kFieldX, 15, kFieldWidth, 8);
    connect(browse, &QPushButton::clicked, this, &CDlgMail::OnBrowse);
    // textChanged fires for typing and for setText, so a folder chosen with Browse refreshes the
    // state too. Each change looks at the disk again.
    connect(m_maildir, &QLineEdit::textChanged, m_maildirState,
            [this](const QString& path) { m_maildirState->setText(MaildirStateText(path)); });
    // The field's initial text was given to its constructor, before the connection, so the first
    // state is set directly.
    m_maildirState->setText(MaildirStateText(m_maildir->text()));
}

void CDlgMail::CreateImapSection(QWidget* content, int y)
{
    using namespace Settings;
    m_imapSection = new QWidget(content);
    Place(m_imapSection, 0, y, kContentWidth, 206);
    // A key that is not stored reads as empty, which lets the field's placeholder show.
    const auto stored = [](const char* key) { return ReadSettingText(Text(kIMAP), Text(key), QString()); };
    m_host = AddField(m_imapSection, "Ser&ver:", 0, 80, kIMAP, kHost, stored(kHost));
    m_port = AddField(m_imapSection, "", 0, 32, kIMAP, kPort, stored(kPort));
    // AddField put the port in the field column, on top of the host; this moves it to the right
    // edge, 66 + 116 + 32 = 214. The host ends at 146 and the port's caption fills 150 to 180.
    Place(m_port, kFieldX + 116, 0, 32, 12);
    AddCaption(m_imapSection, "Po&rt:", kFieldX + 84, 0, 30, m_port);

    // TLS must stay the first choice: ShowSecurityChoices uses index 0 both as its fallback and to
    // pick the port placeholder.
    m_security = AddChoice(m_imapSection, kFieldX, kRow, 60, kIMAP, kSecurity,
                           {{"TLS", "tls"}, {"STARTTLS", "starttls"}, {"None (this machine only)", kPlainSecurity}});
    m_security->setToolTip(QStringLiteral("Without encryption only towards 127.0.0.1 or ::1: the password would "
                                          "cross the network readable."));
    AddCaption(m_imapSection, "Encr&yption:", kLabelX, kRow, kFieldX - kLabelX - 2, m_security);
    m_auth = AddChoice(m_imapSection, kFieldX + 98, kRow, 50, kIMAP, kAuth,
                       {{"Password", "plain"}, {"OAuth2 token", "xoauth2"}});
    AddCaption(m_imapSection, "A&uth:", kFieldX + 64, kRow, 32, m_auth);

    m_user = AddField(m_imapSection, "Us&er:", 2 * kRow, kFieldWidth, kIMAP, kUser, stored(kUser));
    // Not a stored field: what is typed goes to the Secret Service on Apply.
    m_password = new QLineEdit(m_imapSection);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("kept in the Secret Service"));
    m_password->setToolTip(QStringLiteral("The password, or the OAuth2 access token. Apply stores it in the "
                                          "desktop's Secret Service, never in the settings file."));
    Place(m_password, kFieldX, 3 * kRow, kFieldWidth, 12);
    AddCaption(m_imapSection, "Pass&word:", kLabelX, 3 * kRow, kFieldX - kLabelX - 2, m_password);

    m_folders = AddField(m_imapSection, "&Folders:", 4 * kRow, kFieldWidth, kIMAP, kFolders, stored(kFolders));
    m_folders->setPlaceholderText(QStringLiteral("INBOX"));
    m_folders->setToolTip(QStringLiteral("The folders to screen, each followed by ;"));
    m_spamFolder = AddField(m_imapSection, "S&pam folder:", 5 * kRow, kFieldWidth, kIMAP, kSpamFolder,
                            stored(kSpamFolder));
    m_spamFolder->setPlaceholderText(QStringLiteral("found on the server"));
    m_caFile = AddField(m_imapSection, "CA fi&le:", 6 * kRow, kFieldWidth, kIMAP, kCAFile, stored(kCAFile));
    m_caFile->setPlaceholderText(QStringLiteral("only the system's authorities"));
    m_passwordCommand = AddField(m_imapSection, "Co&mmand:", 7 * kRow, kFieldWidth, kIMAP, kPasswordCommand,
                                 stored(kPasswordCommand));
    m_passwordCommand->setPlaceholderText(QStringLiteral("prints the password (run with sh -c)"));
    m_pin = AddField(m_imapSection, "P&inned SHA-256:", 8 * kRow, kFieldWidth, kIMAP, kCertificateSha256,
                     stored(kCertificateSha256));
    m_pin->setPlaceholderText(QStringLiteral("none: the certificate must verify"));
    m_pin->setToolTip(QStringLiteral("The SHA-256 of a server certificate to trust although its chain does not "
                                     "verify."));

    m_testConnection = new QPushButton(QStringLiteral("Test co&nnection"), m_imapSection);
    Place(m_testConnection, kFieldX, 9 * kRow - 1, 70, 14);
    m_connectionResult = new QPlainTextEdit(m_imapSection);
    m_connectionResult->setReadOnly(true);
    m_connectionResult->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Place(m_connectionResult, kFieldX, 10 * kRow - 2, kFieldWidth, 48);
    connect(m_testConnection, &QPushButton::clicked, this, &CDlgMail::OnTestConnection);
    connect(m_host, &QLineEdit::textChanged, this, &CDlgMail::ShowSecurityChoices);
    connect(m_security, &QComboBox::currentIndexChanged, this, &CDlgMail::ShowSecurityChoices);
    // Applies the rule to the stored values, which were filled in before the signals were
    // connected.
    ShowSecurityChoices();
}

void CDlgMail::ShowBackend()
{
    m_backendNote->setVisible(FieldText(m_backend) != m_startedBackend);
    const bool imap = FieldText(m_backend) == Text(kImapBackend);
    m_maildirSection->setEnabled(!imap);
    m_imapSection->setEnabled(imap);
}

void CDlgMail::ShowSecurityChoices()
{
    const bool local = QHostAddress(m_host->text().trimmed()).isLoopback();
    const int plain = m_security->findData(Text(kPlainSecurity));
    // A combo box's default model is a QStandardItemModel. Disabling the item keeps it in the list
    // but stops the user from choosing it.
    if (auto* model = qobject_cast<QStandardItemModel*>(m_security->model()))
        model->item(plain)->setEnabled(local);
    // Towards another host, never unencrypted: the choice falls back to TLS.
    if (!local && m_security->currentIndex() == plain)
        m_security->setCurrentIndex(0);
    m_port->setPlaceholderText(m_security->currentIndex() == 0 ? QStringLiteral("993") : QStringLiteral("143"));
}

ImapSettingsResult CDlgMail::FieldsAccount() const
{
    // The parser asks for one key at a time and gets the control's current text, so edits not yet
    // applied are included. A key without a field on this page reads as empty.
    return ParseImapSettings([this](const char* key) {
        for (const Field& field : m_fields) {
            if (qstrcmp(field.section, Settings::kIMAP) == 0 && qstrcmp(field.key, key) == 0)
                return FieldText(field.control);
        }
        return QString();
    });
}

void CDlgMail::OnTestConnection()
{
    if (m_connectionTest.Running())
        return;
    const ImapSettingsResult account = FieldsAccount();
    // Unusable settings are reported before the button is disabled, and no connection is
    // attempted.
    if (!account.error.isEmpty()) {
        ShowConnectionResult(QStringLiteral("Failed: ") + account.error);
        return;
    }
    // Disabled until ShowConnectionResult runs, which both the success and the failure signal lead
    // to. Another outcome added to the test would have to go through it as well.
    m_testConnection->setEnabled(false);
    m_connectionResult->setPlainText(
        QStringLiteral("Connecting to %1:%2…").arg(account.settings.host).arg(account.settings.port));
    m_connectionTest.Start(account.settings, m_password->text().toUtf8());
}

void CDlgMail::ShowConnectionResult(const QString& text)
{
    m_connectionResult->setPlainText(text);
    m_testConnection->setEnabled(true);
}

void CDlgMail::OnBrowse()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Maildir"), m_maildir->text());
    // The dialog returns an empty string when cancelled, and the field then keeps its path. A
    // chosen path is stored at the next Apply.
    if (!chosen.isEmpty())
        m_maildir->setText(chosen);
}

void CDlgMail::SetWindowPicker(WindowPicker picker)
{
    m_picker = std::move(picker);
    if (m_pick)
        m_pick->setEnabled(bool(m_picker));
}

void CDlgMail::OnPickWindow()
{
    if (!m_picker)
        return;
    QString error;
    const QString picked = m_picker(&error);
    // An empty answer means that nothing was picked; the field keeps its text and the reason
    // appears in a tooltip below the button.
    if (!picked.isEmpty())
        m_windowClass->setText(picked);
    else
        QToolTip::showText(m_pick->mapToGlobal(m_pick->rect().bottomLeft()), error, m_pick);
}

void CDlgMail::OnTest()
{
    // A source set by the host replaces the stored list, which allows zones other than the saved
    // ones to be tested.
    const QStringList zones = m_zones ? m_zones() : StoredZones();
    m_results->clear();
    // One placeholder row per zone stands until ShowResults clears them. The tree given as parent
    // owns the rows.
    for (const QString& zone : zones)
        new QTreeWidgetItem(m_results, {zone, QStringLiteral("asking…")});
    m_test->setEnabled(false);
    // The servers come from the field as typed, so they can be tried before they are applied.
    m_zoneTest.Start(zones, m_dnsServers->text().trimmed());
}

void CDlgMail::ShowResults(const QList<ZoneTest::Result>& results)
{
    m_results->clear();
    for (const ZoneTest::Result& r : results) {
        auto* row = new QTreeWidgetItem(m_results, {r.zone, r.verdict});
        row->setToolTip(0, r.zone);
        row->setToolTip(1, r.verdict);
    }
    m_results->resizeColumnToContents(0);
    // The zone column takes the width of its texts but at most two thirds of the view, so the
    // verdict stays visible. In a view 240 pixels wide a column of 200 is cut to 160 and one of
    // 120 is kept; shortened texts read in full in the tooltips.
    m_results->setColumnWidth(0, std::min(m_results->columnWidth(0), m_results->viewport()->width() * 2 / 3));
    m_test->setEnabled(true);
}

void CDlgMail::StorePassword()
{
    const QByteArray secret = m_password->text().toUtf8();
    // An empty field means that no new password was typed, so whatever is already stored is left
    // alone.
    if (secret.isEmpty())
        return;
    const ImapSettingsResult account = FieldsAccount();
    // The password is stored for a particular account, so the fields must parse first. On failure
    // the typed text stays in place for another try.
    if (!account.error.isEmpty()) {
        m_connectionResult->setPlainText(QStringLiteral("The password is not stored: ") + account.error);
        return;
    }
    // Cleared once the secret is copied, so that the next Apply does not store it again. The
    // changed flag is set at the handover, before the outcome is known, and stays set if storing
    // fails.
    m_password->clear();
    m_imapChanged = true;
    m_connectionResult->setPlainText(QStringLiteral("Storing the password in the Secret Service…"));
    StoreSecretServicePassword(account.settings, secret, this, [this](const QString& error) {
        m_connectionResult->setPlainText(error.isEmpty()
                                             ? QStringLiteral("The password is stored in the Secret Service.")
                                             : QStringLiteral("The password is not stored: ") + error);
    });
}

void CDlgMail::SaveSettings()
{
    // Reset before the early return, so the flags describe this call even when there is nothing to
    // save.
    m_maildirChanged = false;
    m_imapChanged = false;
    if (!HasWindow())
        return;
    for (Field& field : m_fields) {
        const QString text = FieldText(field.control);
        if (text == field.shown)
            continue;
        // The remembered text moves on only after a successful write; a failed one still differs
        // and is tried again at the next Apply.
        if (WriteSettingText(Text(field.section), Text(field.key), text)) {
            field.shown = text;
            m_maildirChanged |= field.control == m_maildir;
            // The flags accumulate over the loop, so a later field that belongs elsewhere does not
            // clear them. A changed backend sets neither of them.
            m_imapChanged |= qstrcmp(field.section, Settings::kIMAP) == 0;
        }
    }
    // An incomplete account is still saved; this only tells the user. It is checked just for the
    // IMAP store, since the fields may well be empty when a Maildir is in use.
    if (FieldText(m_backend) == Text(kImapBackend)) {
        if (const ImapSettingsResult account = FieldsAccount(); !account.error.isEmpty())
            m_connectionResult->setPlainText(QStringLiteral("The account cannot be used yet: ") + account.error);
    }
    // Runs last so that a message about the password replaces the account message above, and after
    // the reset of m_imapChanged, which it may set. It runs whichever store is chosen.
    StorePassword();
}
