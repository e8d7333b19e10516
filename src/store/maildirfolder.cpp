#include "store/maildirfolder.h"

#include "store/istore.h"
#include "store/headerblock.h"
#include "store/inotifyhub.h"
#include "store/maildirlookup.h"
#include "store/maildirmessage.h"
#include "store/mailfilename.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>

namespace {

QByteArray SubName(MaildirSub sub)
{
    return sub == MaildirSub::New ? QByteArray("new") : QByteArray("cur");
}

QByteArray PathOf(const QByteArray& dir, const MessageLocation& loc)
{
    return dir + '/' + loc.sub + '/' + loc.fileName;
}

bool Exists(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

qint64 FileSize(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 ? st.st_size : -1;
}

} // namespace

MaildirFolder::MaildirFolder(FolderProps props, QString path, InotifyHub* hub)
    : m_props(std::move(props)), m_strPath(std::move(path)), m_dir(QFile::encodeName(m_strPath)), m_pHub(hub)
{
}

MaildirFolder::~MaildirFolder()
{
    m_pHub->Detach(this);
}

MaildirFolder::Seen& MaildirFolder::Entry(const QByteArray& identity)
{
    auto it = m_seen.find(identity);
    if (it == m_seen.end()) {
        // Ids are never reused while the folder lives; 32 bits outlast any folder's traffic.
        while (m_identities.contains(m_nextId) || m_nextId == 0)
            ++m_nextId;
        it = m_seen.insert(identity, Seen{m_nextId, {}, false, false});
        m_identities.insert(m_nextId, identity);
        ++m_nextId;
    }
    return *it;
}

std::optional<MessageLocation> MaildirFolder::Locate(StoreMessageId id)
{
    QByteArray identity;
    MessageLocation last;
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_identities.constFind(id);
        if (it == m_identities.cend())
            return std::nullopt;
        identity = *it;
        last = m_seen.value(identity).loc;
    }
    // The files are looked at unlocked: the other thread's commits need not wait for a listing.
    if (!last.fileName.isEmpty() && Exists(PathOf(m_dir, last)))
        return last;
    // Renamed since (new/ to cur/, flags): looked up by name, with no listing of the folder.
    std::optional<MessageLocation> found;
    if (!last.fileName.isEmpty())
        found = FindByBase(m_dir, SplitMaildirName(last.fileName).base, last);
    if (!found)
        found = FindMessage(m_dir, identity);
    if (found)
        NoteMoved(id, *found);
    return found;
}

void MaildirFolder::NoteGone(StoreMessageId id)
{
    const std::lock_guard lock(m_mutex);
    const auto identity = m_identities.constFind(id);
    if (identity != m_identities.cend())
        m_seen[*identity].present = false;
}

void MaildirFolder::NoteMoved(StoreMessageId id, const MessageLocation& loc)
{
    const std::lock_guard lock(m_mutex);
    const auto identity = m_identities.constFind(id);
    if (identity == m_identities.cend())
        return;
    Seen& seen = m_seen[*identity];
    seen.loc = loc;
    seen.present = true;
}

std::unique_ptr<IMimeMessage> MaildirFolder::OpenMessage(StoreMessageId id)
{
    // The mail client may rename the file between finding and reading it: look again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto loc = Locate(id);
        if (!loc)
            return nullptr;
        // The message lives no longer than its folder (IStoreFolder's contract).
        if (auto head = ReadMessageHead(PathOf(m_dir, *loc)))
            return std::make_unique<MaildirMessage>(m_dir, *loc, std::move(*head),
                                                    [this, id](const MessageLocation& at) { NoteMoved(id, at); });
    }
    return nullptr;
}

