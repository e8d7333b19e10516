#pragma once

#include <QtGlobal>

class Announcer;
class FolderWatcher;
class QEvent;
class RBLChecker;

// The work a watching owner (the headless host, the tray program's main window) does for the
// store's notifications: its event() hands every event here first.
class NotificationScreener {
public:
    // None is owned; `announcer` may be null (nothing is announced).
    NotificationScreener(const FolderWatcher& watcher, RBLChecker& rbl, Announcer* announcer);

    // For a StoreNotifyEvent: screens the message it names with the watcher's namespace and
    // Spam folder and returns true. Any other event: false, untouched.
    bool Handle(QEvent* e);

    // Run once right after StartWatching. The watcher itself reports the messages of new/ that
    // carry no mark at all; this screens those whose mark is empty, while the RBL check is on
    // (with it off they would only gain a second empty mark).
    void CatchUpEmptyMarks();

private:
    const FolderWatcher& m_watcher;
    RBLChecker& m_rbl;
    Announcer* m_pAnnouncer;
};
