#pragma once

#include <QString>
#include <QStringList>

// The maker's update index, which the updater reads to learn the newest version.
inline constexpr char kUpdateIndexUrl[] = "https://vellory.example.org/download/version.ini";

// The updater's arguments (no shell reads them, so the uninstaller's path goes bare).
QStringList UpdaterArguments(const QString& uninstaller);

// The uninstaller: the first file in `folder` whose name begins with "unins", in byte order
// of the names; empty when there is none.
QString FindUninstaller(const QString& folder);

// The updater shipped as "Update.dat" in `programFolder`, started from a copy "Update"
// (mode 0700) in `privateFolder`, the user's own folder, never a shared temporary one.
class UpdateLauncher {
public:
    UpdateLauncher(QString programFolder, QString privateFolder);

    // The first call only: copies the updater (replacing an earlier copy; a missing
    // "Update.dat" leaves the earlier copy as it is) and starts the copy when an uninstaller
    // lies beside the program, without waiting for it. Returns whether an updater was started;
    // every later call does nothing and returns false.
    bool LaunchOnce();

private:
    QString m_strProgramFolder;
    QString m_strPrivateFolder;   // empty: no private folder could be had, so no launch
    bool m_bCheckUpdate = true;
};

// At every tick of timer 1: the one launch of the run, from the executable's folder.
void LaunchUpdater();
