#include "imapscreener.h"

#include "imapretries.h"
#include "rbl/rblcheck.h"
#include "secretservice.h"
#include "base/log.h"
#include "screening/announcer.h"
#include "screening/retryqueue.h"
#include "screening/screeningrules.h"
#include "screening/screenmessage.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "store/mimeheaders.h"

#include <algorithm>
#include <cstdio>

namespace {

// A fetched header block as the screening reads it; nothing is ever added to a server's message.
class FetchedHeaders : public IMimePropertySet {
public:
    explicit FetchedHeaders(const QByteArray& block)
        : m_fields(block) {}
    std::optional<QString> GetProp(const QString& name, quint32 flags) const override
    {
        return m_fields.Get(name, flags);
    }
    bool AppendProp(const QString&, quint32, const QString&) override { return false; }

private:
    MimeHeaderFields m_fields;
};

bool RblEnabled()
{
    return ReadSettingInt(QString::fromLatin1(Settings::kRBL), QString::fromLatin1(Settings::kEnabled),
                          Settings::kDefaultRBLEnabled)
        != 0;
}

QString MessageName(const QString& folder, quint32 uid)
{
    return QStringLiteral("%1 UID %2").arg(folder).arg(uid);
}

void CountFailure(ScanTally& tally, const QString& folder, quint32 uid, const QString& failure)
{
    tally.Count(ScreeningVerdict::Outcome::Unreadable);
    tally.failures << MessageName(folder, uid) + QStringLiteral(": ") + failure;
}

} // namespace

bool ImapTakes(const std::optional<QString>& stateMark, const QStringList& flags, bool rblEnabled)
{
    if (stateMark)
        return ScanTakes(stateMark, rblEnabled);
    return !flags.contains(QString::fromLatin1(kScreenedKeyword), Qt::CaseInsensitive);
}

std::optional<ImapAccount> LoadImapAccount(QString* error)
{
    const ImapSettingsResult read = ReadImapSettings();
    *error = read.error;
    std::optional<ImapState> state;
    const QString statePath = ImapState::PathFor(read.settings);
    if (error->isEmpty())
        state = ImapState::Load(statePath, error);
    if (!state)
        return std::nullopt;
    return ImapAccount{read.settings, std::move(*state), statePath};
}

std::optional<ImapAccount> LoadImapAccount()
{
    QString error;
    std::optional<ImapAccount> account = LoadImapAccount(&error);
    if (!account)
        std::fprintf(stderr, "vellory: IMAP: %s\n", qPrintable(error));
    return account;
}

QString OpenScreeningSession(ImapSession& session, const ImapSettings& settings)
{
    Secret secret = ObtainSecret(settings);
    QString error = secret.error;
    if (error.isEmpty())
        error = session.Connect();
    if (error.isEmpty())
        error = session.Login(secret.value);
    Forget(secret);
    return error;
}

ImapScreener::ImapScreener(ImapSession& session, const ImapSettings& settings, ImapState& state,
                           const QString& statePath, RBLChecker& rbl, ImapRetries* retries,
                           Announcer* announcer)
    : m_session(session)
    , m_settings(settings)
    , m_state(state)
    , m_statePath(statePath)
    , m_rbl(rbl)
    , m_retries(retries)
    , m_announcer(announcer)
{
}

QString ImapScreener::FindSpamFolder()
{
    QList<ImapFolder> folders;
    const QString error = m_session.ListFolders(&folders);
    if (error.isEmpty())
        m_spam = ChooseSpamFolder(folders, m_settings.spamFolder);
    return error;
}

QString ImapScreener::ScreenFolder(const QString& folder, ScanTally& tally)
{
    ImapFolderState folderState;
    if (QString error = m_session.Select(folder, &folderState); !error.isEmpty())
        return error;
    if (m_state.SetUidValidity(folder, folderState.uidValidity)) {
        WriteLog(QStringLiteral("[IMAP] %s\n"),
                 QStringLiteral("%1 was renumbered (UIDVALIDITY %2): screening it again")
                     .arg(folder)
                     .arg(folderState.uidValidity));
        if (m_retries)
            m_retries->ForgetFolder(folder);
    }
    // Spam an earlier pass judged but did not get moved (a UID no longer there moves nothing).
    if (!folderState.readOnly && folder != m_spam.name) {
        // One that fails again is counted as failed and waits for the next pass; the new mail
        // is screened all the same.
        for (const quint32 uid : m_state.PendingMoves(folder)) {
            if (QString error = MovePending(folder, uid); !error.isEmpty())
                CountFailure(tally, folder, uid, error);
        }
    }
    QList<ImapMessageHeader> messages;
    if (QString error = m_session.FetchHeaders(m_state.ResumeUid(folder), &messages); !error.isEmpty())
        return error;

    // The next pass starts at the first message this one leaves, else at what arrives next.
    quint32 resume = std::max(folderState.uidNext, messages.isEmpty() ? 0u : messages.last().uid + 1);
    for (const ImapMessageHeader& m : messages) {
        if (QString error = ScreenOne(folder, folderState, m, tally, resume); !error.isEmpty())
            return error;
    }
    m_state.SetResumeUid(folder, resume);
    return m_state.Save(m_statePath);
}

