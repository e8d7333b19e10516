#pragma once

#include "imapretries.h"
#include "imapsettings.h"
#include "imapstate.h"

#include <QString>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class Announcer;
class ImapSession;

// How long to wait before the `attempt`-th reconnection in a row (0 for the first): 1 s,
// doubled each time up to 5 min, then lengthened by up to a quarter by `jitter` (0 to 1), so
// that many instances cut off together do not all come back at the same moment. Pure.
int ReconnectDelayMs(int attempt, double jitter);

// The seconds of the next IDLE: `pollSeconds`, or fewer when a message waiting for DNS is due
// sooner (`untilRetry`), at least 1. Pure.
int IdleSeconds(int pollSeconds, std::optional<std::chrono::milliseconds> untilRetry);

// Watching an IMAP account without a desktop, on a thread of its own: log in, screen every
// folder of Folders once (the catch-up; imapscreener.h), then IDLE on INBOX (or, when Folders
// leaves it out, on the first of them) and screen what it reports. IDLE is ended at least every 60 s, when a NOOP checks that the server still
// answers (a connection that died silently is noticed then) and every folder whose UIDNEXT
// (STATUS) lies past where its last pass left off is screened, INBOX included; so IDLE is
// re-issued well within the 25 minutes after which servers may end it. A message whose lookups
// got no answer is tried again after the waits of [RBL] "RetryMinutes" (imapretries.h), IDLE
// ending early when one is due. Any failure closes the session and logs
// in again after ReconnectDelayMs; the state file holds what was screened, so nothing is
// lost or judged twice across reconnections.
class ImapWatch {
public:
    // `state`: as loaded from `statePath` (imapstate.h). Good mail is announced to `announcer`
    // (may be null) on the watch's own thread. Not owned.
    ImapWatch(ImapSettings settings, ImapState state, QString statePath, Announcer* announcer = nullptr);
    // Stops and waits for the thread.
    ~ImapWatch();
    ImapWatch(const ImapWatch&) = delete;
    ImapWatch& operator=(const ImapWatch&) = delete;

    void Start();
    // Ends the step in progress as soon as it can (an IDLE at once) and waits for the thread.
    void Stop();

private:
    void Run();
    // One session: from the login until it fails or Stop is called; what failed. `attempt`
    // is set to 0 once logged in.
    QString Session(ImapSession& session, int* attempt);
    // Waits `ms` or until Stop; false when stopped.
    bool Pause(int ms);
    bool Stopping();

    ImapSettings m_settings;
    ImapState m_state;
    QString m_statePath;
    Announcer* m_announcer;
    ImapRetries m_retries; // kept across reconnections
    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    ImapSession* m_session = nullptr; // the one in use, for Stop to interrupt its IDLE
};

// `vellory --headless` with [Store] Backend=imap, inside its application: watches the [IMAP]
// account until the application's event loop ends, then returns 0; 2 when the settings
// cannot be used, the state file cannot be read or another process screens the account.
int WatchImapAccount();
