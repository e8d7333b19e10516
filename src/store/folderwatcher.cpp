/*
 * Opens the folders of one Maildir and, when watching, passes their store notifications on to a
 * single owner object. StartWatching and OpenFolders share SetUp and differ in whether relays are
 * registered and desktop steps run; StopWatching undoes either. A notification goes from the
 * folder to its relay, which sends the owner a copy that names the folder. The folder and relay
 * lists run in parallel while watching, and StopWatching depends on that.
 */
#include "store/folderwatcher.h"

#include "base/log.h"
#include "store/storelogging.h"
#include "settings/settings.h"
#include "store/maildirheal.h"
#include "store/maildirlayout.h"
#include "store/maildirstore.h"
#include "store/storenotifyevent.h"
#include "store/watchingsteps.h"

#include <QCoreApplication>

#include <utility>

CFolderNotifyWnd::CFolderNotifyWnd(QObject* owner, IStoreFolder* folder)
    : m_pOwner(owner), m_pFolder(folder)
{
    setObjectName(QStringLiteral("OENotifyWnd"));
}

CFolderNotifyWnd::~CFolderNotifyWnd() = default;

// The notification is rebuilt because the incoming one need not name this relay's folder.
// sendEvent returns only after the owner has handled it, so the copy can live on the stack. Other
// events take the normal QObject path.
bool CFolderNotifyWnd::event(QEvent* e)
{
    if (!StoreNotifyEvent::IsStoreNotify(e))
        return QObject::event(e);
    const auto* notify = static_cast<StoreNotifyEvent*>(e);
    StoreNotifyEvent forwarded(notify->MessageId(), m_pFolder, notify->type());
    QCoreApplication::sendEvent(m_pOwner, &forwarded);
    return true;
}

FolderWatcher::FolderWatcher(QObject* owner, WatchingSteps* steps, QString maildirPath)
    : QObject(owner), m_pOwner(owner), m_pSteps(steps), m_strMaildir(std::move(maildirPath))
{
}

FolderWatcher::FolderWatcher(QObject* owner, WatchingSteps* steps)
    : FolderWatcher(owner, steps, MaildirSetting())
{
}

FolderWatcher::~FolderWatcher()
{
    // Relays before their folders, folders before the namespace.
    m_notifyWnds.clear();
    m_folders.clear();
    m_pSpamFolder.reset();
    m_pNamespace.reset();
}

std::vector<IStoreFolder*> FolderWatcher::Folders() const
{
    std::vector<IStoreFolder*> folders;
    for (const auto& f : m_folders)
        folders.push_back(f.get());
    return folders;
}

// The relay keeps a plain pointer to the folder, which stays valid because moving the unique_ptr
// does not move the object. Either all folders of a set-up get a relay or none does, so equal
// indexes belong together.
void FolderWatcher::AddFolder(std::unique_ptr<IStoreFolder> folder, bool watch)
{
    if (watch) {
        auto relay = std::make_unique<CFolderNotifyWnd>(m_pOwner, folder.get());
        folder->RegisterNotification(relay.get());
        m_notifyWnds.push_back(std::move(relay));
    }
    m_folders.push_back(std::move(folder));
}

void FolderWatcher::StartWatching()
{
    SetUp(true);
}

void FolderWatcher::OpenFolders()
{
    SetUp(false);
}