QString ImapScreener::ScreenOne(const QString& folder, const ImapFolderState& folderState,
                                const ImapMessageHeader& message, ScanTally& tally, quint32& resume)
{
    const quint32 uid = message.uid;
    const std::optional<QString> known = m_state.Mark(folder, uid);
    if (!ImapTakes(known, message.flags, RblEnabled())) {
        if (!known)
            m_state.Record(folder, uid, QString::fromLatin1(kKeywordOnlyMark));
        tally.Count(ScreeningVerdict::Outcome::AlreadyMarked);
        return {};
    }

    // Its lookups went unanswered before and its wait is not over: it stays where the next
    // pass resumes.
    if (m_retries && !m_retries->Due(folder, uid)) {
        tally.Count(ScreeningVerdict::Outcome::WaitsForDns);
        resume = std::min(resume, uid);
        return {};
    }
    QByteArray lines;
    ScreeningVerdict v;
    {
        const LogRedirect redirect(&lines);
        v = JudgeMessage(FetchedHeaders(message.header), m_rbl, m_retries && m_retries->IsLastTry(folder, uid));
    }
    if (v.outcome == ScreeningVerdict::Outcome::WaitsForDns) {
        const QString when = m_retries ? QStringLiteral("; screened again in ") + WaitText(m_retries->Put(folder, uid))
                                       : QStringLiteral("; screened again by a later pass");
        lines += FormatLogLine(QStringLiteral("[Retry] %s\n"), NoAnswerText(MessageName(folder, uid), v.unanswered) + when);
        WriteLogLines(lines);
        tally.Count(v.outcome);
        resume = std::min(resume, uid);
        return {};
    }
    if (m_retries)
        m_retries->Remove(folder, uid);

    const bool spam = v.outcome == ScreeningVerdict::Outcome::Spam;
    const bool canMove = !folderState.readOnly && !m_spam.name.isEmpty() && folder != m_spam.name;
    QString failure;
    if (m_settings.keywords && folderState.keywordsAllowed && !folderState.readOnly
        && v.outcome != ScreeningVerdict::Outcome::AlreadyMarked) {
        QStringList keywords{QString::fromLatin1(kScreenedKeyword)};
        if (spam)
            keywords << QString::fromLatin1(kJunkKeyword);
        failure = m_session.AddFlags(uid, keywords);
    }
    if (failure.isEmpty()) {
        m_state.Record(folder, uid, v.mark);
        // Its move is kept as pending until done, so a pass after a failure moves it still.
        m_state.SetMovePending(folder, uid, spam && canMove);
        if (QString error = m_state.Save(m_statePath); !error.isEmpty())
            return error;
        if (spam && canMove)
            failure = MovePending(folder, uid);
    }
    if (spam && !canMove) {
        const LogRedirect redirect(&lines);
        WriteLog(QStringLiteral("[Spam] %s\n"), QStringLiteral("no usable Spam folder: the message stays in ") + folder);
    }
    WriteLogLines(lines);
    if (!failure.isEmpty()) {
        CountFailure(tally, folder, uid, failure);
        // Not marked: the next pass screens it again. Marked, its move is pending instead.
        if (!m_state.Mark(folder, uid))
            resume = std::min(resume, uid);
        return {};
    }
    tally.Count(v.outcome);
    if (v.outcome == ScreeningVerdict::Outcome::NotSpam && v.notify && m_announcer)
        m_announcer->ShowPopup(v.notificationText);
    return {};
}

QString ImapScreener::MovePending(const QString& folder, quint32 uid)
{
    if (QString error = MoveToSpam(uid); !error.isEmpty())
        return error;
    m_state.SetMovePending(folder, uid, false);
    return m_state.Save(m_statePath);
}

QString ImapScreener::MoveToSpam(quint32 uid)
{
    if (!m_spam.exists) {
        if (QString error = m_session.Create(m_spam.name); !error.isEmpty())
            return error;
        m_spam.exists = true;
    }
    bool removed = false;
    return m_session.Move(uid, m_spam.name, &removed);
}
