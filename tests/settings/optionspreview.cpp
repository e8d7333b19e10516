// options_preview <page index> <file.png>: shows the options sheet at one page, as the main
// window embeds it, and saves what the X server shows of it.
#include "settings/dlgabout.h"
#include "settings/dlgmail.h"
#include "settings/dlgmsg.h"
#include "settings/dlgoption.h"
#include "settings/dlgrbl.h"
#include "shell/programicon.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(ProgramIcon());
    if (argc != 3) {
        std::fprintf(stderr, "usage: options_preview <page index> <file.png>\n");
        return 2;
    }
    const int index = QString::fromLocal8Bit(argv[1]).toInt();
    const QString file = QString::fromLocal8Bit(argv[2]);

    CDlgOption sheet;
    sheet.AddPage(new CDlgAbout);
    sheet.AddPage(new CDlgRBL);
    sheet.AddPage(new CDlgMsg);
    sheet.AddPage(new CDlgMail);
    sheet.setWindowTitle(QStringLiteral("Vellory options preview"));
    sheet.setCurrentIndex(index);
    sheet.move(20, 20);
    sheet.show();

    int rc = 1;
    // Long enough for the window manager to map the window and the page to paint.
    QTimer::singleShot(800, [&] {
        const QPixmap shot = sheet.screen()->grabWindow(sheet.winId());
        rc = shot.save(file) ? 0 : 1;
        app.quit();
    });
    app.exec();
    return rc;
}
