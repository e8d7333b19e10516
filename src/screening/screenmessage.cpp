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

void CompleteScreenings(std::vector<JudgedMessage>& judged, IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                        Announcer* announcer)
{
    QList<IMimeMessage*> messages;
    for (JudgedMessage& j : judged) {
        j.opened.headers->AppendProp(QString::fromLatin1(kMarkHeader), 0, j.verdict.mark);
        messages.append(j.opened.message.get());
    }
    QList<bool> committed;
    if (storeNamespace) {
        committed = storeNamespace->CommitMessages(messages, 2);
    } else {
        for (IMimeMessage* m : messages)
            committed.append(m->Commit(2));
    }
    QList<std::pair<IStoreFolder*, QList<StoreMessageId>>> spamByFolder;
    for (qsizetype i = 0; i < qsizetype(judged.size()); ++i) {
        JudgedMessage& j = judged[size_t(i)];
        ScreeningVerdict& v = j.verdict;
        v.committed = committed.value(i);
        // The move finds the message by its id, which the marked copy keeps; the file is closed.
        j.opened = {};
        if (v.outcome != ScreeningVerdict::Outcome::Spam) {
            if (v.notify && announcer)
                announcer->ShowPopup(v.notificationText);
        } else if (spamFolder && storeNamespace) {
            const auto same = [&j](const auto& entry) { return entry.first == j.folder; };
            const auto it = std::find_if(spamByFolder.begin(), spamByFolder.end(), same);
            (it == spamByFolder.end() ? spamByFolder.emplace_back(j.folder, QList<StoreMessageId>{}) : *it)
                .second.append(j.id);
        } else {
            std::optional<LogRedirect> redirect;
            if (j.log)
                redirect.emplace(j.log);
            WriteLog(QStringLiteral("[Spam] %s\n"),
                     QStringLiteral("no usable Spam folder: the message stays in ") + j.folder->Path());
        }
    }
    for (const auto& [folder, ids] : spamByFolder)
        storeNamespace->CopyMoveMessages(folder, spamFolder, ids, kCopyMoveMove);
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
