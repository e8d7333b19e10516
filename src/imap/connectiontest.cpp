/*
 * Tries an account by logging in, listing its folders and turning the result into lines of text.
 * Start opens the connection, its LoggedIn signal asks for the folders, and FoldersListed or
 * Failed ends the test with one signal to the caller. The running flag spans that whole path, so a
 * second Start is refused until the answer has come.
 */
#include "connectiontest.h"

#include "spamfolder.h"

QStringList ConnectionReport(const ImapSettings& settings, const QString& security, const QList<ImapFolder>& folders)
{
    QStringList lines{
        QStringLiteral("Logged in to %1:%2 as %3 (%4).").arg(settings.host).arg(settings.port).arg(settings.user, security)};
    for (const ImapFolder& f : folders) {
        QString line = f.name;
        if (!f.attributes.isEmpty())
            line += QStringLiteral("  ") + f.attributes.join(QLatin1Char(' '));
        lines << line;
    }
    const SpamFolderChoice spam = ChooseSpamFolder(folders, settings.spamFolder);
    lines << QStringLiteral("Spam goes to: ") + spam.name + (spam.exists ? QString() : QStringLiteral(" (to be created)"));
    return lines;
}

ConnectionTest::ConnectionTest(QObject* parent) : QObject(parent)
{
    connect(&m_connection, &ImapConnection::LoggedIn, this, [this](const QString& security) {
        m_security = security;
        m_connection.ListFolders();
    });
    connect(&m_connection, &ImapConnection::FoldersListed, this, [this](const QList<ImapFolder>& folders) {
        // Ending the test before the signal goes out lets a slot connected to it call Start again
        // at once.
        End();
        Q_EMIT Succeeded(ConnectionReport(m_settings, m_security, folders));
    });
    connect(&m_connection, &ImapConnection::Failed, this, [this](const QString& reason) {
        End();
        Q_EMIT Failed(reason);
    });
}

bool ConnectionTest::Start(const ImapSettings& settings, const QByteArray& typedSecret)
{
    if (m_running)
        return false;
    m_running = true;
    // Kept because the report is written later, when the folders arrive, and needs the host, port,
    // user and Spam folder setting.
    m_settings = settings;
    m_connection.Open(settings, typedSecret);
    return true;
}

void ConnectionTest::End()
{
    m_running = false;
    m_connection.Close();
}
