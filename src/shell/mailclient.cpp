#include "mailclient.h"

MailClientControl::MailClientControl() = default;
MailClientControl::~MailClientControl() = default;
void MailClientControl::LoadHook(QObject*) {}
void MailClientControl::RestartClient() {}
void MailClientControl::ToggleClientWindow() {}
void MailClientControl::ShowWindowMinimized(quintptr) {}
void MailClientControl::HideWindow(quintptr) {}
void MailClientControl::UnloadHook() {}
