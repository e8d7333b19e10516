#pragma once

#include "store/istore.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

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
    bool committed = false;   // the mark reached the stored message (and Spam, for spam)
    StoreStatus stored;       // why it did not, when it did not
};

// The judging half of screening, from the message's headers: reads the mark, logs the
// "[MsgID] " and "[Subject] " lines, reads the settings afresh, fills the popup template,
// runs the RBL check (which logs its own lines) and the language block. Writes nothing but the
// log lines, so a dry run under a LogRedirect shows exactly what screening would log.
ScreeningVerdict JudgeMessage(const IMimePropertySet& headers, RBLChecker& rbl);

// JudgeMessage in its two halves, for a caller that runs the RBL check itself (several
// messages in flight at once). What the first half found, for the check and the second half:
struct JudgementStart {
    ScreeningVerdict verdict; // AlreadyMarked ends judging; else notify and notificationText are set
    QString charset;
    std::optional<QString> received; // every Received field; no check without one
};
// Up to the RBL check: the mark, the "[MsgID] " and "[Subject] " lines, the popup settings.
JudgementStart StartJudgement(const IMimePropertySet& headers);
// After it: `listed` and `resultText` as the check gave them (false and empty when it did not
// run or was off), then the language block read afresh.
ScreeningVerdict EndJudgement(JudgementStart start, bool listed, const QString& resultText);

// A message opened for screening; headers is null when it or its header set cannot be had.
struct OpenedMessage {
    std::unique_ptr<IMimeMessage> message;
    IMimePropertySet* headers = nullptr;
};
OpenedMessage OpenForScreening(IStoreFolder* folder, StoreMessageId id);

// A judged message (not AlreadyMarked) on its way to the end of its screening.
struct JudgedMessage {
    OpenedMessage opened;
    ScreeningVerdict verdict;
    IStoreFolder* folder = nullptr;
    StoreMessageId id = 0;
    QByteArray* log = nullptr; // where its log lines go; nullptr: WriteLog as usual
};

// The rest of screening judged messages, each as ScreenMessage says: marked and committed
// (verdict.committed tells), announced, or marked and moved into Spam in one step
// (IStoreNamespace::CommitMessages with the Spam folder as target). A message whose last mark
// is the one it would gain is not written again and keeps its name (spam among them is moved
// as it is). The commits of all are made together, then the messages released. A failure to
// store is logged with its reason, and the message stays where it was, unmarked.
void CompleteScreenings(std::vector<JudgedMessage>& judged, IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                        Announcer* announcer);

// The whole screening of message `id` of `folder`: judged as above, then marked and committed
// and announced (not spam, notifications on, an announcer given), or marked into `spamFolder`.
// Without a Spam folder a spam message is marked and stays where it is, with one log line
// saying so. A failure to mark or move is logged: the message stays where it was, unmarked.
ScreeningVerdict ScreenMessage(IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                               IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer);

// Which messages a scan or the catch-up at the start of watching screens.
enum class Rescreen {
    UnmarkedToo,     // --scan: messages without any mark, and empty marks while the check is on
    EmptyMarksOnly,  // the catch-up: the watcher itself reports the messages without a mark
};

// Whether the rule of `which` and ScanTakes (screeningrules.h) take the message whose header
// set this is; reads [RBL] "Enabled" afresh.
bool RescreenTakes(const IMimePropertySet& headers, Rescreen which);

// The outcome a re-screening counts: a message judged but not marked in the end (gone or
// unreadable meanwhile) is what failed.
ScreeningVerdict::Outcome RescreenOutcome(const ScreeningVerdict& v);

// Screens message `id` when RescreenTakes takes it; a message it leaves counts as
// AlreadyMarked. Unreadable when it cannot be read. The message is read once.
ScreeningVerdict::Outcome RescreenMessage(IStoreFolder* folder, StoreMessageId id, Rescreen which,
                                          IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                                          RBLChecker& rbl, Announcer* announcer);
