#pragma once

#include <QEvent>
#include <QtGlobal>

// The program's private window messages, as Qt events whose types keep their numbers.
inline constexpr int kMsgShowWindowMinimized = 1124; // hook to main window: lParam a window
inline constexpr int kMsgHideWindow = 1125;          // hook to main window: wParam 1 hides lParam
inline constexpr int kMsgTrayNotify = 1134;          // tray icon to main window

// The mouse messages the tray notification carries in lParam.
inline constexpr qintptr kMouseLeftDown = 513;
inline constexpr qintptr kMouseLeftDoubleClick = 515;
inline constexpr qintptr kMouseRightDown = 516;
inline constexpr qintptr kMouseMiddleDown = 519;

// wParam of the tray notification: the icon's id for a real gesture, or the mark of the
// single click the double-click timer let through.
inline constexpr quintptr kTrayIconId = 10;
inline constexpr quintptr kDelayedSingleClick = 0x8000;

// A window message with its two parameters. Sent (QCoreApplication::sendEvent) or posted
// (postEvent) to the main window.
class WindowMessageEvent : public QEvent {
public:
    WindowMessageEvent(int message, quintptr wParam, qintptr lParam)
        : QEvent(static_cast<QEvent::Type>(message)), m_wParam(wParam), m_lParam(lParam) {}

    quintptr WParam() const { return m_wParam; }
    qintptr LParam() const { return m_lParam; }

private:
    quintptr m_wParam;
    qintptr m_lParam;
};
