#pragma once

#include <QByteArray>
#include <QString>

// The XDG autostart entry that starts the program hidden ("-mini") at the user's login:
// $XDG_CONFIG_HOME/autostart/vellory.desktop.
QString AutostartEntryPath();

// The folder the launchers start the program in, so that its log.txt lands there:
// $XDG_STATE_HOME/vellory (an absolute $XDG_STATE_HOME; else ~/.local/state/vellory).
QString LaunchFolder();

// The whole entry for `program` (an absolute path), written through GLib's key file writer:
// Exec is the path quoted and escaped as the Desktop Entry format asks, so that blanks,
// quotes, "$", "`", "\" and "%" reach the program unchanged, then "-mini"; TryExec is the path,
// so that a login skips the entry once the program is gone; Path is `folder` when one is given.
QByteArray AutostartEntry(const QString& program, const QString& folder);

// Writes the entry for `program` at `entryPath` (atomically, its folder made when missing) when
// `autoRun` is set, first making `folder` (mode 0700) when it is missing; an entry names it as
// Path only when it exists. Removes the entry when `autoRun` is not set. A folder that cannot
// be written is left as it is, silently.
void SetAutostartEntry(bool autoRun, const QString& program, const QString& entryPath,
                       const QString& folder);

// After every Apply: the entry for this executable after [General] "AutoRun".
void UpdateRunEntry();
