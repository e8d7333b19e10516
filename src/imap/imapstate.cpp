/*
 * Holds in memory what was screened in each folder and carries it to and from a JSON file. Load
 * builds the whole state or fails; the setters change memory only, so nothing outlasts the process
 * until Save writes everything out again. A folder's UIDVALIDITY has to be taken before its UIDs
 * are recorded or asked for, since a changed one clears them. There is no locking here, so one
 * thread at a time may use a state.
 */
#include "imapstate.h"

#include "imaplogging.h"
#include "store/maildirsave.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Load refuses a file with another number; a missing "format" reads as 0 and is refused as well.
constexpr int kFormat = 1;

QString StateHome()
{
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset, empty or relative value falls back to the default; the XDG rules call relative
    // paths invalid.
    return xdg.startsWith(QLatin1Char('/')) ? xdg : QDir::homePath() + QStringLiteral("/.local/state");
}

} // namespace

QString ImapState::PathFor(const ImapSettings& settings)
{
    const QByteArray name = QUrl::toPercentEncoding(settings.user + QLatin1Char('@') + settings.host, "@");
    return StateHome() + QStringLiteral("/vellory/imap/") + QString::fromLatin1(name) + QStringLiteral(".json");
}

std::optional<ImapState> ImapState::Load(const QString& path, QString* error)
{
    ImapState state;
    QFile f(path);
    if (!f.exists())
        return state;
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return std::nullopt;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parse);
    const QJsonObject root = doc.object();
    if (parse.error != QJsonParseError::NoError || !doc.isObject() || root.value(QStringLiteral("format")).toInt() != kFormat) {
        *error = QStringLiteral("%1 is not a state file of this program (%2)")
                     .arg(path, parse.error != QJsonParseError::NoError ? parse.errorString() : QStringLiteral("unknown format"));
        return std::nullopt;
    }
    const QJsonObject folders = root.value(QStringLiteral("folders")).toObject();
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        const QJsonObject folder = it.value().toObject();
        // This adds the folder to the state. Numbers missing from the file read as 0, which stands
        // for "none recorded" in both fields.
        Folder& f = state.m_folders[it.key()];
        // Read as 64 bits, because UIDs and UIDVALIDITY are unsigned 32-bit numbers: 3000000000
        // does not fit an int, and toInt() would give 0 for it.
        f.uidValidity = quint32(folder.value(QStringLiteral("uidValidity")).toInteger());
        f.resumeUid = quint32(folder.value(QStringLiteral("resume")).toInteger());
        for (const QJsonValue& uid : folder.value(QStringLiteral("moves")).toArray())
            f.pendingMoves.insert(quint32(uid.toInteger()));
        const QJsonObject marks = folder.value(QStringLiteral("marks")).toObject();
        for (auto m = marks.begin(); m != marks.end(); ++m) {
            bool ok = false;
            const quint32 uid = m.key().toUInt(&ok);
            // JSON keys are text, so each UID is parsed back; 0 is never a valid UID in IMAP. An
            // empty mark is accepted as long as it is a string. One bad entry fails the whole
            // load, since dropping it would have that message screened again.
            if (!ok || uid == 0 || !m.value().isString()) {
                *error = QStringLiteral("%1: folder %2 holds an entry that is not a UID and its mark").arg(path, it.key());
                return std::nullopt;
            }
            f.marks.insert(uid, m.value().toString());
        }
    }
    qCInfo(lcImap, "%s: the state of %d folders", qPrintable(path), int(state.m_folders.size()));
    return state;
}

