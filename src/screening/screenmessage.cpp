#include "screenmessage.h"

#include "announcer.h"
#include "log.h"
#include "rbl/rblcheck.h"
#include "screeningrules.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <algorithm>
#include <utility>

namespace {
QString Setting(const char* section, const char* key, const char* defaultText)
{
    return ReadSettingText(QString::fromLatin1(section), QString::fromLatin1(key), QString::fromUtf8(defaultText));
}

int Flag(const char* section, int defaultValue)
{
    return ReadSettingInt(QString::fromLatin1(section), QString::fromLatin1(Settings::kEnabled), defaultValue);
}

} // namespace

JudgementStart StartJudgement(const IMimePropertySet& headers)
{
    JudgementStart start;
    ScreeningVerdict& v = start.verdict;
    const QString markName = QString::fromLatin1(kMarkHeader);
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

    const QString templ = UnescapeLineBreaks(
        Setting(Settings::kMsgNotify, Settings::kMsgFormat, Settings::kDefaultMsgFormat));
    v.notify = Flag(Settings::kMsgNotify, Settings::kDefaultMsgNotifyEnabled) != 0;
    v.notificationText = FillNotificationText(templ, subject, sender, start.charset);
    start.received = headers.GetProp(QStringLiteral("received"), kPropAllInstances);
    return start;
}

ScreeningVerdict EndJudgement(JudgementStart start, bool listed, const QString& resultText)
{
    ScreeningVerdict v = std::move(start.verdict);
    bool spam = listed;
    const bool languageBlock = Flag(Settings::kLangBlocked, Settings::kDefaultLangBlockedEnabled) != 0;
    const QStringList blocked = SplitSettingList(Setting(Settings::kLangBlocked, Settings::kLangBlocked, ""));
    if (!spam && languageBlock && CharsetBlocked(start.charset, blocked))
        spam = true;

    v.outcome = spam ? ScreeningVerdict::Outcome::Spam : ScreeningVerdict::Outcome::NotSpam;
    v.mark = MarkHeaderValue(resultText);
    return v;
}

ScreeningVerdict JudgeMessage(const IMimePropertySet& headers, RBLChecker& rbl)
{
    JudgementStart start = StartJudgement(headers);
    if (start.verdict.outcome == ScreeningVerdict::Outcome::AlreadyMarked)
        return start.verdict;
    bool listed = false;
    QString resultText;
    if (start.received)
        listed = rbl.CheckRBL(*start.received, resultText) == 1;
    return EndJudgement(std::move(start), listed, resultText);
}

OpenedMessage OpenForScreening(IStoreFolder* folder, StoreMessageId id)
{
    OpenedMessage opened;
    opened.message = folder ? folder->OpenMessage(id) : nullptr;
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
    if (storeNamespace) {
        stored = storeNamespace->CommitMessages(messages, 2, target);
    } else {
        for (IMimeMessage* m : messages)
            stored.append(m->Commit(2));
    }
    for (std::size_t k = 0; k < which.size(); ++k)
        judged[which[k]].verdict.stored = stored.value(qsizetype(k));
}

} // namespace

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
        j.opened.headers->AppendProp(QString::fromLatin1(kMarkHeader), 0, j.verdict.mark);
        // Spam is marked and moved in one step: its marked copy goes straight into Spam.
        (toSpam ? intoSpam : inPlace).push_back(i);
    }
    CommitTogether(judged, inPlace, storeNamespace, nullptr);
    CommitTogether(judged, intoSpam, storeNamespace, spamFolder);
    for (auto& [folder, which] : markedSpam) {
        QList<StoreMessageId> ids;
        for (const std::size_t i : which) {
            judged[i].opened = {}; // the move finds the message by its id; the file is closed
            ids.append(judged[i].id);
        }
        const StoreStatus moved = storeNamespace->CopyMoveMessages(folder, spamFolder, ids, kCopyMoveMove);
        for (const std::size_t i : which)
            judged[i].verdict.stored = moved;
    }
    for (JudgedMessage& j : judged) {
        ScreeningVerdict& v = j.verdict;
        v.committed = v.stored.Ok();
        j.opened = {};
        std::optional<LogRedirect> redirect;
        if (j.log)
            redirect.emplace(j.log);
        if (!v.committed)
            WriteLog(QStringLiteral("[Store] %s\n"), v.stored.Text());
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
// Judges an opened message and, unless it is marked already, completes its screening.
ScreeningVerdict Screen(OpenedMessage opened, IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                        IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer)
{
    std::vector<JudgedMessage> judged(1);
    judged[0].verdict = JudgeMessage(*opened.headers, rbl);
    if (judged[0].verdict.outcome == ScreeningVerdict::Outcome::AlreadyMarked)
        return judged[0].verdict;
    judged[0].opened = std::move(opened);
    judged[0].folder = folder;
    judged[0].id = id;
    CompleteScreenings(judged, storeNamespace, spamFolder, announcer);
    return judged[0].verdict;
}
} // namespace

ScreeningVerdict ScreenMessage(IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                               IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer)
{
    OpenedMessage opened = OpenForScreening(folder, id);
    if (!opened.headers)
        return {};
    return Screen(std::move(opened), folder, id, storeNamespace, spamFolder, rbl, announcer);
}

bool RescreenTakes(const IMimePropertySet& headers, Rescreen which)
{
    const std::optional<QString> mark = headers.GetProp(QString::fromLatin1(kMarkHeader), 0);
    const bool rblOn = Flag(Settings::kRBL, Settings::kDefaultRBLEnabled) != 0;
    return ScanTakes(mark, rblOn) && (which == Rescreen::UnmarkedToo || mark);
}

ScreeningVerdict::Outcome RescreenOutcome(const ScreeningVerdict& v)
{
    if (v.outcome != ScreeningVerdict::Outcome::AlreadyMarked && !v.committed)
        return ScreeningVerdict::Outcome::Unreadable;
    return v.outcome;
}

ScreeningVerdict::Outcome RescreenMessage(IStoreFolder* folder, StoreMessageId id, Rescreen which,
                                          IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                                          RBLChecker& rbl, Announcer* announcer)
{
    OpenedMessage opened = OpenForScreening(folder, id);
    if (!opened.headers)
        return ScreeningVerdict::Outcome::Unreadable;
    if (!RescreenTakes(*opened.headers, which))
        return ScreeningVerdict::Outcome::AlreadyMarked;
    return RescreenOutcome(Screen(std::move(opened), folder, id, storeNamespace, spamFolder, rbl, announcer));
}
