#include "testconnectionmode.h"

#include "imapconnection.h"
#include "imapsettings.h"
#include "spamfolder.h"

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
    const ImapSettings& s = read.settings;
    ImapConnection connection;
    QObject::connect(&connection, &ImapConnection::Failed, &app, [](const QString& reason) {
        PrintError(reason);
        QCoreApplication::exit(1);
    });
    QObject::connect(&connection, &ImapConnection::LoggedIn, &app, [&](const QString& security) {
        std::printf("Logged in to %s:%d as %s (%s).\n", s.host.toLocal8Bit().constData(), s.port,
                    s.user.toLocal8Bit().constData(), security.toLocal8Bit().constData());
        connection.ListFolders();
    });
    QObject::connect(&connection, &ImapConnection::FoldersListed, &app, [&s](const QList<ImapFolder>& folders) {
        for (const ImapFolder& f : folders) {
            QString line = f.name;
            if (!f.attributes.isEmpty())
                line += QStringLiteral("  ") + f.attributes.join(QLatin1Char(' '));
            std::printf("%s\n", line.toLocal8Bit().constData());
        }
        const SpamFolderChoice spam = ChooseSpamFolder(folders, s.spamFolder);
        std::printf("Spam goes to: %s%s\n", spam.name.toLocal8Bit().constData(), spam.exists ? "" : " (to be created)");
        QCoreApplication::exit(0);
    });
    connection.Open(s);
    return QCoreApplication::exec();
}
