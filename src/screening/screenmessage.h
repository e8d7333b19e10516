#pragma once

#include "store/istore.h"

#include <QString>

class Announcer;
class RBLChecker;

// What screening one message found.
struct ScreeningVerdict {
    enum class Outcome {
        Unreadable,    // no message, root body or header set: nothing logged, written or moved
        AlreadyMarked, // a non-empty mark: left alone
        NotSpam,
        Spam,
    };
    Outcome outcome = Outcome::Unreadable;
    QString mark;             // the mark written (or, when already marked, the one found)
    QString notificationText; // the popup text (not spam, notifications on)
    bool notify = false;      // [MsgNotify] "Enabled"
    bool committed = false;   // the mark reached the stored message
};

// The judging half of screening, from the message's headers: reads the mark, logs the
// "[MsgID] " and "[Subject] " lines, reads the settings afresh, fills the popup template,
// runs the RBL check (which logs its own lines) and the language block. Writes nothing but the
// log lines, so a dry run under a LogRedirect shows exactly what screening would log.
ScreeningVerdict JudgeMessage(const IMimePropertySet& headers, RBLChecker& rbl);

// The whole screening of message `id` of `folder`: judged as above, then marked and committed,
// then announced (not spam, notifications on, an announcer given) or moved into `spamFolder`.
// Without a Spam folder a spam message is marked and stays where it is, with one log line
// saying so. Failures to mark, commit or move are silent: the message stays where it is.
ScreeningVerdict ScreenMessage(IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                               IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer);

// Which messages a scan or the catch-up at the start of watching screens.
enum class Rescreen {
    UnmarkedToo,     // --scan: messages without any mark, and empty marks while the check is on
    EmptyMarksOnly,  // the catch-up: the watcher itself reports the messages without a mark
};

// Screens message `id` when the rule of `which` and ScanTakes (screeningrules.h) take it; a
// message they leave counts as AlreadyMarked. Unreadable when it cannot be read.
ScreeningVerdict::Outcome RescreenMessage(IStoreFolder* folder, StoreMessageId id, Rescreen which,
                                          IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                                          RBLChecker& rbl, Announcer* announcer);
