#pragma once

#include <QString>

// Where a library that only this program loads lies: beside the executable when one is there
// (the build tree), else in the program's own folder of the installed library directory.
QString PrivateLibraryPath(const QString& executableDir, QLatin1StringView fileName);

// The folder of the running executable, links resolved; empty when /proc does not say.
QString ExecutableDirectory();
