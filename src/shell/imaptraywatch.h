#pragma once

#include "imap/imapwatch.h"
#include "screening/announcer.h"

#include <QString>

#include <memory>

class CDlgMSN;
class WatchingSteps;

// The tray program's watch over the IMAP account of [Store] Backend=imap, in the place of the
// folder watch over a Maildir: the account's settings and state read afresh at each start,
// then the IMAP watch (imapwatch.h) on its own thread, which screens, moves spam on the server
// and announces good mail through the main window's popup. The desktop's steps run at the
// places the folder watcher runs them (watchingsteps.h): the hook first, the mail client once
// the watch runs, the timer last; on stop the timer first and the hook last.
class ImapTrayWatch : public Announcer {
public:
    ImapTrayWatch() = default;
    // Stops the watch.
    ~ImapTrayWatch() override = default;
    ImapTrayWatch(const ImapTrayWatch&) = delete;
    ImapTrayWatch& operator=(const ImapTrayWatch&) = delete;

    // The path one process at a time may screen (the account's state file), for the lock the
    // tray program holds while it runs.
    static QString AccountPath();

    // Settings that cannot be used, or a state file that cannot be read: nothing is watched
    // and StateText says why (the steps run all the same, as over a missing Maildir).
    void StartWatching(WatchingSteps& steps, CDlgMSN& popup);
    // Waits for the watch's thread (an IDLE ends at once). A second call only stops the timer.
    void StopWatching(WatchingSteps& steps);

    bool IsWatching() const { return m_watch != nullptr; }
    // Empty while watching; else what the main window says of the store: "IMAP: <why>".
    QString StateText() const;

private:
    // Called on the watch's thread: the text goes over to the popup's.
    void ShowPopup(const QString& text) override;

    CDlgMSN* m_popup = nullptr; // set while the watch runs, never changed meanwhile
    QString m_problem;
    bool m_started = false;
    std::unique_ptr<ImapWatch> m_watch; // last: stopped before the members it calls go
};
