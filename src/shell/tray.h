#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <functional>

// The program's icon in the system tray: its menu (Options, Close), its tooltip, and its
// gestures, which go to the main window as the tray notification (a WindowMessageEvent of type
// kMsgTrayNotify with wParam kTrayIconId and the mouse message as lParam, sent at once), so that
// the window alone tells a single click from a double click. Shown only while a tray host is
// there; hidden when the object goes.
class Tray : public QObject {
    Q_OBJECT
public:
    // `options` and `close` run from the menu's two entries.
    Tray(const QIcon& icon, QObject* window, std::function<void()> options, std::function<void()> close);
    ~Tray() override;

    QSystemTrayIcon& Icon() { return m_tray; }
    // The product name, then each state that is not empty, one per line.
    void ShowStates(const QString& product, const QStringList& states);
    // Shows the icon when a tray host is there and it is not shown yet (a host that came up
    // after the start, or came back).
    void ShowWhereHosted();
    void Hide() { m_tray.hide(); }

private:
    void OnActivated(QSystemTrayIcon::ActivationReason reason);

    QObject* m_window;
    QMenu m_menu;
    QSystemTrayIcon m_tray;
};
