/*
 * Launches the updater at most once per process, from a private copy instead of the shipped file.
 * LaunchUpdater keeps one launcher for the whole run; its first call refreshes the copy, looks for
 * an uninstaller and starts the copy detached with that path among its arguments.
 */
#include "updater.h"

#include "instance/singleinstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>

#include <algorithm>

namespace {

const char kUpdaterSource[] = "Update.dat";
const char kUpdaterCopy[] = "Update";
const char kUninstallerPrefix[] = "unins";

// The copy is only ever the user's: readable, writable and runnable by the owner alone.
void CopyUpdater(const QString& source, const QString& copy)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return;
    QSaveFile out(copy);
    if (!out.open(QIODevice::WriteOnly))
        return;
    // Applied to the temporary file behind QSaveFile, so the copy is already executable when
    // commit renames it into place.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 16);
        // An empty read before the end means a read error. After cancelWriting, commit discards
        // the temporary file and an earlier copy stays untouched.
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            break;
        }
    }
    out.commit();
}

} // namespace

QStringList UpdaterArguments(const QString& uninstaller)
{
    return {QStringLiteral("/ProductName=Vellory"),
            QStringLiteral("/LocalVersion=") + QLatin1String(VELLORY_VERSION),
            QStringLiteral("/RemoteURL=") + QLatin1String(kUpdateIndexUrl),
            QStringLiteral("/Uninstall=") + uninstaller};
}

QString FindUninstaller(const QString& folder)
{
    const QDir dir(folder);
    QStringList names = dir.entryList({QLatin1String(kUninstallerPrefix) + u'*'},
                                      QDir::Files | QDir::CaseSensitive);
    if (names.isEmpty())
        return {};
    const auto first = std::min_element(names.begin(), names.end(),
                                        [](const QString& a, const QString& b) {
                                            // Compares encoded bytes, not locale order: "uninsB"
                                            // comes before "uninsa", since 0x42 is less than 0x61.
                                            return QFile::encodeName(a) < QFile::encodeName(b);
                                        });
    return dir.absoluteFilePath(*first);
}

UpdateLauncher::UpdateLauncher(QString programFolder, QString privateFolder)
    : m_strProgramFolder(std::move(programFolder)), m_strPrivateFolder(std::move(privateFolder))
{
}

bool UpdateLauncher::LaunchOnce()
{
    if (!m_bCheckUpdate)
        return false;
    // Cleared before anything can fail, so an unsuccessful attempt also uses up the one launch.
    m_bCheckUpdate = false;
    if (m_strPrivateFolder.isEmpty())
        return false;
    const QString copy = m_strPrivateFolder + u'/' + QLatin1String(kUpdaterCopy);
    CopyUpdater(m_strProgramFolder + u'/' + QLatin1String(kUpdaterSource), copy);
    const QString uninstaller = FindUninstaller(m_strProgramFolder);
    if (uninstaller.isEmpty())
        return false;
    return QProcess::startDetached(copy, UpdaterArguments(uninstaller));
}

void LaunchUpdater()
{
    // Built on the first call, when the application object must already exist for its folder to be
    // known; later ticks reuse it and find the flag cleared.
    static UpdateLauncher launcher = [] {
        QString error;
        return UpdateLauncher(QCoreApplication::applicationDirPath(), PrivateRuntimeDirectory(&error));
    }();
    launcher.LaunchOnce();
}
