#include "notificationscreener.h"

#include "log.h"
#include "screenmessage.h"
#include "store/folderwatcher.h"
#include "store/storenotifyevent.h"

NotificationScreener::NotificationScreener(const FolderWatcher& watcher, RBLChecker& rbl, Announcer* announcer)
    : m_watcher(watcher), m_rbl(rbl), m_pAnnouncer(announcer)
{
}

bool NotificationScreener::Handle(QEvent* e)
{
    if (!StoreNotifyEvent::IsStoreNotify(e))
        return false;
    const auto* n = static_cast<const StoreNotifyEvent*>(e);
    ScreenMessage(n->Folder(), n->MessageId(), m_watcher.Namespace(), m_watcher.SpamFolder(), m_rbl, m_pAnnouncer);
    return true;
}

void NotificationScreener::CatchUpEmptyMarks()
{
    for (IStoreFolder* folder : m_watcher.Folders()) {
        StoreStatus listed;
        for (const StoreMessageId id : folder->MessageIds(MaildirSub::New, &listed))
            RescreenMessage(folder, id, Rescreen::EmptyMarksOnly, m_watcher.Namespace(), m_watcher.SpamFolder(),
                            m_rbl, m_pAnnouncer);
        if (!listed)
            WriteLog("Cannot list a folder: %s\n", listed.Text());
    }
}