QList<StoreMessageId> MaildirFolder::MessageIds(MaildirSub sub)
{
    QList<StoreMessageId> ids;
    QSet<StoreMessageId> listed;
    const QList<QByteArray> names = ListMessageFiles(m_dir, SubName(sub));
    const std::lock_guard lock(m_mutex);
    for (const QByteArray& name : names) {
        Seen& seen = Entry(MessageIdentity(name));
        // With a crash's duplicate still there, the marked copy stands for the message.
        const bool copyListed = listed.contains(seen.id) && seen.loc.sub == SubName(sub)
            && OwnMarker(SplitMaildirName(seen.loc.fileName).base) > OwnMarker(SplitMaildirName(name).base);
        if (!copyListed) {
            seen.loc = {SubName(sub), name};
            seen.present = true;
        }
        if (!listed.contains(seen.id)) {
            listed.insert(seen.id);
            ids.append(seen.id);
        }
    }
    return ids;
}

bool MaildirFolder::RegisterNotification(QObject* receiver)
{
    if (!receiver)
        return false;
    if (!m_pHub->HasReceivers(this))
        m_pHub->Attach(this);
    m_pHub->AddReceiver(this, receiver);
    return true;
}

void MaildirFolder::UnregisterNotification(QObject* receiver)
{
    m_pHub->RemoveReceiver(this, receiver);
    if (!m_pHub->HasReceivers(this))
        m_pHub->Detach(this);
}

std::optional<StoreMessageId> MaildirFolder::Arrival(const MessageLocation& loc)
{
    const std::lock_guard lock(m_mutex);
    Seen& seen = Entry(MessageIdentity(loc.fileName));
    const bool alreadyHere = seen.reported && seen.present;
    seen.loc = loc;
    seen.present = true;
    if (alreadyHere || IsOwnFileName(loc.fileName))
        return std::nullopt;
    seen.reported = true;
    return seen.id;
}

std::optional<StoreMessageId> MaildirFolder::OnMovedIn(MaildirSub sub, const QByteArray& name, bool renamedInside)
{
    const MessageLocation loc{SubName(sub), name};
    if (renamedInside) {
        const std::lock_guard lock(m_mutex);
        Seen& seen = Entry(MessageIdentity(name));
        seen.loc = loc;
        seen.present = true;
        return std::nullopt;
    }
    return Arrival(loc);
}

std::optional<StoreMessageId> MaildirFolder::OnCreated(MaildirSub sub, const QByteArray& name, bool writeDone)
{
    const MessageLocation loc{SubName(sub), name};
    // A link delivers a whole file at once; a file written in place is complete only when
    // its writer closes it.
    if (!writeDone && FileSize(PathOf(m_dir, loc)) <= 0)
        return std::nullopt;
    return Arrival(loc);
}

void MaildirFolder::OnRemoved(MaildirSub sub, const QByteArray& name)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_seen.find(MessageIdentity(name));
    if (it != m_seen.end() && it->loc == MessageLocation{SubName(sub), name})
        it->present = false;
}

QList<StoreMessageId> MaildirFolder::Rescan()
{
    const QList<QByteArray> inNew = ListMessageFiles(m_dir, "new");
    const QList<QByteArray> inCur = ListMessageFiles(m_dir, "cur");
    QSet<QByteArray> here;
    for (const QByteArray& n : inNew)
        here.insert(MessageIdentity(n));
    for (const QByteArray& n : inCur)
        here.insert(MessageIdentity(n));
    const std::lock_guard lock(m_mutex);
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (here.contains(it.key())) {
            ++it;
        } else {
            m_identities.remove(it->id);
            it = m_seen.erase(it);
        }
    }
    QList<StoreMessageId> ids;
    for (const QByteArray& name : inNew) {
        if (IsOwnFileName(name))
            continue;
        Seen& seen = Entry(MessageIdentity(name));
        const MessageLocation loc{"new", name};
        if (seen.reported && seen.present)
            continue;
        seen.loc = loc;
        seen.present = true;
        const auto header = ReadHeaderBlock(PathOf(m_dir, loc));
        if (!header)
            continue; // gone meanwhile, or unreadable: the next scan looks again
        seen.reported = true;
        if (!HasHeaderField(*header, kMarkHeader))
            ids.append(seen.id);
    }
    return ids;
}
