// Starts the main window as the tray program does, on the X server and at the scale the
// environment gives (DISPLAY, QT_SCALE_FACTOR), lets the window manager place it, announces
// one message, and prints the geometry a test judges, one "name x y width height" line each
// (logical pixels; window-relative for the window's own parts).

#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "shell/cvellorydlg.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>

namespace {

void Print(const char* name, const QRect& r)
{
    std::printf("%s %d %d %d %d\n", name, r.x(), r.y(), r.width(), r.height());
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const ResolverLibrary library;
    RBLChecker rbl;
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    // Placed once the window manager has framed it (the frame adds the title bar).
    QTest::qWaitFor([&] { return dlg.isVisible() && dlg.frameGeometry().top() < dlg.geometry().top(); }, 30000);
    // and has stopped moving it.
    for (QRect placed; placed != dlg.frameGeometry();) {
        placed = dlg.frameGeometry();
        QTest::qWait(300);
    }
    const QScreen* screen = dlg.screen();
    Print("screen", screen->geometry());
    Print("available", screen->availableGeometry());
    Print("frame", dlg.frameGeometry());
    Print("client", dlg.geometry());
    Print("sheet", dlg.Sheet().geometry());
    Print("title", dlg.findChild<QWidget*>(QStringLiteral("title"))->geometry());
    for (int i = 0; i < dlg.Sheet().count(); ++i) {
        dlg.Sheet().setCurrentIndex(i);
        QWidget* page = dlg.Sheet().widget(i);
        Print("page", QRect(page->mapTo(&dlg, QPoint(0, 0)), page->size()));
    }
    const auto* list = dlg.Sheet().findChild<QTreeWidget*>();
    std::printf("charset-scrollbar %d\n", list && list->horizontalScrollBar()->isVisible() ? 1 : 0);
    std::printf("charset-columns %d %d\n", list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());

    dlg.Popup().ShowPopup(QStringLiteral("New message [screen] from probe."));
    QTest::qWaitFor([&] { return dlg.Popup().IsHolding(); }, 10000);
    Print("popup", dlg.Popup().frameGeometry());
    std::fflush(stdout);
    return 0;
}