void FolderWatcher::SetUp(bool watch)
{
    if (m_bSetUp)
        return;
    // Set even if no Maildir is found below, so that StopWatching still unloads the hook loaded
    // here.
    m_bSetUp = true;
    m_bWatched = watch;
    WatchingSteps* const steps = watch ? m_pSteps : nullptr;
    if (steps)
        steps->LoadHook();
    m_pNamespace = CreateMaildirNamespace(m_strMaildir);
    if (!m_pNamespace) {
        WriteLog("No Maildir at %s (no cur, new and tmp folders there): no folder is watched\n", m_strMaildir);
    } else {
        // Healing runs before any folder is opened, so the folders see its result. A failure is
        // logged and does not stop the set-up.
        for (const StoreStatus& failure : HealMaildir(m_strMaildir).failures)
            WriteLog("Cannot finish an interrupted mark: %s\n", failure.Text());
        if (auto inbox = m_pNamespace->OpenSpecialFolder(kSpecialInbox))
            AddFolder(std::move(inbox), watch);
        // Stays false when a folder of that name exists but fails to open; creation is then tried
        // as well.
        bool found = false;
        for (const FolderProps& props : m_pNamespace->EnumerateSubFolders(kRootFolderId)) {
            StoreStatus failure;
            auto folder = m_pNamespace->OpenFolder(props.id, &failure);
            if (!folder) {
                qCInfo(lcStore, "%s skipped: %s", qPrintable(props.name), qPrintable(failure.Text()));
                continue;
            }
            // Tested before the special type and the limit, so Spam is neither watched nor
            // counted. If both SPAM and Spam exist, SPAM is enumerated first and Spam replaces it.
            if (props.name.compare(QLatin1String("spam"), Qt::CaseInsensitive) == 0) {
                found = true;
                m_pSpamFolder = std::move(folder);
                continue;
            }
            if (props.specialType != kNotSpecialFolder)
                continue;
            AddFolder(std::move(folder), watch);
            // The Inbox counts too: with it open, 13 further folders reach the limit of 14.
            if (m_folders.size() >= size_t(kMaxWatchedFolders))
                break;
        }
        const std::optional<QString> foreign = NonMaildirPlusPlusFolder(m_strMaildir);
        StoreResult<StoreFolderId> made; // why the Spam folder could not be made
        if (foreign) {
            // Another tool's layout: a folder made here would be one that tool rejects.
            m_pSpamFolder.reset();
            WriteLog("%s\n", QStringLiteral("%1 is not a Maildir++ tree (its folder %2 has no leading dot, as mbsync's "
                                             "SubFolders Verbatim makes them): no folder is created and spam is marked "
                                             "but stays where it is; set \"SubFolders Maildir++\" in mbsync's "
                                             "configuration, with the Inbox as the tree's root")
                                  .arg(m_strMaildir, *foreign));
        } else if (!found) {
            made = m_pNamespace->CreateFolder(kRootFolderId, QStringLiteral("Spam"));
            // A failed open overwrites made.status, so the log line below gives the reason for
            // whichever step failed.
            if (made.value)
                m_pSpamFolder = m_pNamespace->OpenFolder(*made.value, &made.status);
        }
        if (!m_pSpamFolder && !foreign)
            WriteLog("No usable Spam folder in %s: spam is marked but stays where it is\n",
                     m_strMaildir + QStringLiteral(" (it cannot be created or opened")
                         + (made.status ? QString() : QStringLiteral(": ") + made.status.Text()) + QLatin1Char(')'));
        qCInfo(lcStore, "%s: %d folders %s, %s Spam folder", qPrintable(m_strMaildir), int(m_folders.size()),
               watch ? "watched" : "opened", m_pSpamFolder ? "a" : "no");
    }
    // Reached without a Maildir too: the mail client and timer steps do not depend on one.
    if (steps) {
        steps->RestartMailClient();
        steps->StartTimer();
    }
}

// The timer is stopped before the set-up check, so a repeated call still stops it. The rest runs
// once per set-up.
void FolderWatcher::StopWatching()
{
    if (m_pSteps)
        m_pSteps->StopTimer();
    if (!m_bSetUp)
        return;
    m_bSetUp = false;
    m_pSpamFolder.reset();
    for (size_t i = 0; i < m_folders.size(); ++i) {
        // After OpenFolders there are no relays and this is skipped. Otherwise the folder lets go
        // of its relay before the relay is destroyed, and the folder itself goes last.
        if (i < m_notifyWnds.size()) {
            m_folders[i]->UnregisterNotification(m_notifyWnds[i].get());
            m_notifyWnds[i].reset();
        }
        m_folders[i].reset();
    }
    m_notifyWnds.clear();
    m_folders.clear();
    m_pNamespace.reset();
    // The hook is unloaded only if StartWatching loaded it; exchange also clears the flag for the
    // next set-up.
    if (m_pSteps && std::exchange(m_bWatched, false))
        m_pSteps->UnloadHook();
}
