/*
 * Presents a tree of maildirs as numbered folders and carries out moves and commits of their
 * messages. Ids come from IdOf, called by EnumerateSubFolders and CreateFolder, so OpenFolder
 * knows a folder other than the Inbox only after one of these has met its name. Opened folders
 * borrow a pointer to the one hub that the namespace owns. Whether a folder exists is not cached:
 * IsMaildir looks at the disk again at each enumeration and opening.
 */
#include "store/maildirnamespace.h"

#include "base/fd.h"
#include "store/inotifyhub.h"
#include "store/maildirmove.h"
#include "store/maildirsave.h"
#include "store/maildirfolder.h"
#include "store/maildirmessage.h"
#include "store/maildirstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A directory there, made now or before.
StoreStatus MakeDir(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0700) == 0 || errno == EEXIST)
        return {};
    return StoreStatus::FromErrno(path);
}

} // namespace

// All three sub-folders must be there; a symbolic link to a directory counts, as isDir follows it.
bool IsMaildir(const QString& path)
{
    const QDir dir(path);
    return QFileInfo(dir.filePath("cur")).isDir() && QFileInfo(dir.filePath("new")).isDir()
        && QFileInfo(dir.filePath("tmp")).isDir();
}

std::unique_ptr<IStoreNamespace> CreateMaildirNamespace(const QString& maildirPath)
{
    if (!IsMaildir(maildirPath))
        return nullptr;
    return std::make_unique<MaildirNamespace>(maildirPath);
}

// The whole name must match, in any case: "Sent Items" is lowered to "sent items" and gives
// kSpecialSent, while "Sent Old" matches nothing. The table has no inbox entry, so a folder named
// "Inbox" stays an ordinary one.
int SpecialTypeOfFolderName(const QString& name)
{
    static const QList<std::pair<QString, int>> special = {
        {QStringLiteral("sent"), kSpecialSent},
        {QStringLiteral("sent items"), kSpecialSent},
        {QStringLiteral("drafts"), kSpecialDrafts},
        {QStringLiteral("trash"), kSpecialDeleted},
        {QStringLiteral("deleted items"), kSpecialDeleted},
        {QStringLiteral("junk"), kSpecialJunk},
        {QStringLiteral("outbox"), kSpecialOutbox},
    };
    const QString lower = name.toLower();
    for (const auto& [n, type] : special) {
        if (lower == n)
            return type;
    }
    return kNotSpecialFolder;
}

MaildirNamespace::MaildirNamespace(QString maildirPath, int rescanIntervalMs)
    : m_strRoot(QDir(maildirPath).absolutePath()), m_pHub(std::make_unique<InotifyHub>(rescanIntervalMs))
{
}

// With deleteLater the hub lives on until control is back in the event loop; otherwise the
// unique_ptr destroys it here.
MaildirNamespace::~MaildirNamespace()
{
    // A receiver may end the watch from inside a notification the hub is delivering.
    if (m_pHub->IsDispatching())
        m_pHub.release()->deleteLater();
}

// Both maps gain the pair together and nothing takes it out, so a folder deleted and made again
// under the same name keeps its id. The first name seen gets 2, as 1 is the Inbox.
StoreFolderId MaildirNamespace::IdOf(const QString& name)
{
    const auto it = m_ids.constFind(name);
    if (it != m_ids.cend())
        return *it;
    const StoreFolderId id = m_nextId++;
    m_ids.insert(name, id);
    m_names.insert(id, name);
    return id;
}

QString MaildirNamespace::FolderPath(const QString& name) const
{
    return m_strRoot + QStringLiteral("/.") + name;
}

QList<FolderProps> MaildirNamespace::EnumerateSubFolders(StoreFolderId parent)
{
    QList<FolderProps> folders;
    if (parent != kRootFolderId)
        return folders;
    QList<QByteArray> names;
    const QByteArray root = QFile::encodeName(m_strRoot);
    if (const Dir d{::opendir(root.constData())}) {
        while (const dirent* e = ::readdir(d.get())) {
            const QByteArray n(e->d_name);
            // Takes ".Work" and cuts it to "Work"; "." fails the size test, and ".." and nested
            // names such as ".Work.Old" fail on their second dot.
            if (n.size() > 1 && n.startsWith('.') && n.indexOf('.', 1) < 0)
                names.append(n.mid(1));
        }
    }
    std::sort(names.begin(), names.end());
    for (const QByteArray& n : names) {
        const QString name = QFile::decodeName(n);
        if (!IsMaildir(FolderPath(name)))
            continue;
        folders.append(FolderProps{IdOf(name), SpecialTypeOfFolderName(name), name});
    }
    return folders;
}

std::unique_ptr<IStoreFolder> MaildirNamespace::OpenSpecialFolder(int specialType)
{
    if (specialType != kSpecialInbox || !IsMaildir(m_strRoot))
        return nullptr;
    return std::make_unique<MaildirFolder>(
        FolderProps{kInboxFolderId, kSpecialInbox, QStringLiteral("Inbox")}, m_strRoot, m_pHub.get());
}

