// Starts the main window as the tray program does, on the X server and at the scale the
// environment gives (DISPLAY, QT_SCALE_FACTOR), lets the window manager place it, announces
// one message, and prints the geometry a test judges, one "name x y width height" line each
// (logical pixels; window-relative for the window's own parts).

#include "rbl/rblcheck.h"
#include "rbl/resolverlibrary.h"
#include "shell/cvellorydlg.h"
#include "x11/x11display.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace {

void Print(const char* name, const QRect& r)
{
    std::printf("%s %d %d %d %d\n", name, r.x(), r.y(), r.width(), r.height());
}

// The window manager's frame around `window` as the server has it, in logical pixels: the
// window's ancestor just below the root. Taken from the server rather than from Qt, whose frame
// margins are read once and may predate the window manager's reparenting on a loaded machine.
// The window's own rectangle when it is not framed (yet).
QRect ServerFrame(X11Display& display, xcb_window_t window, qreal scale)
{
    xcb_connection_t* c = display.Connection();
    xcb_window_t top = window;
    for (;;) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
        if (!tree)
            return {};
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == display.Root() || parent == XCB_NONE)
            break;
        top = parent;
    }
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr);
    if (!g)
        return {};
    const QRect device(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
    std::free(g);
    return QRect(qRound(device.x() / scale), qRound(device.y() / scale), qRound(device.width() / scale),
                 qRound(device.height() / scale));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const ResolverLibrary library;
    RBLChecker rbl;
    CVelloryDlg dlg(QString(), rbl);
    dlg.show();
    const std::unique_ptr<X11Display> display = X11Display::Open();
    if (!display)
        return 1;
    const auto window = xcb_window_t(dlg.winId());
    const qreal scale = dlg.devicePixelRatio();
    const auto frame = [&] { return ServerFrame(*display, window, scale); };
    // Placed once the window manager has framed it (the frame adds the title bar)...
    QTest::qWaitFor([&] { return dlg.isVisible() && frame().top() < dlg.geometry().top(); }, 30000);
    // ...and has stopped moving it.
    for (QRect placed; placed != frame();) {
        placed = frame();
        QTest::qWait(300);
    }
    const QScreen* screen = dlg.screen();
    Print("screen", screen->geometry());
    Print("available", screen->availableGeometry());
    Print("frame", frame());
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
