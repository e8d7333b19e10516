#pragma once

#include "store/istore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class Announcer;
class RBLChecker;
struct RBLOutcome;

// What screening one message found.
struct ScreeningVerdict {
    enum class Outcome {
        Unreadable,    // no message, root body or header set: nothing logged, written or moved
        AlreadyMarked, // a non-empty mark: left alone
        NotSpam,
        Spam,
        // Not judged spam, and some blacklist zones gave no answer (RBLOutcome::unanswered):
        // nothing written, moved or announced; the message is screened again later.
        WaitsForDns,
    };
    Outcome outcome = Outcome::Unreadable;
    QStringList unanswered;   // for WaitsForDns: the zones that gave no answer
    QString mark;             // the mark written (or, when already marked, the one found)
    QString notificationText; // the popup text (not spam, notifications on)
    bool notify = false;      // [MsgNotify] "Enabled"
    bool committed = false;   // the mark reached the stored message (and Spam, for spam)
    StoreStatus stored;       // why it did not, when it did not
    int error = 0;            // when it could not be read or written: the errno the store left
};

// "<file>: <errno text>" for a message that failed (the reason "unknown" without an errno).
QString FailureText(const QString& file, int error);
// "<file>: no answer from <zone>, <zone>" for a message that waits for DNS.
QString NoAnswerText(const QString& file, const QStringList& zones);

// The judging half of screening, from the message's headers: reads the mark, logs the
// "[MsgID] " and "[Subject] " lines, reads the settings afresh, fills the popup template,
// runs the RBL check (which logs its own lines) and the language block. Writes nothing but the
// log lines, so a dry run under a LogRedirect shows exactly what screening would log. The
// lines are written when the message is decided: one that waits for DNS answers (WaitsForDns)
// logs only what the check learned of the zones and the resolver (RBLOutcome::healthLog).
// `lastTry`: zones that give no answer count as not listing (RBLChecker::StartCheck).
ScreeningVerdict JudgeMessage(const IMimePropertySet& headers, RBLChecker& rbl, bool lastTry = false);

// A message's judging lines, held back until its screening ends.
struct HeldLines {
    QByteArray lines;  // all of them, in order
    QByteArray health; // those of the zones and the resolver, logged whatever becomes of the message
};
// One message judged beside others by JudgeMessages.
struct HeldJudgement {
    const IMimePropertySet* headers = nullptr;
    bool lastTry = false;
    ScreeningVerdict verdict; // what judging it gave
    HeldLines held;           // its lines: JudgeMessage writes `health` for one that waits for DNS, else `lines`
};
// JudgeMessage of several messages, their RBL checks side by side on one channel
// (RBLChecker::CheckAll): each verdict and its lines are those of judging the messages alone
// one after the other. Nothing is written: the caller writes each message's lines when due.
void JudgeMessages(std::vector<HeldJudgement>& messages, RBLChecker& rbl);

// JudgeMessage in its two halves, for a caller that runs the RBL check itself (several
// messages in flight at once). What the first half found, for the check and the second half:
struct JudgementStart {
    ScreeningVerdict verdict; // AlreadyMarked ends judging; else notify and notificationText are set
    QString charset;
    std::optional<QString> received; // every Received field; no check without one
};
// Up to the RBL check: the mark, the "[MsgID] " and "[Subject] " lines, the popup settings.
JudgementStart StartJudgement(const IMimePropertySet& headers);
// After it: the check's outcome (a default one when it did not run), then the language block
// read afresh. Not spam with zones unanswered: WaitsForDns.
ScreeningVerdict EndJudgement(JudgementStart start, const RBLOutcome& rbl);

// A message opened for screening; headers is null when it or its header set cannot be had.
struct OpenedMessage {
    std::unique_ptr<IMimeMessage> message;
    IMimePropertySet* headers = nullptr;
    int error = 0; // when it could not be opened: the errno the store gave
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
// store leaves the message where it was, unmarked (verdict.stored tells why); the caller
// logs it.
void CompleteScreenings(std::vector<JudgedMessage>& judged, IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                        Announcer* announcer);

// The whole screening of message `id` of `folder`: judged as above, then marked and committed
// and announced (not spam, notifications on, an announcer given), or marked into `spamFolder`.
// Without a Spam folder a spam message is marked and stays where it is, with one log line
// saying so. Failures to mark, commit or move log nothing here: the message stays where it is,
// verdict.committed and verdict.stored tell, and the caller retries it. WaitsForDns: nothing more is done. The
// message's lines are logged when its screening ends (committed); a try that does not end it
// logs only what the RBL check learned of the zones (RBLOutcome::healthLog).
ScreeningVerdict ScreenMessage(IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                               IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer,
                               bool lastTry = false);

// Which messages a scan or the catch-up at the start of watching screens.
enum class Rescreen {
    UnmarkedToo,     // --scan: messages without any mark, and empty marks while the check is on
    EmptyMarksOnly,  // the catch-up: the watcher itself reports the messages without a mark
};

// Whether the rule of `which` and ScanTakes (screeningrules.h) take the message whose header
// set this is; reads [RBL] "Enabled" afresh.
bool RescreenTakes(const IMimePropertySet& headers, Rescreen which);

// The outcome a re-screening counts: a message judged but not marked in the end (gone or
// unreadable meanwhile, or its copy could not be written) is what failed; one that waits for
// DNS answers waits.
ScreeningVerdict::Outcome RescreenOutcome(const ScreeningVerdict& v);

// Screens message `id` when RescreenTakes takes it; a message it leaves counts as
// AlreadyMarked. Unreadable (with the errno) when it cannot be read. The message is read once.
// RescreenOutcome of the verdict is what a re-screening counts.
ScreeningVerdict RescreenMessage(IStoreFolder* folder, StoreMessageId id, Rescreen which,
                                          IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                                          RBLChecker& rbl, Announcer* announcer);
