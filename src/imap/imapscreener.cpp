#include "imapscreener.h"

#include "imapretries.h"
#include "rbl/rblcheck.h"
#include "secretservice.h"
#include "base/log.h"
#include "screening/announcer.h"
#include "screening/modesupport.h"
#include "screening/retryqueue.h"
#include "screening/screeningrules.h"
#include "screening/screenmessage.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "store/mimeheaders.h"

#include <QHash>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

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

// Runs `step` over all of `uids` in one command; when that fails, over each of them on its
// own, so that each failure is the message's own and the others go through. The UIDs that
// failed, with what failed.
QHash<quint32, QString> EachFailure(const QList<quint32>& uids, const std::function<QString(const QList<quint32>&)>& step)
{
    QHash<quint32, QString> failed;
    if (uids.isEmpty())
        return failed;
    const QString together = step(uids);
    if (together.isEmpty())
        return failed;
    if (uids.size() == 1) {
        failed.insert(uids.first(), together);
        return failed;
    }
    for (const quint32 uid : uids) {
        if (QString error = step({uid}); !error.isEmpty())
            failed.insert(uid, error);
    }
    return failed;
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

std::optional<HeldImapAccount> HoldImapAccount()
{
    std::optional<ImapAccount> account = LoadImapAccount();
    if (!account)
        return std::nullopt;
    std::unique_ptr<MaildirLock> lock = ClaimMaildir(account->statePath);
    if (!lock)
        return std::nullopt;
    return HeldImapAccount{std::move(*account), std::move(lock)};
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
        QList<quint32> pending = m_state.PendingMoves(folder);
        std::sort(pending.begin(), pending.end());
        const QHash<quint32, QString> failed = MovePending(folder, pending);
        for (const quint32 uid : pending) {
            if (failed.contains(uid))
                CountFailure(tally, folder, uid, failed.value(uid));
        }
    }
    QList<ImapMessageHeader> messages;
    if (QString error = m_session.FetchHeaders(m_state.ResumeUid(folder), &messages); !error.isEmpty())
        return error;

    // The next pass starts at the first message this one leaves, else at what arrives next.
    quint32 resume = std::max(folderState.uidNext, messages.isEmpty() ? 0u : messages.last().uid + 1);
    for (qsizetype first = 0; first < messages.size(); first += kImapBatch) {
        if (QString error = ScreenBatch(folder, folderState, messages.mid(first, kImapBatch), tally, resume);
            !error.isEmpty())
            return error;
    }
    m_state.SetResumeUid(folder, resume);
    return m_state.Save(m_statePath);
}

namespace {

// One message of a batch on its way through its screening.
struct BatchMessage {
    quint32 uid = 0;
    std::optional<FetchedHeaders> headers; // set when it is judged
    bool lastTry = false;
    ScreeningVerdict verdict;
    QByteArray lines;   // its log lines, written with the batch's in UID order
    QString failure;    // what failed of its keywords or its move
    bool ended = false; // passed over, or waiting for DNS: counted, nothing more is done
};

} // namespace

