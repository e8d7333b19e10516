/*
 * Keeps one IMAP account screened from a worker thread. Run opens a session, and Session logs in,
 * catches up on the folders, then alternates between screening, IDLE and polling until an error or
 * a stop; after an error Run connects again with a growing delay. The mutex guards the stop flag
 * and the pointer to the current session, through which Stop reaches a blocked IDLE from another
 * thread. Nothing here clears the stop flag, so a stopped watch cannot be started again.
 */
#include "imapwatch.h"

#include "imapscreener.h"
#include "imapsession.h"
#include "rbl/rblcheck.h"
#include "base/log.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>

namespace {

constexpr int kFirstDelayMs = 1000;
constexpr int kLongestDelayMs = 5 * 60 * 1000;
// IDLE is ended this often for the NOOP and the STATUS poll of the folders: well within the
// 25 minutes after which it must be re-issued, as servers end longer ones.
constexpr int kPollSeconds = 60;

// The folder IDLE watches: INBOX where it is among the folders (in any letter case, as IMAP
// names it), else the first of them.
QString IdleFolder(const QStringList& folders)
{
    for (const QString& f : folders) {
        if (f.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0)
            return f;
    }
    return folders.value(0, QStringLiteral("INBOX"));
}

void LogImap(const QString& text)
{
    WriteLog(QStringLiteral("[IMAP] %s\n"), text);
}

} // namespace

int ReconnectDelayMs(int attempt, double jitter)
{
    qint64 delay = kFirstDelayMs;
    // The loop ends once the limit is reached, so a large attempt number cannot overflow. Attempt
    // 3 gives 8000 ms, and a jitter of 0.5 adds half of a quarter, 9000 in all; from attempt 9 on
    // the base is 300000. The jitter comes after the limit, so the longest wait is 375000 ms.
    for (int i = 0; i < attempt && delay < kLongestDelayMs; ++i)
        delay *= 2;
    delay = std::min<qint64>(delay, kLongestDelayMs);
    return int(delay + qint64(double(delay) / 4 * std::clamp(jitter, 0.0, 1.0)));
}

int IdleSeconds(int pollSeconds, std::optional<std::chrono::milliseconds> untilRetry)
{
    if (!untilRetry)
        return pollSeconds;
    // Rounded up so that IDLE does not end just before the retry is due: 1500 ms gives 2 s. An
    // overdue retry gives 1.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*untilRetry).count();
    return int(std::clamp<qint64>(seconds, 1, pollSeconds));
}

ImapWatch::ImapWatch(ImapSettings settings, ImapState state, QString statePath, Announcer* announcer)
    : m_settings(std::move(settings))
    , m_state(std::move(state))
    , m_statePath(std::move(statePath))
    , m_announcer(announcer)
{
}

ImapWatch::~ImapWatch() { Stop(); }

void ImapWatch::Start()
{
    m_thread.reset(QThread::create([this] { Run(); }));
    m_thread->setObjectName(QStringLiteral("imap"));
    m_thread->start();
}

void ImapWatch::Stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        // Called under the lock, so Run cannot withdraw and destroy the session in the meantime.
        // An interrupt that comes just before IDLE starts still ends it.
        if (m_session)
            m_session->InterruptIdle();
    }
    m_wake.notify_all();
    // Waits without the lock, which Run needs to finish; holding it here would deadlock.
    if (m_thread)
        m_thread->wait();
    m_thread.reset();
}

bool ImapWatch::Stopping()
{
    const std::lock_guard lock(m_mutex);
    return m_stop;
}

bool ImapWatch::Pause(int ms)
{
    std::unique_lock lock(m_mutex);
    // True when the full time passed, false when stopped. The predicate also catches a stop set
    // before the wait began, whose notification would be missed.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

void ImapWatch::Run()
{
    int attempt = 0;
    while (!Stopping()) {
        ImapSession session(m_settings);
        {
            const std::lock_guard lock(m_mutex);
            m_session = &session;
        }
        const QString error = Session(session, &attempt);
        {
            // Withdrawn before the session disconnects, since InterruptIdle may only be called
            // while it is connected.
            const std::lock_guard lock(m_mutex);
            m_session = nullptr;
        }
        session.Disconnect();
        if (Stopping())
            break;
        // Session sets the count back to 0 after a login, so a lost connection is retried after
        // about a second, while repeated login failures wait longer each time.
        const int delay = ReconnectDelayMs(attempt++, QRandomGenerator::global()->generateDouble());
        LogImap(QStringLiteral("%1; connecting again in %2 s").arg(error).arg(double(delay) / 1000, 0, 'f', 1));
        if (!Pause(delay))
            break;
    }
}

QString ImapWatch::Session(ImapSession& session, int* attempt)
{
    if (QString error = OpenScreeningSession(session, m_settings); !error.isEmpty())
        return error;
    RBLChecker rbl;
    // The screener ends with this connection; the state and the retries are members of the watch
    // and carry over to the next one.
    ImapScreener screener(session, m_settings, m_state, m_statePath, rbl, &m_retries, m_announcer);
    if (QString error = screener.FindSpamFolder(); !error.isEmpty())
        return error;
    LogImap(QStringLiteral("logged in to %1:%2 as %3 (%4)")
                .arg(m_settings.host)
                .arg(m_settings.port)
                .arg(m_settings.user, session.Security()));
    *attempt = 0;

    // The catch-up: every folder from where its last pass left off.
    ScanTally tally;
    for (const QString& folder : m_settings.folders) {
        if (QString error = screener.ScreenFolder(folder, tally); !error.isEmpty())
            return error;
    }
    const QString idleFolder = IdleFolder(m_settings.folders);
    while (!Stopping()) {
        // INBOX selected, and what reached it since its last pass screened, before each IDLE.
        if (QString error = screener.ScreenFolder(idleFolder, tally); !error.isEmpty())
            return error;
        if (Stopping())
            break;
        ImapSession::IdleEnd end = ImapSession::IdleEnd::TimedOut;
        if (QString error = session.Idle(IdleSeconds(kPollSeconds, m_retries.UntilNext()), &end); !error.isEmpty())
            return error;
        if (end == ImapSession::IdleEnd::Interrupted)
            break;
        // Screens the idle folder again at once; the other folders wait for an IDLE that times
        // out.
        if (end == ImapSession::IdleEnd::Changed)
            continue;
        if (QString error = session.Noop(); !error.isEmpty())
            return error;
        for (const QString& folder : m_settings.folders) {
            if (folder == idleFolder)
                continue;
            ImapFolderState status;
            if (QString error = session.Status(folder, &status); !error.isEmpty())
                return error;
            // With a resume UID of 42, a UIDNEXT of 42 means nothing new and 43 means that UID 42
            // may have arrived. A resume UID left lower by a waiting message brings the folder up
            // on each poll. UIDVALIDITY is compared as well, because a renumbered folder can have
            // a lower UIDNEXT.
            if (status.uidNext > m_state.ResumeUid(folder) || status.uidValidity != m_state.UidValidity(folder)) {
                if (QString error = screener.ScreenFolder(folder, tally); !error.isEmpty())
                    return error;
            }
        }
    }
    return {};
}

int WatchImapAccount()
{
    // Declared before the watch and so destroyed after it: the account stays held until the worker
    // has ended.
    std::optional<HeldImapAccount> held = HoldImapAccount();
    if (!held)
        return 2;
    ImapAccount& account = held->account;
    ImapWatch watch(account.settings, std::move(account.state), account.statePath);
    watch.Start();
    QCoreApplication::exec();
    watch.Stop();
    return 0;
}
