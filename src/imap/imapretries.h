#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

// The messages of a watched IMAP account whose blacklist lookups got no answer, screened again
// after the waits of [RBL] "RetryMinutes" (retryqueue.h: RetrySchedule, read afresh at each
// try), as the watch of a Maildir does: each is tried once per entry and then a last time,
// whose verdict takes what the zones that answered said. Until then it is neither recorded as
// screened nor keyworded. A message is known by its folder and UID; a renumbered folder
// forgets its own. Kept in memory only: after a restart the resume UID of the state file leads
// the first pass to each one again, which starts its waits afresh.
class ImapRetries {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ImapRetries(Clock clock = &std::chrono::steady_clock::now);

    // Whether the message may be tried now: it is not waiting, or its wait is over.
    bool Due(const QString& folder, quint32 uid) const;
    // Whether its next try is the last: its lookups went unanswered at every entry.
    bool IsLastTry(const QString& folder, quint32 uid) const;
    // Records a try without answers; the wait until the next one.
    std::chrono::milliseconds Put(const QString& folder, quint32 uid);
    // Its screening ended (judged): forgotten.
    void Remove(const QString& folder, quint32 uid);
    void ForgetFolder(const QString& folder);
    // How long until the first waiting message is due (zero when one is); nullopt with none.
    std::optional<std::chrono::milliseconds> UntilNext() const;

private:
    struct Item {
        std::chrono::steady_clock::time_point due;
        int unanswered = 0; // tries without answers
    };
    using Key = std::pair<QString, quint32>;

    Clock m_clock;
    QHash<Key, Item> m_items;
};
