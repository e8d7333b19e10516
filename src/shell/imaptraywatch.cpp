/*
 * Runs the watch over one IMAP account between a start and a stop, with the desktop's steps called
 * around it whether or not the account could be loaded. Announcements arrive on the watch's thread
 * and are queued to the popup's, so the popup pointer is set before the watch starts and cleared
 * only once the watch is destroyed.
 */
#include "imaptraywatch.h"

#include "imap/imapscreener.h"
#include "imap/imapstate.h"
#include "popup/dlgmsn.h"
#include "base/log.h"
#include "store/watchingsteps.h"

#include <QMetaObject>

QString ImapTrayWatch::AccountPath()
{
    return ImapState::PathFor(ReadImapSettings().settings);
}

void ImapTrayWatch::StartWatching(WatchingSteps& steps, CDlgMSN& popup)
{
    if (m_started)
        return;
    // Set before the account is loaded, so a start that finds no usable account still counts and
    // StopWatching unloads the hook.
    m_started = true;
    steps.LoadHook();
    std::optional<ImapAccount> account = LoadImapAccount(&m_problem);
    if (account) {
        m_popup = &popup;
        m_watch = std::make_unique<ImapWatch>(std::move(account->settings), std::move(account->state),
                                              std::move(account->statePath), this);
        m_watch->Start();
    } else {
        WriteLog(QStringLiteral("[IMAP] %s\n"), m_problem + QStringLiteral(": no account is watched"));
    }
    steps.RestartMailClient();
    steps.StartTimer();
}

void ImapTrayWatch::StopWatching(WatchingSteps& steps)
{
    steps.StopTimer();
    if (!m_started)
        return;
    m_started = false;
    m_watch.reset();
    m_popup = nullptr;
    steps.UnloadHook();
}

QString ImapTrayWatch::StateText() const
{
    return m_watch ? QString() : QStringLiteral("IMAP: ") + m_problem;
}

void ImapTrayWatch::ShowPopup(const QString& text)
{
    // Dropped when the popup is gone before its thread takes the call.
    QMetaObject::invokeMethod(m_popup, [popup = m_popup, text] { popup->ShowPopup(text); }, Qt::QueuedConnection);
}
