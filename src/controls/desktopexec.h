#pragma once

#include <QString>
#include <QStringList>

// The Exec line of a desktop entry (the XDG Desktop Entry format), turned into an argument
// vector without a shell.

// Undoes the escapes of a desktop entry's string value (\s \n \t \r \\).
QString UnescapeDesktopValue(const QString& value);

// Splits an Exec value into its arguments: blanks separate them, double quotes group them, and
// inside quotes a backslash keeps the next character ("\"", "\`", "\$", "\\").
QStringList SplitDesktopExec(const QString& exec);

// The program to start to open `url` with an Exec value: its arguments up to the first one
// holding a file or URL field code (%u %U %f %F, quoted or not), then the URL as one argument
// of its own; what stands before the field code in its argument is kept, what follows it is
// dropped. Of the other field codes, %% stands for "%" and the rest are dropped.
QStringList OpenCommandFor(const QString& exec, const QString& url);