std::unique_ptr<IStoreFolder> MaildirNamespace::OpenFolder(StoreFolderId id, StoreStatus* failure)
{
    const auto fail = [failure](StoreStatus why) {
        if (failure)
            *failure = std::move(why);
        return nullptr;
    };
    if (id == kInboxFolderId) {
        auto inbox = OpenSpecialFolder(kSpecialInbox);
        return inbox ? std::move(inbox) : fail(StoreStatus::Failure(ENOENT, QFile::encodeName(m_strRoot)));
    }
    // An id stays in m_names after its folder is deleted from the disk, so the path has to be
    // checked again below.
    const auto it = m_names.constFind(id);
    if (it == m_names.cend())
        return fail(StoreStatus::Failure(ENOENT, QFile::encodeName(m_strRoot)));
    const QString path = FolderPath(*it);
    if (!IsMaildir(path))
        return fail(StoreStatus::Failure(ENOENT, QFile::encodeName(path)));
    const QByteArray newDir = QFile::encodeName(path + QStringLiteral("/new"));
    // Listing needs read and search permission on new/. Testing it here gives the caller the
    // errno, such as EACCES, in place of a folder that cannot be listed.
    if (::access(newDir.constData(), R_OK | X_OK) != 0)
        return fail(StoreStatus::FromErrno(newDir)); // a folder that cannot be opened is skipped
    return std::make_unique<MaildirFolder>(FolderProps{id, SpecialTypeOfFolderName(*it), *it}, path, m_pHub.get());
}

StoreResult<StoreFolderId> MaildirNamespace::CreateFolder(StoreFolderId parent, const QString& name)
{
    // Built before the name is checked because a refusal reports it too. An empty name would give
    // the root followed by "/.", which is the root maildir itself, and a dot inside would give a
    // nested name that EnumerateSubFolders skips.
    const QByteArray dir = QFile::encodeName(FolderPath(name));
    if (parent != kRootFolderId || name.isEmpty() || name.contains(QLatin1Char('.'))
        || name.contains(QLatin1Char('/')))
        return {std::nullopt, StoreStatus::Failure(EINVAL, dir)};
    // The folder itself comes first, as the others lie in it. Directories already there are
    // accepted, so a call that broke off half way can be repeated to finish the folder.
    for (const char* sub : {"", "/tmp", "/cur", "/new"}) {
        if (StoreStatus made = MakeDir(dir + sub); !made)
            return {std::nullopt, std::move(made)};
    }
    const QByteArray marker = dir + "/maildirfolder";
    Fd fd(::open(marker.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 || !fd.Close())
        return {std::nullopt, StoreStatus::FromErrno(marker)};
    if (StoreStatus synced = SyncDirectory(QFile::encodeName(m_strRoot)); !synced)
        return {std::nullopt, std::move(synced)};
    // Something other than a directory in the way of a sub-folder (mkdir's EEXIST).
    if (!IsMaildir(FolderPath(name)))
        return {std::nullopt, StoreStatus::Failure(ENOTDIR, dir)};
    return {IdOf(name), {}};
}

// One failing message does not stop the rest. The result is the first failure, from a lookup, a
// rename or a sync, so a failure can still mean that some messages have moved. Without
// kCopyMoveMove nothing is touched and EINVAL comes back.
StoreStatus MaildirNamespace::CopyMoveMessages(IStoreFolder* source, IStoreFolder* target,
                                               const QList<StoreMessageId>& ids, quint32 flags)
{
    auto* from = dynamic_cast<MaildirFolder*>(source);
    auto* to = dynamic_cast<MaildirFolder*>(target);
    if (!(flags & kCopyMoveMove) || !from || !to)
        return StoreStatus::Failure(EINVAL, QFile::encodeName(source ? source->Path() : m_strRoot));
    StoreStatus first;
    const auto note = [&first](const StoreStatus& s) {
        if (first && !s)
            first = s;
    };
    std::set<QByteArray> toSync; // a rename is durable once both directories are synced
    for (const StoreMessageId id : ids) {
        const auto loc = from->Locate(id);
        if (!loc) {
            note(StoreStatus::Failure(ENOENT, from->Dir()));
            continue;
        }
        const StoreResult<MessageLocation> moved = MoveMessage(from->Dir(), *loc, to->Dir());
        note(moved.status);
        if (!moved.value)
            continue;
        toSync.insert(to->Dir() + '/' + moved.value->sub);
        toSync.insert(from->Dir() + '/' + loc->sub);
        from->NoteGone(id);
    }
    for (const QByteArray& dir : toSync)
        note(SyncDirectory(dir));
    return first;
}

QList<StoreStatus> MaildirNamespace::CommitMessages(const QList<IMimeMessage*>& messages, quint32 /*flags*/,
                                                    IStoreFolder* target)
{
    // Elements start as EINVAL and only those of MaildirMessage objects are overwritten, so an
    // object of another type or a null pointer keeps it.
    QList<StoreStatus> done(messages.size(), StoreStatus::Failure(EINVAL, QFile::encodeName(m_strRoot)));
    QByteArray targetDir;
    if (target) {
        auto* to = dynamic_cast<MaildirFolder*>(target);
        if (!to)
            return done;
        targetDir = to->Dir();
    }
    std::vector<MaildirMessage*> ours;
    // The position in messages of each entry of ours: with a foreign object first and two of ours
    // after it, this holds 1 and 2, and committed[0] goes to done[1].
    std::vector<qsizetype> where;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (auto* m = dynamic_cast<MaildirMessage*>(messages[i])) {
            ours.push_back(m);
            where.push_back(i);
        }
    }
    const std::vector<StoreStatus> committed = MaildirMessage::CommitAll(ours, targetDir);
    for (std::size_t k = 0; k < ours.size(); ++k)
        done[where[k]] = committed[k];
    return done;
}
