#include "cvelloryapp.h"

#include "cvellorydlg.h"
#include "imaptraywatch.h"
#include "popup/desktopnotifications.h"
#include "programicon.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "screening/modesupport.h"
#include "settings/settings.h"
#include "instance/singleinstance.h"
#include "instance/stopsignals.h"

#include <QDialog>
#include <QMessageBox>
#include <QThread>

#include <cstdio>

namespace {

// How long an uninstall request leaves the closing instance before this process ends.
constexpr unsigned long kUninstallWaitMs = 2000;

} // namespace

bool IsUninstallRequest(const QString& commandLine)
{
    return commandLine.compare(QLatin1String("-uninstall"), Qt::CaseInsensitive) == 0;
}

void CloseFromOutside(CVelloryDlg& dlg)
{
    // A message box runs an event loop of its own, inside the run's; the run ends only once
    // it has returned, so every open box is dismissed first, as its Escape would.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->done(QDialog::Rejected);
        else
            modal->close();
        if (QApplication::activeModalWidget() == modal)
            break; // it refuses to go; Close still ends the run once it has
    }
    dlg.OnCommand(CVelloryDlg::kCmdClose);
}

void AnswerInstanceRequests(SingleInstance& instance, CVelloryDlg& dlg)
{
    QObject::connect(&instance, &SingleInstance::RequestReceived, &dlg, [&dlg](SingleInstance::Request request) {
        if (request == SingleInstance::Request::Close)
            CloseFromOutside(dlg);
        else
            dlg.BringToFront();
    });
}

CVelloryApp::CVelloryApp(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("vellory"));
    setApplicationDisplayName(QStringLiteral("Vellory"));
    setDesktopFileName(QStringLiteral("vellory"));
    setWindowIcon(ProgramIcon());
    // The run ends with Close, not when the last window hides into the tray.
    setQuitOnLastWindowClosed(false);
}

QString CVelloryApp::CommandLine() const { return arguments().mid(1).join(QLatin1Char(' ')); }

int CVelloryApp::InitInstance()
{
    const ResolverLibrary resolver;
    if (!resolver.ok()) {
        QMessageBox::warning(nullptr, applicationDisplayName(),
                             tr("Resolver library initialization failed."));
        return 1;
    }

    // From the start: a signal that comes before the window is made waits in the pipe until
    // the run's loop takes it.
    const StopSignals stop;
    const QString commandLine = CommandLine();
    SingleInstance instance;
    if (IsUninstallRequest(commandLine)) {
        if (instance.ClaimInstance(SingleInstance::Request::Close, false) == SingleInstance::Claim::Failed)
            std::fprintf(stderr, "vellory: %s\n", qPrintable(instance.ErrorText()));
        QThread::msleep(kUninstallWaitMs);
        return 0;
    }
    switch (instance.ClaimInstance(SingleInstance::Request::Show, true)) {
    case SingleInstance::Claim::Delivered:
        if (instance.RunningHeadless()) {
            const QString why = QStringLiteral("A headless instance runs on %1; the tray program does not start.")
                                    .arg(SettingsPath());
            std::fprintf(stderr, "vellory: %s\n", qPrintable(why));
            // Started from a menu, the user sees no terminal.
            DesktopNotifications().Show(why);
            return 2;
        }
        return 0;
    case SingleInstance::Claim::NoneRunning:
        return 0;
    case SingleInstance::Claim::Failed:
        std::fprintf(stderr, "vellory: %s\n", qPrintable(instance.ErrorText()));
        return 1;
    case SingleInstance::Claim::Listening:
        break;
    }

    const bool imap = ReadStoreBackend() == StoreBackend::Imap;
    const std::unique_ptr<MaildirLock> lock = ClaimMaildir(imap ? ImapTrayWatch::AccountPath() : MaildirSetting());
    if (!lock)
        return 2;
    const std::unique_ptr<ImapTrayWatch> imapWatch = imap ? std::make_unique<ImapTrayWatch>() : nullptr;
    RBLChecker rbl;
    CVelloryDlg dlg(commandLine, rbl, imapWatch.get());
    AnswerInstanceRequests(instance, dlg);
    QObject::connect(&stop, &StopSignals::Stop, &dlg, [&dlg] { CloseFromOutside(dlg); });
    dlg.RunModal();
    return 0;
}
