#pragma once

#include "store/istore.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// The messages of a watch whose screening did not end, to be screened again later: those whose
// blacklist lookups got no answer, and those whose screening failed (the file unreadable, its
// marked copy not written). One queue and one timer serve both. A message is known by its
// folder and id, which stay with it when the mail client moves it from new/ to cur/.
//
// The waits come from [RBL] "RetryMinutes" (RetrySchedule), read afresh at each try. A message
// without answers is tried once per entry and then a last time, whose verdict takes what the
// zones that answered said; a failed message is tried again after each entry in turn, then at
// the last entry's interval for as long as it fails.
class RetryQueue : public QObject {
    Q_OBJECT
public:
    enum class Why { NoAnswer, Failed };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Screens the message again; it calls Put or Remove for it.
    using Retry = std::function<void(IStoreFolder* folder, StoreMessageId id, bool lastTry)>;

    explicit RetryQueue(Retry retry, Clock clock = &std::chrono::steady_clock::now);

    // What Put recorded.
    struct Next {
        std::chrono::milliseconds wait; // until the next try
        bool newFailure = false;        // Failed, for another reason than the last one logged
    };
    // Records a try that did not end the message's screening; `reason` tells a failure.
    Next Put(IStoreFolder* folder, StoreMessageId id, Why why, const QString& reason = {});
    // The message's screening ended (judged, or it left the folder): forgotten.
    void Remove(IStoreFolder* folder, StoreMessageId id);
    // A new watch: every message of the last one is forgotten.
    void Clear();

    // Whether the message's next try is its last: its lookups went unanswered at every entry.
    bool IsLastTry(IStoreFolder* folder, StoreMessageId id) const;
    int Size() const { return int(m_items.size()); }

private:
    struct Item {
        std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
        int unanswered = 0; // tries without answers
        int failures = 0;   // failed tries in a row
        QString reason;     // the failure last logged
    };
    using Key = std::pair<IStoreFolder*, StoreMessageId>;

    // The item's due time changed to `due`: the index follows it.
    void SetDue(const Key& key, Item& item, std::chrono::steady_clock::time_point due);
    void Arm();
    void RunDue();

    Retry m_retry;
    Clock m_clock;
    std::map<Key, Item> m_items;
    // The items by due time: a burst of thousands waiting for DNS finds the next one due
    // without a pass over all of them.
    std::set<std::pair<std::chrono::steady_clock::time_point, Key>> m_byDue;
    QTimer m_timer;
};

// The waits of an [RBL] "RetryMinutes" value: each ";"-entry a positive number of minutes,
// a decimal fraction allowed ("0.5"); other entries are skipped, and with none left the default
// "1;5;15;" holds.
std::vector<std::chrono::milliseconds> RetrySchedule(const QString& setting);

// The wait before try `tries` + 1 of a message tried `tries` times (at least 1): the entry of
// that place, or the last entry beyond the end.
std::chrono::milliseconds RetryWait(const std::vector<std::chrono::milliseconds>& schedule, int tries);

// "2 minutes", "1 minute", "0.05 minutes": a wait as the log says it.
QString WaitText(std::chrono::milliseconds wait);
