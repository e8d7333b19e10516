#pragma once

#include "store/istore.h"

#include <QEvent>

// The store's new-message notification as a Qt event. Relays forward it synchronously
// (QCoreApplication::sendEvent) with their own folder in place of whatever folder it carried.
inline constexpr int kStoreNotifyNewMessage = 2674;  // carries the id itself
inline constexpr int kStoreNotifyNewMessageRef = 2678; // carried a pointer to the id; treated alike

class StoreNotifyEvent : public QEvent {
public:
    StoreNotifyEvent(StoreMessageId id, IStoreFolder* folder, int type = kStoreNotifyNewMessage)
        : QEvent(static_cast<QEvent::Type>(type)), m_id(id), m_pFolder(folder) {}

    StoreMessageId MessageId() const { return m_id; }
    IStoreFolder* Folder() const { return m_pFolder; } // not owned

    static bool IsStoreNotify(const QEvent* e)
    {
        return e->type() == kStoreNotifyNewMessage || e->type() == kStoreNotifyNewMessageRef;
    }

private:
    StoreMessageId m_id;
    IStoreFolder* m_pFolder;
};
