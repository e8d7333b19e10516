#pragma once

#include <QApplication>
#include <QString>

// The application object of the tray program. Its InitInstance is the life of the process:
// the resolver library, one instance per settings file ("-uninstall" closes the running one,
// any other start shows it), then the main window run until Close, SIGTERM or SIGINT.
class CVelloryApp : public QApplication {
    Q_OBJECT
public:
    CVelloryApp(int& argc, char** argv);

    // The program's own arguments (Qt has taken its own), joined by one blank.
    QString CommandLine() const;
    // The exit status: 0 after a run, an uninstall request or a hand-over to the running
    // instance, and after SIGTERM or SIGINT; 1 when the resolver library or the instance
    // socket cannot be used; 2 when another process screens the Maildir (or the IMAP account), or a headless
    // instance runs on the same settings.
    int InitInstance();
};

class CVelloryDlg;
class SingleInstance;

// The running instance's answers: Close ends the run (CloseFromOutside); any other start
// brings the window back restored and in front.
void AnswerInstanceRequests(SingleInstance& instance, CVelloryDlg& dlg);
// Close asked for from outside the window (another start, a stop signal): open message boxes
// are dismissed first, so the run ends even while one waits for the user.
void CloseFromOutside(CVelloryDlg& dlg);

// The uninstall request: the whole command line, case ignored.
bool IsUninstallRequest(const QString& commandLine);
