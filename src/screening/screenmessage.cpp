#include "screenmessage.h"

#include "announcer.h"
#include "log.h"
#include "rbl/rblcheck.h"
#include "screeningrules.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

namespace {
QString Setting(const char* section, const char* key, const char* defaultText)
{
    return ReadSettingText(QString::fromLatin1(section), QString::fromLatin1(key), QString::fromUtf8(defaultText));
}

int Flag(const char* section, int defaultValue)
{
    return ReadSettingInt(QString::fromLatin1(section), QString::fromLatin1(Settings::kEnabled), defaultValue);
}

IMimePropertySet* RootHeaders(IMimeMessage& message)
{
    const std::optional<MimeBodyHandle> body = message.GetBody(kRootBody);
    return body ? message.BindToObject(*body) : nullptr;
}
} // namespace

ScreeningVerdict JudgeMessage(const IMimePropertySet& headers, RBLChecker& rbl)
{
    ScreeningVerdict v;
    const QString markName = QString::fromLatin1(kMarkHeader);
    if (const std::optional<QString> mark = headers.GetProp(markName, 0); mark && !mark->isEmpty()) {
        v.outcome = ScreeningVerdict::Outcome::AlreadyMarked;
        v.mark = *mark;
        return v;
    }

    const QString sender = headers.GetProp(QStringLiteral("From"), 0).value_or(QString());
    const QString charset = headers.GetProp(QStringLiteral("par:content-type:charset"), 0).value_or(QString());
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
    v.notificationText = FillNotificationText(templ, subject, sender, charset);

    bool spam = false;
    QString resultText;
    if (const std::optional<QString> received = headers.GetProp(QStringLiteral("received"), kPropAllInstances))
        spam = rbl.CheckRBL(*received, resultText) == 1;

    const bool languageBlock = Flag(Settings::kLangBlocked, Settings::kDefaultLangBlockedEnabled) != 0;
    const QStringList blocked = SplitSettingList(Setting(Settings::kLangBlocked, Settings::kLangBlocked, ""));
    if (!spam && languageBlock && CharsetBlocked(charset, blocked))
        spam = true;

    v.outcome = spam ? ScreeningVerdict::Outcome::Spam : ScreeningVerdict::Outcome::NotSpam;
    v.mark = MarkHeaderValue(resultText);
    return v;
}

ScreeningVerdict ScreenMessage(IStoreFolder* folder, StoreMessageId id, IStoreNamespace* storeNamespace,
                               IStoreFolder* spamFolder, RBLChecker& rbl, Announcer* announcer)
{
    ScreeningVerdict v;
    std::unique_ptr<IMimeMessage> message = folder ? folder->OpenMessage(id) : nullptr;
    if (!message)
        return v;
    IMimePropertySet* headers = RootHeaders(*message);
    if (!headers)
        return v;

    v = JudgeMessage(*headers, rbl);
    if (v.outcome == ScreeningVerdict::Outcome::AlreadyMarked)
        return v;

    headers->AppendProp(QString::fromLatin1(kMarkHeader), 0, v.mark);
    v.committed = message->Commit(2);
    const bool spam = v.outcome == ScreeningVerdict::Outcome::Spam;
    if (!spam && v.notify && announcer)
        announcer->ShowPopup(v.notificationText);
    // The move finds the message by its id, which the marked copy keeps; the file is closed.
    message.reset();

    if (spam) {
        if (spamFolder && storeNamespace)
            storeNamespace->CopyMoveMessages(folder, spamFolder, {id}, kCopyMoveMove);
        else
            WriteLog(QStringLiteral("[Spam] %s\n"),
                     QStringLiteral("no usable Spam folder: the message stays in ") + folder->Path());
    }
    return v;
}

ScreeningVerdict::Outcome RescreenMessage(IStoreFolder* folder, StoreMessageId id, Rescreen which,
                                          IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                                          RBLChecker& rbl, Announcer* announcer)
{
    using Outcome = ScreeningVerdict::Outcome;
    std::optional<QString> mark;
    {
        const std::unique_ptr<IMimeMessage> message = folder->OpenMessage(id);
        const IMimePropertySet* headers = message ? RootHeaders(*message) : nullptr;
        if (!headers)
            return Outcome::Unreadable;
        mark = headers->GetProp(QString::fromLatin1(kMarkHeader), 0);
    }
    const bool rblOn = Flag(Settings::kRBL, Settings::kDefaultRBLEnabled) != 0;
    if (!ScanTakes(mark, rblOn) || (which == Rescreen::EmptyMarksOnly && !mark))
        return Outcome::AlreadyMarked;
    const ScreeningVerdict v = ScreenMessage(folder, id, storeNamespace, spamFolder, rbl, announcer);
    // Read a moment ago, gone or unreadable now: the one screening is what failed.
    if (v.outcome != Outcome::AlreadyMarked && !v.committed)
        return Outcome::Unreadable;
    return v.outcome;
}
