/*
 * Takes messages from opening to the written mark. OpenForScreening yields the headers,
 * StartJudgement reads the fields a verdict needs, the RBL check runs in between, EndJudgement
 * settles the verdict, and CompleteScreenings writes the marks and moves spam. ScreenMessage and
 * RescreenMessage chain these steps for one message through Screen, while the split into start and
 * end lets a caller run many checks side by side. Log lines are gathered per message with
 * LogRedirect and let out once the outcome is known, so a try that settles nothing leaves only
 * what it learned of the zones.
 */
#include "screenmessage.h"

#include "announcer.h"
#include "base/log.h"
#include "rbl/rblcheck.h"
#include "screeningrules.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {
// The default text is decoded as UTF-8, unlike the names, so it may hold characters beyond
// Latin-1.
QString Setting(const char* section, const char* key, const char* defaultText)
{
    return ReadSettingText(QString::fromLatin1(section), QString::fromLatin1(key), QString::fromUtf8(defaultText));
}

// Reads the section's kEnabled entry as a number; the callers here take every value but 0 as on.
int Flag(const char* section, int defaultValue)
{
    return ReadSettingInt(QString::fromLatin1(section), QString::fromLatin1(Settings::kEnabled), defaultValue);
}

} // namespace

// The half of the judging that comes before the RBL check. For a message already marked only the
// outcome and the mark are set, and nothing is logged. Otherwise the outcome is still open on
// return, and `received` tells the caller whether there is anything to check.
JudgementStart StartJudgement(const IMimePropertySet& headers)
{
    JudgementStart start;
    ScreeningVerdict& v = start.verdict;
    const QString markName = QString::fromLatin1(kMarkHeader);
    // An empty mark does not stop the judging: such a message goes on like an unmarked one.
    if (const std::optional<QString> mark = headers.GetProp(markName, 0); mark && !mark->isEmpty()) {
        v.outcome = ScreeningVerdict::Outcome::AlreadyMarked;
        v.mark = *mark;
        return start;
    }

    const QString sender = headers.GetProp(QStringLiteral("From"), 0).value_or(QString());
    start.charset = headers.GetProp(QStringLiteral("par:content-type:charset"), 0).value_or(QString());
    if (const std::optional<QString> id = headers.GetProp(QStringLiteral("Message-ID"), 0))
        WriteLog(QStringLiteral("[MsgID] %s\n"), *id);
    QString subject;
    if (const std::optional<QString> s = headers.GetProp(QStringLiteral("subject"), 0)) {
        WriteLog(QStringLiteral("[Subject] %s\n"), *s);
        subject = *s;
    }

    // Unescaped before the fields are filled in, so an escape sequence inside a subject or sender
    // stays as it came.
    const QString templ = UnescapeLineBreaks(
        Setting(Settings::kMsgNotify, Settings::kMsgFormat, Settings::kDefaultMsgFormat));
    v.notify = Flag(Settings::kMsgNotify, Settings::kDefaultMsgNotifyEnabled) != 0;
    v.notificationText = FillNotificationText(templ, subject, sender, start.charset);
    // Stays empty when the message has no such field; the callers then skip the check and end the
    // judgement with a default RBLOutcome.
    start.received = headers.GetProp(QStringLiteral("received"), kPropAllInstances);
    return start;
}

// The half of the judging that comes after the RBL check. Either test alone makes a message spam:
// a listing by the check, or a blocked charset, which is looked at only when the check found
// nothing.
ScreeningVerdict EndJudgement(JudgementStart start, const RBLOutcome& rbl)
{
    ScreeningVerdict v = std::move(start.verdict);
    bool spam = rbl.checked && rbl.verdict == 1;
    const bool languageBlock = Flag(Settings::kLangBlocked, Settings::kDefaultLangBlockedEnabled) != 0;
    const QStringList blocked = SplitSettingList(Setting(Settings::kLangBlocked, Settings::kLangBlocked, ""));
    if (!spam && languageBlock && CharsetBlocked(start.charset, blocked))
        spam = true;

    // Missing answers count only while nothing else has decided. With one zone silent and the
    // charset blocked, the message is spam at once; with the charset allowed it waits, and it
    // returns without a mark so that nothing is written.
    if (!spam && !rbl.unanswered.isEmpty()) {
        v.outcome = ScreeningVerdict::Outcome::WaitsForDns;
        v.unanswered = rbl.unanswered;
        return v;
    }
    v.outcome = spam ? ScreeningVerdict::Outcome::Spam : ScreeningVerdict::Outcome::NotSpam;
    // Without a check the mark is empty, which ScanTakes later reads as a reason to screen again
    // once the check is on.
    v.mark = MarkHeaderValue(rbl.checked ? rbl.resultText : QString());
    return v;
}

