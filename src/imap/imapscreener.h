#pragma once

#include "imapsession.h"
#include "imapsettings.h"
#include "imapstate.h"
#include "spamfolder.h"
#include "store/maildirlock.h"
#include "screening/scanpipeline.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class Announcer;
class ImapRetries;
class RBLChecker;

// How many fetched messages are screened together (ImapScreener::ScreenFolder): enough that
// their lookups overlap and the state file, rewritten per batch, costs little per message.
inline constexpr qsizetype kImapBatch = 256;

// The keywords a screened message gets where the folder allows new keywords.
inline constexpr char kScreenedKeyword[] = "$VelloryScreened";
inline constexpr char kJunkKeyword[] = "$Junk";
// The mark kept for a message that carries kScreenedKeyword but is not in the state (the
// folder was renumbered, or the state was lost): screened before, its mark not known here.
inline constexpr char kKeywordOnlyMark[] = "$VelloryScreened";

// Whether a fetched message is judged: not when the state holds its mark (an empty mark only
// while the RBL check is off, as a scan of a Maildir takes it), nor when it carries the
// program's keyword. Pure.
bool ImapTakes(const std::optional<QString>& stateMark, const QStringList& flags, bool rblEnabled);

// The account's settings and what has been screened in it.
struct ImapAccount {
    ImapSettings settings;
    ImapState state;
    QString statePath;
};
// Read from the settings file and the state file; std::nullopt with the reason in *error
// (settings that cannot be used, a state that cannot be read).
std::optional<ImapAccount> LoadImapAccount(QString* error);
// The same, printing "vellory: IMAP: <reason>" on stderr when it fails.
std::optional<ImapAccount> LoadImapAccount();

// An account loaded by LoadImapAccount() and held by this process: one process screens an
// account at a time, as one screens a Maildir.
struct HeldImapAccount {
    ImapAccount account;
    std::unique_ptr<MaildirLock> lock;
};
// std::nullopt after printing why on stderr (the mode then exits with status 2).
std::optional<HeldImapAccount> HoldImapAccount();

// Connects and logs in with the secret from its source (secretservice.h: ObtainSecret); empty,
// or what failed.
QString OpenScreeningSession(ImapSession& session, const ImapSettings& settings);

// Screens the folders of an IMAP account over a logged-in session: per folder, the messages
// from the state's resume UID on (ImapState::ResumeUid) have their headers fetched with
// BODY.PEEK (\Seen is never set), are judged by the screening of a Maildir message and logged
// with its lines, up to kImapBatch of them side by side (their lines together per message, in
// UID order). A screened message gets kScreenedKeyword (and kJunkKeyword for spam) where
// the folder's PERMANENTFLAGS allows keywords and the settings do not turn them off; its mark
// goes into the state, saved durably before it is moved; spam is then moved into the spam
// folder (spamfolder.h, created at the first move where missing), its move kept pending in the
// state until done, so that a later pass completes a move that failed. One that waits for DNS
// answers, or whose marking failed, is left for a later pass, which resumes at it. With
// `retries` (a watch), one that waits for DNS is tried again only when its wait is over, its
// last try taking what the zones that answered said (imapretries.h); without (a scan), every
// pass tries it again.
// A message judged not spam is announced once its mark is kept (notifications on, an
// announcer given), on the calling thread.
class ImapScreener {
public:
    // `announcer` may be null: nothing is announced. Not owned.
    ImapScreener(ImapSession& session, const ImapSettings& settings, ImapState& state, const QString& statePath,
                 RBLChecker& rbl, ImapRetries* retries = nullptr, Announcer* announcer = nullptr);

    // Lists the folders to choose the spam folder; empty, or what failed.
    QString FindSpamFolder();
    // One pass over `folder`, counted into `tally` (a failed message's text into its
    // failures). Empty, or what failed of the connection or the state file: the pass stopped
    // there, and what it screened before is kept.
    QString ScreenFolder(const QString& folder, ScanTally& tally);

private:
    // Screens messages of one fetch together: their lookups run side by side, the keywords go
    // out a command per set of them, the marks are saved durably once, then the spam is moved
    // in one command and the state saved again; the lines are logged per message, in UID order.
    QString ScreenBatch(const QString& folder, const ImapFolderState& folderState,
                        const QList<ImapMessageHeader>& batch, ScanTally& tally, quint32& resume);
    // Moves spam whose move is pending, then takes the ones moved off the pending ones and
    // saves the state. The UIDs that failed, with what failed; their moves stay pending.
    QHash<quint32, QString> MovePending(const QString& folder, const QList<quint32>& uids);
    QString MoveToSpam(const QList<quint32>& uids);

    ImapSession& m_session;
    ImapSettings m_settings;
    ImapState& m_state;
    QString m_statePath;
    RBLChecker& m_rbl;
    ImapRetries* m_retries;
    Announcer* m_announcer;
    SpamFolderChoice m_spam;
};
