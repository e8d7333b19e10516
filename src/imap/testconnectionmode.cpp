/*
 * Runs one connection test in a console application and turns its outcome into the exit status.
 * Unusable settings end it before the event loop starts; otherwise one of the test's two signals
 * prints the result and ends the loop, whose code is returned.
 */
#include "testconnectionmode.h"

#include "connectiontest.h"
#include "imapsettings.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void PrintError(const QString& reason)
{
    std::fprintf(stderr, "vellory: IMAP: %s\n", reason.toLocal8Bit().constData());
}

} // namespace

int RunTestConnection(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const ImapSettingsResult read = ReadImapSettings();
    if (!read.error.isEmpty()) {
        PrintError(read.error);
        return 2;
    }
    ConnectionTest test;
    QObject::connect(&test, &ConnectionTest::Failed, &app, [](const QString& reason) {
        PrintError(reason);
        QCoreApplication::exit(1);
    });
    QObject::connect(&test, &ConnectionTest::Succeeded, &app, [](const QStringList& lines) {
        for (const QString& line : lines)
            std::printf("%s\n", line.toLocal8Bit().constData());
        QCoreApplication::exit(0);
    });
    // Started after both handlers are connected, so neither outcome can be missed.
    test.Start(read.settings);
    return QCoreApplication::exec();
}
