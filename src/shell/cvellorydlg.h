#pragma once

#include "mailclient.h"
#include "popup/dlgmsn.h"
#include "popupannouncer.h"
#include "tray.h"
#include "screening/notificationscreener.h"
#include "settings/dlgabout.h"
#include "settings/dlgmail.h"
#include "settings/dlgmsg.h"
#include "settings/dlgoption.h"
#include "settings/dlgrbl.h"
#include "store/folderwatcher.h"
#include "store/watchingsteps.h"

#include <QBasicTimer>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QRect>
#include <QSystemTrayIcon>

class ImapTrayWatch;
class QLabel;
class QPushButton;
class RBLChecker;

// The main window: the options window and the hub of the run. It owns the folder watch and
// screens every message the store reports, owns the popup that announces good mail, answers
// the tray icon's gestures and the hook library's requests, and ends the run on Close. For
// most of the run it is hidden and only the tray icon shows; where no tray host exists it
// minimises to the taskbar instead, so that it can always be reached.
class CVelloryDlg : public QDialog {
    Q_OBJECT
public:
    // Command ids.
    static constexpr int kCmdApply = 1;
    static constexpr int kCmdHide = 2;
    static constexpr int kCmdStartWatching = 1000;
    static constexpr int kCmdStopWatching = 1001;
    static constexpr int kCmdClose = 32772;
    static constexpr int kCmdOptions = 32773;
    // Timers: the tray icon and the update launcher; a single click against a double click.
    static constexpr int kTimerTray = 1;
    static constexpr int kTimerClick = 109;
    static constexpr int kTrayTickMs = 1000;

    // `commandLine`: the program's own arguments joined by one blank. Creating the window
    // starts watching, embeds the options sheet and lays the popup out. With `imap` (not
    // owned; [Store] Backend=imap) the window watches that account instead of the Maildir.
    CVelloryDlg(const QString& commandLine, RBLChecker& rbl, ImapTrayWatch* imap = nullptr);
    ~CVelloryDlg() override;

    // Shows the window and runs until Close; returns the dialog's result (1 after Close). The
    // popup is a window of its own that takes clicks during the run, so the run is a loop of
    // its own rather than an application-modal one.
    int RunModal();
    void OnCommand(int id);
    // A running instance's answer to a later start: the window restored and in front.
    void BringToFront();

    QSystemTrayIcon& TrayIcon() { return m_tray.Icon(); }
    CDlgMSN& Popup() { return m_popup; }
    const FolderWatcher& Watcher() const { return m_watcher; }
    CDlgOption& Sheet() { return m_sheet; }
    CDlgMail& MailPage() { return m_pageMail; }
    // What the window says of the store: "No Maildir at …", what keeps the IMAP account from
    // being watched, or empty.
    QString StoreStateText() const;
    bool IsTrayTimerActive() const { return m_timerTray.isActive(); }
    // What the window and the tray's tooltip show of the blacklists' DNS: empty while the
    // zones answer, else RBLChecker::DnsStatus.
    QString DnsStatusShown() const { return m_dnsStatus.text(); }

protected:
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    // Enter is Apply and leaves the window open; Escape is Hide.
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

private:
    // The desktop's share of starting and stopping the watch.
    // While `storeOnly` is set (a new Maildir), the mail client and the hook are left alone.
    class ShellSteps : public WatchingSteps {
    public:
        explicit ShellSteps(CVelloryDlg& dlg) : m_dlg(dlg) {}
        void LoadHook() override
        {
            if (!storeOnly)
                m_dlg.m_mailClient.LoadHook(&m_dlg);
        }
        void RestartMailClient() override
        {
            if (!storeOnly)
                m_dlg.m_mailClient.RestartClient();
        }
        void StartTimer() override { m_dlg.m_timerTray.start(kTrayTickMs, &m_dlg); }
        void StopTimer() override { m_dlg.m_timerTray.stop(); }
        void UnloadHook() override
        {
            if (!storeOnly)
                m_dlg.m_mailClient.UnloadHook();
        }
        bool storeOnly = false;

    private:
        CVelloryDlg& m_dlg;
    };

    void OnInitDialog();
    void StartWatching();
    void StopWatching();
    // The watch over a new Maildir: folders, Spam folder and catch-up, nothing else.
    void RestartStoreSide();
    // "No Maildir at …" in the window and the tray icon's tooltip, or nothing.
    void ShowStoreState();
    void EmbedOptionsSheet();
    void OnOK();
    void OnCancel();
    void OnCloseApp();
    void OnOptions();
    void OnTimer(int id);
    void OnTrayNotify(quintptr wParam, qintptr lParam);
    void ShowDnsStatus(const QString& status);
    // The product name, then the store's state and the DNS outage, each when there is one.
    void ShowTrayToolTip();

    const QString m_strCommandLine;
    // Before the watcher, whose steps use them until it is gone.
    QBasicTimer m_timerTray;
    QBasicTimer m_timerClick;
    MailClientControl m_mailClient;
    ShellSteps m_steps{*this};
    FolderWatcher m_watcher{this, &m_steps};
    QIcon m_hIcon;
    CDlgOption m_sheet;
    CDlgRBL m_pageRBL;
    CDlgMsg m_pageMsg;
    CDlgMail m_pageMail;
    CDlgAbout m_pageGeneral;
    CDlgMSN m_popup;
    PopupAnnouncer m_announcer{m_popup};
    NotificationScreener m_screener;
    QFont m_fontTitle;
    QLabel* m_storeState = nullptr; // child of this
    int m_bClickPending = 1;
    bool m_bFirstPaint = true;
    Tray m_tray;
    RBLChecker& m_rbl;
    ImapTrayWatch* m_imap;   // null: the Maildir is watched
    QLabel m_dnsStatus;      // beside the title; hidden while the zones answer
};
