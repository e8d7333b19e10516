#include "cvelloryapp.h"

#include "cvellorydlg.h"
#include "programicon.h"
#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "screening/modesupport.h"
#include "settings/settings.h"
#include "singleinstance.h"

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

void AnswerInstanceRequests(SingleInstance& instance, CVelloryDlg& dlg)
{
    QObject::connect(&instance, &SingleInstance::RequestReceived, &dlg, [&dlg](SingleInstance::Request request) {
        if (request == SingleInstance::Request::Close)
            dlg.OnCommand(CVelloryDlg::kCmdClose);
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
    case SingleInstance::Claim::NoneRunning:
        return 0;
    case SingleInstance::Claim::Failed:
        std::fprintf(stderr, "vellory: %s\n", qPrintable(instance.ErrorText()));
        return 1;
    case SingleInstance::Claim::Listening:
        break;
    }

    const std::unique_ptr<MaildirLock> lock = ClaimMaildir(MaildirSetting());
    if (!lock)
        return 2;
    RBLChecker rbl;
    CVelloryDlg dlg(commandLine, rbl);
    AnswerInstanceRequests(instance, dlg);
    dlg.RunModal();
    return 0;
}