QString ImapState::Save(const QString& path) const
{
    QJsonObject folders;
    for (auto it = m_folders.cbegin(); it != m_folders.cend(); ++it) {
        // A QJsonObject keeps its keys sorted, so keys inserted in their sorted order are each
        // appended; in the hash's order every insert would move the keys after it, making a
        // save cost the square of the UIDs screened.
        QList<std::pair<QString, QString>> entries;
        entries.reserve(it.value().marks.size());
        for (auto m = it.value().marks.cbegin(); m != it.value().marks.cend(); ++m)
            entries.append({QString::number(m.key()), m.value()});
        // Sorted as text, not by number, to match the order of the object's keys: "10" comes
        // before "9".
        std::sort(entries.begin(), entries.end());
        QJsonObject marks;
        for (const auto& [uid, mark] : entries)
            marks.insert(uid, mark);
        QJsonArray moves;
        // A qint64 holds every 32-bit UID. The order of the set does not matter, as Load puts the
        // values into a set again.
        for (const quint32 uid : it.value().pendingMoves)
            moves.append(qint64(uid));
        folders.insert(it.key(), QJsonObject{{QStringLiteral("uidValidity"), qint64(it.value().uidValidity)},
                                             {QStringLiteral("resume"), qint64(it.value().resumeUid)},
                                             {QStringLiteral("moves"), moves},
                                             {QStringLiteral("marks"), marks}});
    }
    const QJsonObject root{{QStringLiteral("format"), kFormat}, {QStringLiteral("folders"), folders}};

    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory))
        return QStringLiteral("cannot create %1").arg(directory);
    ::chmod(QFile::encodeName(directory).constData(), 0700);
    // QSaveFile writes a temporary file beside the target, syncs it and renames it over the
    // target; the folder is synced after, so the rename itself survives a crash.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    // Narrowed before the content is written, so the temporary file never holds it under wider
    // permissions.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    // The result of write() needs no check of its own: QSaveFile remembers a write error, and
    // commit() then fails without replacing the target.
    if (!f.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    if (const StoreStatus synced = SyncDirectory(QFile::encodeName(directory)); !synced)
        return QStringLiteral("cannot sync %1: %2").arg(directory, QString::fromLocal8Bit(std::strerror(synced.Error())));
    return {};
}

bool ImapState::SetUidValidity(const QString& folder, quint32 uidValidity)
{
    Folder& f = m_folders[folder];
    if (f.uidValidity == uidValidity)
        return false;
    // 0 means no UIDVALIDITY was recorded yet. Going from 0 to 7 returns false, from 7 to 7 false
    // with nothing cleared, and from 7 to 9 true.
    const bool known = f.uidValidity != 0;
    f.uidValidity = uidValidity;
    // All three go together, because the old UIDs may now name other messages: a pending move that
    // was kept could move the wrong one.
    f.resumeUid = 0;
    f.pendingMoves.clear();
    f.marks.clear();
    return known;
}

quint32 ImapState::UidValidity(const QString& folder) const
{
    const auto f = m_folders.constFind(folder);
    return f == m_folders.cend() ? 0 : f->uidValidity;
}

void ImapState::Record(const QString& folder, quint32 uid, const QString& mark)
{
    // Recording a UID again replaces its mark. The resume UID is not touched.
    m_folders[folder].marks.insert(uid, mark);
}

std::optional<QString> ImapState::Mark(const QString& folder, quint32 uid) const
{
    // constFind, unlike operator[], adds no entry for a folder that is only asked about. The
    // caller must tell nullopt, not screened, from an empty string, screened with an empty mark.
    const auto f = m_folders.constFind(folder);
    if (f == m_folders.cend())
        return std::nullopt;
    const auto m = f->marks.constFind(uid);
    return m == f->marks.cend() ? std::nullopt : std::optional<QString>(*m);
}

quint32 ImapState::HighestUid(const QString& folder) const
{
    const auto f = m_folders.constFind(folder);
    if (f == m_folders.cend() || f->marks.isEmpty())
        return 0;
    // The hash has no order, so this copies and scans every UID of the folder; the cost grows with
    // the number of marks.
    const QList<quint32> uids = f->marks.keys();
    return *std::max_element(uids.cbegin(), uids.cend());
}

quint32 ImapState::ResumeUid(const QString& folder) const
{
    const auto f = m_folders.constFind(folder);
    // With marks for UIDs 5 and 9 and no UID left by a pass, the result is 10; with 7 left it is
    // 7, so that 7 and 8 are looked at again. An unknown folder gives 0 + 1 = 1.
    if (f != m_folders.cend() && f->resumeUid != 0)
        return f->resumeUid;
    return HighestUid(folder) + 1;
}

void ImapState::SetResumeUid(const QString& folder, quint32 uid)
{
    // Setting 0 removes the stored point, and ResumeUid falls back to the highest mark.
    m_folders[folder].resumeUid = uid;
}

void ImapState::SetMovePending(const QString& folder, quint32 uid, bool pending)
{
    // Adding a UID twice or removing one that is not there changes nothing.
    QSet<quint32>& moves = m_folders[folder].pendingMoves;
    if (pending)
        moves.insert(uid);
    else
        moves.remove(uid);
}

QList<quint32> ImapState::PendingMoves(const QString& folder) const
{
    const auto f = m_folders.constFind(folder);
    if (f == m_folders.cend())
        return {};
    // A sorted copy, so the caller may clear pending moves while going through the list.
    QList<quint32> uids = f->pendingMoves.values();
    std::sort(uids.begin(), uids.end());
    return uids;
}