// Judges in three passes: start every message, run all checks in one CheckAll, then end each
// message. Each entry's `headers` must be set, since it is dereferenced unchecked.
void JudgeMessages(std::vector<HeldJudgement>& messages, RBLChecker& rbl)
{
    std::vector<JudgementStart> starts(messages.size());
    std::vector<RBLChecker::Request> requests;
    // With three messages of which the second is already marked, this holds 0 and 2, so the second
    // answer goes to message 2. It relies on CheckAll answering in the order of the requests.
    std::vector<std::size_t> checked; // the message of each request
    for (std::size_t i = 0; i < messages.size(); ++i) {
        {
            // Lives for one message only, so the next one's lines go into their own buffer.
            const LogRedirect redirect(&messages[i].held.lines);
            starts[i] = StartJudgement(*messages[i].headers);
        }
        if (starts[i].verdict.outcome != ScreeningVerdict::Outcome::AlreadyMarked && starts[i].received) {
            requests.push_back({*starts[i].received, messages[i].lastTry});
            checked.push_back(i);
        }
    }
    // One for each message, not for each request: those without a check keep a default outcome for
    // EndJudgement.
    std::vector<RBLOutcome> outcomes(messages.size());
    std::vector<RBLOutcome> answered = rbl.CheckAll(requests);
    for (std::size_t k = 0; k < checked.size(); ++k)
        outcomes[checked[k]] = std::move(answered[k]);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        HeldJudgement& m = messages[i];
        if (starts[i].verdict.outcome == ScreeningVerdict::Outcome::AlreadyMarked) {
            m.verdict = std::move(starts[i].verdict);
            continue;
        }
        // Appended before the redirect starts, so the check's lines stand between those of
        // StartJudgement and those of EndJudgement. The zone lines are also kept apart, for a
        // caller that drops the rest.
        m.held.lines += outcomes[i].log;
        m.held.health = outcomes[i].healthLog;
        const LogRedirect redirect(&m.held.lines);
        m.verdict = EndJudgement(std::move(starts[i]), outcomes[i]);
    }
}

namespace {
// JudgeMessage, its lines held in `held` instead of written.
ScreeningVerdict JudgeHeld(const IMimePropertySet& headers, RBLChecker& rbl, bool lastTry, HeldLines& held)
{
    std::vector<HeldJudgement> one(1);
    one[0].headers = &headers;
    one[0].lastTry = lastTry;
    JudgeMessages(one, rbl);
    held = std::move(one[0].held);
    return one[0].verdict;
}
} // namespace

ScreeningVerdict JudgeMessage(const IMimePropertySet& headers, RBLChecker& rbl, bool lastTry)
{
    // The lines wait until the message is decided: one that waits for DNS answers logs only
    // what the check learned of the zones.
    HeldLines held;
    const ScreeningVerdict v = JudgeHeld(headers, rbl, lastTry, held);
    WriteLogLines(v.outcome == ScreeningVerdict::Outcome::WaitsForDns ? held.health : held.lines);
    return v;
}

QString NoAnswerText(const QString& file, const QStringList& zones)
{
    return file + QStringLiteral(": no answer from ") + zones.join(QStringLiteral(", "));
}

// An error of 0 means that no system error is known. The system's text comes in the locale's
// encoding, hence fromLocal8Bit.
QString FailureText(const QString& file, int error)
{
    return file + QStringLiteral(": ")
        + (error ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("unknown reason"));
}

// Callers test `headers`: it stays null whether the folder is missing, the open failed or the root
// body could not be had. `error` is taken right after the open, so it tells nothing of a failure
// in the later steps.
OpenedMessage OpenForScreening(IStoreFolder* folder, StoreMessageId id)
{
    OpenedMessage opened;
    StoreStatus failure;
    opened.message = folder ? folder->OpenMessage(id, &failure) : nullptr;
    opened.error = failure.Error();
    if (!opened.message)
        return opened;
    if (const std::optional<MimeBodyHandle> body = opened.message->GetBody(kRootBody))
        opened.headers = opened.message->BindToObject(*body);
    return opened;
}