QString ImapScreener::ScreenBatch(const QString& folder, const ImapFolderState& folderState,
                                  const QList<ImapMessageHeader>& batch, ScanTally& tally, quint32& resume)
{
    // The settings are read once for the batch, as a scan's turn reads them.
    const SettingsSnapshot settings;
    const bool rblEnabled = RblEnabled();
    std::vector<BatchMessage> items(std::size_t(batch.size()));
    std::vector<HeldJudgement> judging;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ImapMessageHeader& message = batch[qsizetype(i)];
        BatchMessage& item = items[i];
        item.uid = message.uid;
        item.ended = true;
        const std::optional<QString> known = m_state.Mark(folder, item.uid);
        if (!ImapTakes(known, message.flags, rblEnabled)) {
            if (!known)
                m_state.Record(folder, item.uid, QString::fromLatin1(kKeywordOnlyMark));
            item.verdict.outcome = ScreeningVerdict::Outcome::AlreadyMarked;
        } else if (m_retries && !m_retries->Due(folder, item.uid)) {
            // Its lookups went unanswered before and its wait is not over: it stays where the
            // next pass resumes.
            item.verdict.outcome = ScreeningVerdict::Outcome::WaitsForDns;
            resume = std::min(resume, item.uid);
        } else {
            item.ended = false;
            item.headers.emplace(message.header);
            item.lastTry = m_retries && m_retries->IsLastTry(folder, item.uid);
        }
    }
    for (const BatchMessage& item : items) {
        if (!item.ended)
            judging.push_back(HeldJudgement{&*item.headers, item.lastTry, {}, {}});
    }
    JudgeMessages(judging, m_rbl);

    const bool canMove = !folderState.readOnly && !m_spam.name.isEmpty() && folder != m_spam.name;
    const bool keywords = m_settings.keywords && folderState.keywordsAllowed && !folderState.readOnly;
    QList<quint32> clean, spam; // judged, to be keyworded
    auto judged = judging.begin();
    for (BatchMessage& item : items) {
        if (item.ended)
            continue;
        item.verdict = judged->verdict;
        if (item.verdict.outcome == ScreeningVerdict::Outcome::WaitsForDns) {
            const QString when = m_retries
                ? QStringLiteral("; screened again in ") + WaitText(m_retries->Put(folder, item.uid))
                : QStringLiteral("; screened again by a later pass");
            item.lines = judged->held.health
                + FormatLogLine(QStringLiteral("[Retry] %s\n"),
                                NoAnswerText(MessageName(folder, item.uid), item.verdict.unanswered) + when);
            item.ended = true;
            resume = std::min(resume, item.uid);
        } else {
            item.lines = judged->held.lines;
            if (m_retries)
                m_retries->Remove(folder, item.uid);
            if (keywords && item.verdict.outcome == ScreeningVerdict::Outcome::NotSpam)
                clean << item.uid;
            else if (keywords && item.verdict.outcome == ScreeningVerdict::Outcome::Spam)
                spam << item.uid;
        }
        ++judged;
    }

    // The keywords first, each set of them in one command; a message whose keywords failed is
    // neither recorded nor moved, and the next pass screens it again.
    QHash<quint32, QString> failed = EachFailure(clean, [this](const QList<quint32>& uids) {
        return m_session.AddFlags(uids, {QString::fromLatin1(kScreenedKeyword)});
    });
    failed.insert(EachFailure(spam, [this](const QList<quint32>& uids) {
        return m_session.AddFlags(uids, {QString::fromLatin1(kScreenedKeyword), QString::fromLatin1(kJunkKeyword)});
    }));
    // Then the marks, saved durably before any move: a move kept as pending until done is
    // made by a later pass after a failure or a crash.
    QList<quint32> toMove;
    bool recorded = false;
    for (BatchMessage& item : items) {
        if (item.ended)
            continue;
        item.failure = failed.value(item.uid);
        if (!item.failure.isEmpty())
            continue;
        const bool moves = item.verdict.outcome == ScreeningVerdict::Outcome::Spam && canMove;
        m_state.Record(folder, item.uid, item.verdict.mark);
        m_state.SetMovePending(folder, item.uid, moves);
        recorded = true;
        if (moves)
            toMove << item.uid;
    }
    if (recorded) {
        if (QString error = m_state.Save(m_statePath); !error.isEmpty())
            return error;
    }
    const QHash<quint32, QString> unmoved = MovePending(folder, toMove);

    QByteArray lines;
    for (BatchMessage& item : items) {
        if (!item.ended && item.verdict.outcome == ScreeningVerdict::Outcome::Spam && !canMove) {
            const LogRedirect redirect(&item.lines);
            WriteLog(QStringLiteral("[Spam] %s\n"), QStringLiteral("no usable Spam folder: the message stays in ") + folder);
        }
        lines += item.lines;
    }
    WriteLogLines(lines);
    for (BatchMessage& item : items) {
        if (!item.ended && item.failure.isEmpty())
            item.failure = unmoved.value(item.uid);
        if (!item.failure.isEmpty()) {
            CountFailure(tally, folder, item.uid, item.failure);
            // Not marked: the next pass screens it again. Marked, its move is pending instead.
            if (!m_state.Mark(folder, item.uid))
                resume = std::min(resume, item.uid);
            continue;
        }
        tally.Count(item.verdict.outcome);
        if (!item.ended && item.verdict.outcome == ScreeningVerdict::Outcome::NotSpam && item.verdict.notify
            && m_announcer)
            m_announcer->ShowPopup(item.verdict.notificationText);
    }
    return {};
}

QHash<quint32, QString> ImapScreener::MovePending(const QString& folder, const QList<quint32>& uids)
{
    QHash<quint32, QString> failed = EachFailure(uids, [this](const QList<quint32>& some) { return MoveToSpam(some); });
    if (failed.size() == uids.size())
        return failed;
    for (const quint32 uid : uids) {
        if (!failed.contains(uid))
            m_state.SetMovePending(folder, uid, false);
    }
    if (QString error = m_state.Save(m_statePath); !error.isEmpty()) {
        for (const quint32 uid : uids) {
            if (!failed.contains(uid))
                failed.insert(uid, error);
        }
    }
    return failed;
}

QString ImapScreener::MoveToSpam(const QList<quint32>& uids)
{
    if (!m_spam.exists) {
        if (QString error = m_session.Create(m_spam.name); !error.isEmpty())
            return error;
        m_spam.exists = true;
    }
    bool removed = false;
    return m_session.Move(uids, m_spam.name, &removed);
}
