#pragma once

#include "imapsettings.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// What has been screened in one IMAP account, kept across runs so that no message is judged
// twice: per folder, the UIDVALIDITY its UIDs belong to and the mark value of every screened
// UID (the value a Maildir message would carry in its mark header, empty included). A new
// UIDVALIDITY voids the folder's UIDs: the server has renumbered it.
//
// Kept in $XDG_STATE_HOME/vellory/imap/USER@HOST.json (XDG_STATE_HOME defaults to
// ~/.local/state), a JSON file replaced atomically and synced, in a folder of the user's only.
class ImapState {
public:
    static QString PathFor(const ImapSettings& settings);

    // The state in `path`: empty when there is no file. A file that cannot be read or parsed
    // is an error, never an empty state (which would screen the whole account again).
    static std::optional<ImapState> Load(const QString& path, QString* error);
    // Empty, or what failed; the old file is then left as it was.
    QString Save(const QString& path) const;

    // Takes the folder's current UIDVALIDITY; true when another one was recorded, whose marks
    // are then forgotten.
    bool SetUidValidity(const QString& folder, quint32 uidValidity);
    // The folder's UIDVALIDITY as last taken; 0 when none.
    quint32 UidValidity(const QString& folder) const;
    void Record(const QString& folder, quint32 uid, const QString& mark);
    // The mark of a UID screened under the folder's current UIDVALIDITY.
    std::optional<QString> Mark(const QString& folder, quint32 uid) const;
    // The highest UID screened in the folder; 0 when none.
    quint32 HighestUid(const QString& folder) const;
    // The UID the next pass over the folder starts at: the one a pass left there (the lowest
    // that still waited, else the folder's UIDNEXT), else the one after the highest screened.
    // At least 1; voided with the folder's UIDs.
    quint32 ResumeUid(const QString& folder) const;
    void SetResumeUid(const QString& folder, quint32 uid);
    // Spam screened but not yet moved out of the folder (the move failed, or the process
    // ended before it was done): moved by the next pass. Voided with the folder's UIDs.
    void SetMovePending(const QString& folder, quint32 uid, bool pending);
    QList<quint32> PendingMoves(const QString& folder) const;

private:
    struct Folder {
        quint32 uidValidity = 0;
        quint32 resumeUid = 0; // 0: none left by a pass
        QSet<quint32> pendingMoves;
        QHash<quint32, QString> marks;
    };
    QHash<QString, Folder> m_folders;
};
