#pragma once

#include <QByteArray>
#include <QString>

// The XDG autostart entry that starts the program hidden ("-mini") at the user's login:
// $XDG_CONFIG_HOME/autostart/vellory.desktop.
QString AutostartEntryPath();

// The entry's Exec value for `program` (an absolute path): the path quoted and escaped as the
// Desktop Entry format asks, so that blanks, quotes, "$", "`", "\" and "%" reach the program
// unchanged, then "-mini".
QString AutostartExec(const QString& program);

// The whole entry for `program`.
QByteArray AutostartEntry(const QString& program);

// Writes the entry for `program` at `entryPath` (atomically, its folder made when missing) when
// `autoRun` is set, or removes it. A folder that cannot be written is left as it is, silently.
void SetAutostartEntry(bool autoRun, const QString& program, const QString& entryPath);

// After every Apply: the entry for this executable after [General] "AutoRun".
void UpdateRunEntry();
