#include "dlgmail.h"

#include "settings.h"
#include "settingskeys.h"
#include "store/folderwatcher.h"
#include "store/istore.h"
#include "store/maildirstore.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>
#include <QTreeWidget>

#include <algorithm>

namespace {

constexpr int kLabelX = 12;
constexpr int kFieldX = 64;
constexpr int kButtonX = 188;

} // namespace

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
    connect(&m_zoneTest, &ZoneTest::Finished, this, &CDlgMail::ShowResults);
}

QLineEdit* CDlgMail::AddField(const char* label, int y, int width, const char* section, const char* key,
                              const QString& shown)
{
    auto* edit = new QLineEdit(shown, this);
    Place(edit, kFieldX, y, width, 12);
    auto* caption = new QLabel(QString::fromUtf8(label), this);
    caption->setBuddy(edit);
    Place(caption, kLabelX, y + 2, kFieldX - kLabelX - 2, 8);
    m_fields.append({section, key, edit, shown});
    return edit;
}

void CDlgMail::CreateControls()
{
    m_maildir = AddField("Mail&dir:", 12, 120, Settings::kStore, Settings::kMaildir, MaildirSetting());
    auto* browse = new QPushButton(QStringLiteral("&Browse…"), this);
    Place(browse, kButtonX, 11, 46, 14);
    m_maildirState = new QLabel(this);
    m_maildirState->setTextFormat(Qt::PlainText);
    Place(m_maildirState, kFieldX, 26, 170, 8);

    m_dnsServers = AddField("DNS &servers:", 40, 120, Settings::kRBL, Settings::kDnsServers,
                            ReadSettingText(Settings::kRBL, Settings::kDnsServers, QString()));
    m_dnsServers->setPlaceholderText(QStringLiteral("the system's resolvers"));
    m_test = new QPushButton(QStringLiteral("&Test"), this);
    Place(m_test, kButtonX, 39, 46, 14);
    m_results = new QTreeWidget(this);
    m_results->setColumnCount(2);
    m_results->setHeaderLabels({QStringLiteral("Zone"), QStringLiteral("Test")});
    m_results->setRootIsDecorated(false);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_results->header()->setStretchLastSection(true);
    m_results->setTextElideMode(Qt::ElideMiddle);
    Place(m_results, kFieldX, 56, 170, 44);

    m_program = AddField("Pro&gram:", 106, 170, Settings::kMailClient, Settings::kProgram,
                         ReadSettingText(Settings::kMailClient, Settings::kProgram, QString()));
    m_windowClass = AddField("Window &class:", 122, 100, Settings::kMailClient, Settings::kWindowClass,
                             ReadSettingText(Settings::kMailClient, Settings::kWindowClass, QString()));
    m_pick = new QPushButton(QStringLiteral("Pic&k a window"), this);
    m_pick->setToolTip(QStringLiteral("Click the mail client's window next to take its window class."));
    m_pick->setEnabled(bool(m_picker));
    Place(m_pick, kFieldX + 104, 121, 66, 14);
    connect(m_pick, &QPushButton::clicked, this, &CDlgMail::OnPickWindow);

    connect(browse, &QPushButton::clicked, this, &CDlgMail::OnBrowse);
    connect(m_test, &QPushButton::clicked, this, &CDlgMail::OnTest);
    connect(m_maildir, &QLineEdit::textChanged, m_maildirState,
            [this](const QString& path) { m_maildirState->setText(MaildirStateText(path)); });
    m_maildirState->setText(MaildirStateText(m_maildir->text()));
}

void CDlgMail::OnBrowse()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Maildir"), m_maildir->text());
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
    if (!picked.isEmpty())
        m_windowClass->setText(picked);
    else
        QToolTip::showText(m_pick->mapToGlobal(m_pick->rect().bottomLeft()), error, m_pick);
}

void CDlgMail::OnTest()
{
    const QStringList zones = m_zones ? m_zones() : StoredZones();
    m_results->clear();
    for (const QString& zone : zones)
        new QTreeWidgetItem(m_results, {zone, QStringLiteral("asking…")});
    m_test->setEnabled(false);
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
    m_results->setColumnWidth(0, std::min(m_results->columnWidth(0), m_results->viewport()->width() * 2 / 3));
    m_test->setEnabled(true);
}

void CDlgMail::SaveSettings()
{
    m_maildirChanged = false;
    if (!HasWindow())
        return;
    for (Field& field : m_fields) {
        const QString text = field.edit->text().trimmed();
        if (text == field.shown)
            continue;
        if (WriteSettingText(QString::fromLatin1(field.section), QString::fromLatin1(field.key), text)) {
            field.shown = text;
            m_maildirChanged |= field.edit == m_maildir;
        }
    }
}
