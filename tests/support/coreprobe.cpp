// A small subject program for tests that must run core operations as another user or in
// another process: it performs one operation and prints its outcome.
//   coreprobe write-setting SECTION KEY VALUE   prints "written" or "failed"
//   coreprobe log DIR FORMAT VALUE              changes into DIR and writes one log line

#include "base/log.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("write-setting")) {
        std::puts(WriteSettingText(args[2], args[3], args[4]) ? "written" : "failed");
        return 0;
    }
    if (args.size() == 5 && args[1] == QLatin1String("log")) {
        if (!QDir::setCurrent(args[2]))
            return 3;
        WriteLog(args[3], args[4]);
        std::puts("logged");
        return 0;
    }
    return 2;
}
