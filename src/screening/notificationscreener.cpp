/*
 * Connects the watcher's notifications, the screening pipeline and the retry queue. An event
 * passes through Handle and Screen into the pipeline, which reports its verdict to Settle; Settle
 * either drops the message from the queue or puts it in for a later try. When that try is due, the
 * queue calls back into Screen, and the circle starts again.
 */
#include "notificationscreener.h"

#include "base/log.h"
#include "screenmessage.h"
#include "store/folderwatcher.h"
#include "store/storenotifyevent.h"

#include <algorithm>

NotificationScreener::NotificationScreener(const FolderWatcher& watcher, RBLChecker& rbl, Announcer* announcer)
    : m_watcher(watcher),
      m_retries([this](IStoreFolder* folder, StoreMessageId id, bool lastTry) {
          // The queue keeps bare folder pointers. This one is only compared with the watcher's
          // present folders and not followed, as its folder may be gone by now.
          const std::vector<IStoreFolder*> folders = m_watcher.Folders();
          if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
              m_retries.Remove(folder, id);
              return;
          }
          Screen(folder, id, lastTry);
      }),
      m_pipeline(watcher, rbl, announcer,
                 [this](IStoreFolder* folder, StoreMessageId id, const ScreeningVerdict& v) { Settle(folder, id, v); })
{
}

bool NotificationScreener::Handle(QEvent* e)
{
    if (!StoreNotifyEvent::IsStoreNotify(e))
        return false;
    const auto* n = static_cast<const StoreNotifyEvent*>(e);
    // A message may be reported again while it waits for a retry, so the queue is asked here as
    // well whether this is its last try.
    Screen(n->Folder(), n->MessageId(), m_retries.IsLastTry(n->Folder(), n->MessageId()));
    return true;
}

void NotificationScreener::Screen(IStoreFolder* folder, StoreMessageId id, bool lastTry)
{
    m_pipeline.Screen(folder, id, lastTry);
}

void NotificationScreener::Settle(IStoreFolder* folder, StoreMessageId id, const ScreeningVerdict& v)
{
    const ScreeningVerdict::Outcome outcome = RescreenOutcome(v);
    // Any other outcome is final, and removing a message that was never queued does nothing.
    if (outcome != ScreeningVerdict::Outcome::WaitsForDns && outcome != ScreeningVerdict::Outcome::Unreadable) {
        m_retries.Remove(folder, id);
        return;
    }
    const std::optional<QString> file = folder->MessageFile(id);
    if (!file) {
        // Deleted or moved away meanwhile: the user's action wins.
        m_retries.Remove(folder, id);
        return;
    }
    if (outcome == ScreeningVerdict::Outcome::WaitsForDns) {
        const RetryQueue::Next next = m_retries.Put(folder, id, RetryQueue::Why::NoAnswer);
        WriteLog(QStringLiteral("[Retry] %s\n"),
                 NoAnswerText(*file, v.unanswered) + QStringLiteral("; screened again in ") + WaitText(next.wait));
        return;
    }
    // The reason alone tells a new failure: the file's name changes as the mail client moves it.
    const RetryQueue::Next next = m_retries.Put(folder, id, RetryQueue::Why::Failed, FailureText({}, v.error));
    // The same message failing again for the same reason is queued once more but not logged.
    if (next.newFailure)
        WriteLog(QStringLiteral("[Failed] %s\n"), FailureText(*file, v.error) + QStringLiteral("; tried again in ")
                     + WaitText(next.wait) + QStringLiteral(" and later, until it succeeds"));
}

void NotificationScreener::CatchUpEmptyMarks()
{
    // Must come before the folders are screened, or it would wipe out retries that this very pass
    // puts in.
    m_retries.Clear();
    for (IStoreFolder* folder : m_watcher.Folders()) {
        StoreStatus listed;
        for (const StoreMessageId id : folder->MessageIds(MaildirSub::New, &listed))
            m_pipeline.Screen(folder, id, false, Rescreen::EmptyMarksOnly);
        // Looked at after the loop, so the ids that were returned are screened even when the
        // listing reports an error.
        if (!listed)
            WriteLog("Cannot list a folder: %s\n", listed.Text());
    }
}
