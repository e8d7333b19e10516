#pragma once

#include "imapsession.h"

#include <QList>
#include <QString>

// The folder on the server that spam is moved into. Pure.
//
// [IMAP] SpamFolder when set (created when the server lacks it); else the folder with the
// \Junk special use, where clients and the server's own filters put spam; else one named Spam,
// Junk, "Junk Email" or "Junk E-mail" (the last level of its name, in any letter case); else
// "Spam", to be created. Folders that cannot hold messages (\Noselect, \NonExistent) are
// passed over.
struct SpamFolderChoice {
    QString name;
    bool exists = false; // false: to be created before the first move
};

SpamFolderChoice ChooseSpamFolder(const QList<ImapFolder>& folders, const QString& setting);