namespace {

// The value of the message's last mark field, when it has one: the mark a screening compares
// its own with.
std::optional<QString> LastMark(const IMimePropertySet& headers)
{
    // The fields come back as one text, one value to a line, so "a\nb" gives "b" and a single
    // value gives itself.
    const std::optional<QString> all = headers.GetProp(QString::fromLatin1(kMarkHeader), kPropAllInstances);
    if (!all)
        return std::nullopt;
    return all->section(QLatin1Char('\n'), -1);
}

// Commits `which` of `judged` together, into `target` (nullptr: each message's own folder),
// and tells each its result.
void CommitTogether(std::vector<JudgedMessage>& judged, const std::vector<std::size_t>& which,
                    IStoreNamespace* storeNamespace, IStoreFolder* target)
{
    QList<IMimeMessage*> messages;
    for (const std::size_t i : which)
        messages.append(judged[i].opened.message.get());
    QList<StoreStatus> stored;
    // Without a namespace each message is committed on its own and `target` plays no part.
    // CompleteScreenings therefore fills the list meant for Spam only when it has a namespace.
    if (storeNamespace) {
        stored = storeNamespace->CommitMessages(messages, 2, target);
    } else {
        for (IMimeMessage* m : messages)
            stored.append(m->Commit(2));
    }
    // Results are matched to messages by position; value() gives a default StoreStatus should the
    // list be shorter, instead of reading past its end.
    for (std::size_t k = 0; k < which.size(); ++k)
        judged[which[k]].verdict.stored = stored.value(qsizetype(k));
}

} // namespace

// Expects messages judged Spam or NotSpam, with `opened` still holding the message and its
// headers. The first loop sorts them by what must be written or moved, the commits and moves then
// run group by group, and the last loop turns each `stored` into `committed` and `error`. A
// message that needs neither keeps the `stored` it came with.
void CompleteScreenings(std::vector<JudgedMessage>& judged, IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                        Announcer* announcer)
{
    const bool canMove = spamFolder && storeNamespace;
    std::vector<std::size_t> inPlace;
    std::vector<std::size_t> intoSpam;
    // Spam that already carries the mark it would gain: moved as it is, by folder.
    QList<std::pair<IStoreFolder*, std::vector<std::size_t>>> markedSpam;
    for (std::size_t i = 0; i < judged.size(); ++i) {
        JudgedMessage& j = judged[i];
        const bool toSpam = j.verdict.outcome == ScreeningVerdict::Outcome::Spam && canMove;
        // A message with no mark field never compares equal, not even to an empty mark, so it
        // still gets its empty mark written.
        if (LastMark(*j.opened.headers) == j.verdict.mark.trimmed()) {
            // Nothing to write, so the message keeps its name: a screening that finds what the
            // last one found changes nothing.
            if (toSpam) {
                const auto same = [&j](const auto& entry) { return entry.first == j.folder; };
                const auto it = std::find_if(markedSpam.begin(), markedSpam.end(), same);
                (it == markedSpam.end() ? markedSpam.emplace_back(j.folder, std::vector<std::size_t>{}) : *it)
                    .second.push_back(i);
            }
            continue;
        }
        // Changes only the opened message; the commits below write it to the store.
        j.opened.headers->AppendProp(QString::fromLatin1(kMarkHeader), 0, j.verdict.mark);
        // Spam is marked and moved in one step: its marked copy goes straight into Spam.
        (toSpam ? intoSpam : inPlace).push_back(i);
    }
    CommitTogether(judged, inPlace, storeNamespace, nullptr);
    CommitTogether(judged, intoSpam, storeNamespace, spamFolder);
    // Entries exist only when `canMove` held, so the namespace and the Spam folder are both set
    // here. They are grouped because one move call takes a single source folder.
    for (auto& [folder, which] : markedSpam) {
        QList<StoreMessageId> ids;
        for (const std::size_t i : which) {
            judged[i].opened = {}; // the move finds the message by its id; the file is closed
            ids.append(judged[i].id);
        }
        const StoreStatus moved = storeNamespace->CopyMoveMessages(folder, spamFolder, ids, kCopyMoveMove);
        // The move gives one status for the whole group, so if it fails, every message of that
        // folder counts as not committed.
        for (const std::size_t i : which)
            judged[i].verdict.stored = moved;
    }
    for (JudgedMessage& j : judged) {
        ScreeningVerdict& v = j.verdict;
        v.committed = v.stored.Ok();
        if (!v.committed)
            v.error = v.stored.Error();
        j.opened = {};
        // Set only when the caller gave a buffer; without one the line below goes to the log
        // directly. It ends with each turn of the loop, before the next message's turn.
        std::optional<LogRedirect> redirect;
        if (j.log)
            redirect.emplace(j.log);
        if (v.outcome != ScreeningVerdict::Outcome::Spam) {
            if (v.notify && announcer)
                announcer->ShowPopup(v.notificationText);
        } else if (!canMove) {
            WriteLog(QStringLiteral("[Spam] %s\n"),
                     QStringLiteral("no usable Spam folder: the message stays in ") + j.folder->Path());
        }
    }
}

