/*
 * Turns the tray icon's activations into mouse-style messages for the main window, while the two
 * menu entries run their callbacks directly. The icon starts hidden; ShowWhereHosted can be called
 * repeatedly and shows it once a tray host is found.
 */
#include "tray.h"

#include "hook/windowmessage.h"

#include <QCoreApplication>

Tray::Tray(const QIcon& icon, QObject* window, std::function<void()> options, std::function<void()> close)
    : m_window(window), m_tray(icon)
{
    m_menu.addAction(tr("&Options"), this, std::move(options));
    m_menu.addAction(tr("&Close"), this, std::move(close));
    m_tray.setContextMenu(&m_menu);
    connect(&m_tray, &QSystemTrayIcon::activated, this, &Tray::OnActivated);
}

Tray::~Tray() { m_tray.hide(); }

void Tray::ShowStates(const QString& product, const QStringList& states)
{
    QStringList lines{product};
    // Empty states leave no blank line: a product "P" with states "" and "S" gives "P" and "S" on
    // two lines.
    for (const QString& state : states) {
        if (!state.isEmpty())
            lines << state;
    }
    m_tray.setToolTip(lines.join(QLatin1Char('\n')));
}

void Tray::ShowWhereHosted()
{
    if (QSystemTrayIcon::isSystemTrayAvailable() && !m_tray.isVisible())
        m_tray.show();
}

void Tray::OnActivated(QSystemTrayIcon::ActivationReason reason)
{
    qintptr mouse = 0;
    switch (reason) {
    case QSystemTrayIcon::Trigger: mouse = kMouseLeftDown; break;
    case QSystemTrayIcon::DoubleClick: mouse = kMouseLeftDoubleClick; break;
    case QSystemTrayIcon::Context: mouse = kMouseRightDown; break;
    case QSystemTrayIcon::MiddleClick: mouse = kMouseMiddleDown; break;
    // No mouse message matches this reason, so the window hears nothing.
    case QSystemTrayIcon::Unknown: return;
    }
    WindowMessageEvent message(kMsgTrayNotify, kTrayIconId, mouse);
    QCoreApplication::sendEvent(m_window, &message);
}
