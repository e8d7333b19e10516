#pragma once

#include "store/istore.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class WatchingSteps;

// The hidden relay of one watched folder: every store notification it receives goes on to
// the owner synchronously, carrying this relay's folder.
class CFolderNotifyWnd : public QObject {
    Q_OBJECT
public:
    CFolderNotifyWnd(QObject* owner, IStoreFolder* folder);
    ~CFolderNotifyWnd() override;

    IStoreFolder* Folder() const { return m_pFolder; }

protected:
    bool event(QEvent* e) override;

private:
    QObject* m_pOwner;       // not owned
    IStoreFolder* m_pFolder; // not owned: the watcher's folder list holds it
};

// The watch over one Maildir: the namespace, the Inbox and up to 13 top-level folders (14
// in all; enumerated in byte order of names, special folders and the Spam folder not
// watched, subfolders never), a relay per folder, and the Spam folder ("spam" in any letter
// case, the last such name enumerated, else created as "Spam").
//
// StartWatching: the hook step, then (when a maildir is there) heals what an interrupted
// mark left behind, opens the folders, registers their relays, finds or creates Spam, the
// mail client step, the timer step. No maildir at the path: one log line saying where it
// looked, and the watcher stays idle (StopWatching still runs the steps it must). No usable
// Spam folder: one log line; SpamFolder() stays null and spam stays where it is. A tree that
// is not Maildir++ (NonMaildirPlusPlusFolder) gets no folder: one log line saying so and what
// to set in mbsync, and SpamFolder() stays null.
// StopWatching: timer step; when set up, unregisters and destroys relays, folders, the Spam
// folder and the namespace, then the hook step. A second call only stops the timer.
//
// Notifications arrive from the Qt event loop only (never inside StartWatching) as
// StoreNotifyEvent on `owner`, whose event() screens the message.
class FolderWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxWatchedFolders = 14;

    // `owner` receives the notifications and is the watcher's Qt parent. steps may be null
    // (the headless modes): no desktop steps. Not owned.
    FolderWatcher(QObject* owner, WatchingSteps* steps, QString maildirPath);
    // The maildir from [Store] "Maildir" (MaildirSetting()).
    FolderWatcher(QObject* owner, WatchingSteps* steps);
    ~FolderWatcher() override;

    void StartWatching();
    // What StartWatching sets up over the maildir (healing, the folders, the Spam folder),
    // without the watch: no relay is registered, so no inotify instance is opened, and no step
    // runs. For a scan, which reads the folders once. StopWatching ends it.
    void OpenFolders();
    void StopWatching();

    // Set up over a maildir that exists (StartWatching or OpenFolders ran, StopWatching not).
    bool IsWatching() const { return m_pNamespace != nullptr; }
    QString MaildirPath() const { return m_strMaildir; }
    // Another Maildir for the next StartWatching (the settings changed while not watching).
    void SetMaildirPath(const QString& path) { m_strMaildir = path; }
    IStoreNamespace* Namespace() const { return m_pNamespace.get(); }
    IStoreFolder* SpamFolder() const { return m_pSpamFolder.get(); }
    // Inbox first, then the watched top-level folders in enumeration order.
    std::vector<IStoreFolder*> Folders() const;

private:
    void SetUp(bool watch);
    void AddFolder(std::unique_ptr<IStoreFolder> folder, bool watch);

    QObject* m_pOwner;
    WatchingSteps* m_pSteps;
    QString m_strMaildir;
    bool m_bSetUp = false;   // StartWatching or OpenFolders ran, StopWatching not yet
    bool m_bWatched = false; // and it was StartWatching
    // Destroyed in reverse order of declaration: relays, then folders, then the namespace.
    std::unique_ptr<IStoreNamespace> m_pNamespace;
    std::unique_ptr<IStoreFolder> m_pSpamFolder;
    std::vector<std::unique_ptr<IStoreFolder>> m_folders;
    std::vector<std::unique_ptr<CFolderNotifyWnd>> m_notifyWnds; // one per folder while watching
};
