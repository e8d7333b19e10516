// Calls LaunchUpdater() as timer 1 would, from wherever this executable was copied: once,
// then again after removing the updater copy it made. Exits 0 when the later calls left the
// copy away (they tried nothing), 1 when the first call made no copy, 3 when a later call did.

#include "shell/singleinstance.h"
#include "shell/updater.h"

#include <QCoreApplication>
#include <QFile>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const QString copy = PrivateRuntimeDirectory(&error) + QStringLiteral("/Update");
    LaunchUpdater();
    if (!QFile::remove(copy))
        return 1;
    LaunchUpdater();
    LaunchUpdater();
    return QFile::exists(copy) ? 3 : 0;
}
