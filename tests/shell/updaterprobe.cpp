// Calls LaunchUpdater() as timer 1 would, from wherever this executable was copied: once, then
// twice more after "Update.dat" beside it has changed. Exits 0 when the copy still holds the
// first updater (the later calls tried nothing), 1 when the first call made no copy, 3 when a
// later call copied again.

#include "instance/singleinstance.h"
#include "shell/updater.h"

#include <QCoreApplication>
#include <QFile>

namespace {

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const QString copy = PrivateRuntimeDirectory(&error) + QStringLiteral("/Update");
    const QString source = QCoreApplication::applicationDirPath() + QStringLiteral("/Update.dat");
    LaunchUpdater();
    const QByteArray first = Read(copy);
    if (first.isEmpty())
        return 1;
    QFile changed(source);
    if (!changed.open(QIODevice::WriteOnly | QIODevice::Truncate) || changed.write("#!/bin/sh\n") < 0)
        return 1;
    changed.close();
    LaunchUpdater();
    LaunchUpdater();
    return Read(copy) == first ? 0 : 3;
}
