#pragma once

#include "notificationscreener.h"
#include "store/folderwatcher.h"

#include <QObject>

class RBLChecker;

// Watching without a desktop: owns the folder watcher (as the owner of its notifications)
// and screens every message it reports; nothing is announced.
class HeadlessHost : public QObject {
    Q_OBJECT
public:
    explicit HeadlessHost(RBLChecker& rbl, QObject* parent = nullptr);
    ~HeadlessHost() override;

    // StartWatching, then the catch-up of the messages already in new/.
    void Start();
    void Stop();
    const FolderWatcher& Watcher() const { return m_watcher; }

protected:
    bool event(QEvent* e) override;

private:
    FolderWatcher m_watcher;
    NotificationScreener m_screener;
};

// `vellory --headless` (and the tray modes without a display): watches the Maildir (or, with
// [Store] Backend=imap, the IMAP account through `watchImapAccount`, which the caller passes
// from the IMAP layer above this one: imapwatch.h; nullptr for the Maildir) until SIGTERM or
// SIGINT, then stops watching and returns 0. 2 when another process screens the Maildir.
int RunHeadless(int& argc, char** argv, int (*watchImapAccount)());
