#pragma once

#include "retryqueue.h"
#include "screenmessage.h"
#include "watchpipeline.h"

#include <QtGlobal>

class Announcer;
class FolderWatcher;
class QEvent;
class RBLChecker;

// The work a watching owner (the headless host, the tray program's main window) does for the
// store's notifications: its event() hands every event here first. The messages are screened
// side by side on the owner's event loop (WatchPipeline), which is never held up meanwhile.
//
// A message whose screening does not end (no DNS answer, unreadable, its copy not written)
// goes into the retry queue and is screened again later, wherever the mail client has moved it
// meanwhile; a failure is logged once per message and reason ("[Failed] <file>: <errno text>"),
// a wait for DNS with the zones that gave no answer.
class NotificationScreener {
public:
    // None is owned; `announcer` may be null (nothing is announced).
    NotificationScreener(const FolderWatcher& watcher, RBLChecker& rbl, Announcer* announcer);

    // For a StoreNotifyEvent: puts the message it names in to be screened with the watcher's
    // namespace and Spam folder, and returns true. Any other event: false, untouched.
    bool Handle(QEvent* e);

    // Run once right after StartWatching. The watcher itself reports the messages of new/ that
    // carry no mark at all; this screens those whose mark is empty, while the RBL check is on
    // (with it off they would only gain a second empty mark).
    // It also forgets the retries of an earlier watch, whose folders are gone.
    void CatchUpEmptyMarks();

    // Before the watcher stops watching (its folders go): what is on its way ends or is
    // forgotten (WatchPipeline::Drop).
    void StopScreening() { m_pipeline.Drop(); }

    // Messages waiting for another try.
    int Retrying() const { return m_retries.Size(); }

private:
    void Screen(IStoreFolder* folder, StoreMessageId id, bool lastTry);
    // Puts a message whose screening did not end into the retry queue, or takes it out.
    void Settle(IStoreFolder* folder, StoreMessageId id, const ScreeningVerdict& v);

    const FolderWatcher& m_watcher;
    RetryQueue m_retries;
    WatchPipeline m_pipeline; // last: it hands its ends to the rest
};