namespace {
// Sets the error alone; the outcome is the one a new ScreeningVerdict starts with.
ScreeningVerdict Unreadable(const OpenedMessage& opened)
{
    ScreeningVerdict v;
    v.error = opened.error;
    return v;
}

// Judges an opened message and, unless it is marked already, completes its screening.
ScreeningVerdict Screen(OpenedMessage opened, IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                        IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer, bool lastTry)
{
    // The message's lines are logged when its screening ends; a try that does not end it (no
    // DNS answer, the mark not written) logs only what was learned of the zones, and its
    // caller says why it is tried again.
    HeldLines held;
    std::vector<JudgedMessage> judged(1);
    judged[0].verdict = JudgeHeld(*opened.headers, rbl, lastTry, held);
    // Neither outcome has anything to write, so the opened message is dropped unchanged and
    // CompleteScreenings is not reached.
    if (judged[0].verdict.outcome == ScreeningVerdict::Outcome::AlreadyMarked
        || judged[0].verdict.outcome == ScreeningVerdict::Outcome::WaitsForDns) {
        WriteLogLines(held.health);
        return judged[0].verdict;
    }
    // Moved only now: the judging above still read the headers through `opened`.
    judged[0].opened = std::move(opened);
    judged[0].folder = folder;
    judged[0].id = id;
    // Lines written while completing join those of the judging. `held` must therefore outlive the
    // call.
    judged[0].log = &held.lines;
    CompleteScreenings(judged, storeNamespace, spamFolder, announcer);
    WriteLogLines(judged[0].verdict.committed ? held.lines : held.health);
    return judged[0].verdict;
}
} // namespace

// Applies no rule about empty marks, unlike RescreenMessage: a message with an empty mark is
// judged again even while the RBL check is off. A mark with text still stops it in StartJudgement.
ScreeningVerdict ScreenMessage(IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                               IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer, bool lastTry)
{
    OpenedMessage opened = OpenForScreening(folder, id);
    if (!opened.headers)
        return Unreadable(opened);
    return Screen(std::move(opened), folder, id, storeNamespace, spamFolder, rbl, announcer, lastTry);
}

// `mark` is tested for being there, not for its text. An unmarked message is taken only with
// UnmarkedToo, one with an empty mark under either rule while the RBL check is on, and one whose
// mark has text under neither.
bool RescreenTakes(const IMimePropertySet& headers, Rescreen which)
{
    const std::optional<QString> mark = headers.GetProp(QString::fromLatin1(kMarkHeader), 0);
    const bool rblOn = Flag(Settings::kRBL, Settings::kDefaultRBLEnabled) != 0;
    return ScanTakes(mark, rblOn) && (which == Rescreen::UnmarkedToo || mark);
}

// `committed` says something only of messages that went through CompleteScreenings, so the two
// outcomes that end earlier are returned as they are. Spam whose commit failed becomes Unreadable,
// which ScanTally counts as failed, not as spam.
ScreeningVerdict::Outcome RescreenOutcome(const ScreeningVerdict& v)
{
    if (v.outcome != ScreeningVerdict::Outcome::AlreadyMarked && v.outcome != ScreeningVerdict::Outcome::WaitsForDns
        && !v.committed)
        return ScreeningVerdict::Outcome::Unreadable;
    return v.outcome;
}

ScreeningVerdict RescreenMessage(IStoreFolder* folder, StoreMessageId id, Rescreen which,
                                 IStoreNamespace* storeNamespace, IStoreFolder* spamFolder, RBLChecker& rbl,
                                 Announcer* announcer)
{
    OpenedMessage opened = OpenForScreening(folder, id);
    if (!opened.headers)
        return Unreadable(opened);
    if (!RescreenTakes(*opened.headers, which)) {
        // Only the outcome is set: the mark found is not copied into the verdict.
        ScreeningVerdict left;
        left.outcome = ScreeningVerdict::Outcome::AlreadyMarked;
        return left;
    }
    // Never a last try, so a message whose zones stay silent may come back as WaitsForDns.
    return Screen(std::move(opened), folder, id, storeNamespace, spamFolder, rbl, announcer, false);
}
