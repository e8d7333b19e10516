#include "store/maildirfolder.h"

#include "store/istore.h"
#include "store/headerblock.h"
#include "store/inotifyhub.h"
#include "store/maildirlookup.h"
#include "store/maildirmessage.h"
#include "store/mailfilename.h"
#include "store/writecompletion.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

// Literals: the table holds a sub-folder name for every message, and these share one copy.
QByteArray SubName(MaildirSub sub)
{
    return sub == MaildirSub::New ? QByteArrayLiteral("new") : QByteArrayLiteral("cur");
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
    // Renamed since (new/ to cur/, flags): looked up by name first, with no listing of the folder.
    if (!last.fileName.isEmpty()) {
        if (const std::optional<MessageLocation> moved = FindByBase(m_dir, SplitMaildirName(last.fileName).base, last)) {
            NoteMoved(id, *moved);
            return moved;
        }
    }
    const StoreResult<MessageLocation> found = FindMessage(m_dir, identity, [this](const QByteArray& name) {
        const std::lock_guard lock(m_mutex);
        return IdentityOf(name);
    });
    if (found.value)
        NoteMoved(id, *found.value);
    return found.value;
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
                                                    [this, id](const std::optional<MessageLocation>& at) {
                                                        if (at)
                                                            NoteMoved(id, *at);
                                                        else
                                                            NoteGone(id);
                                                    });
    }
    return nullptr;
}

std::optional<QString> MaildirFolder::MessageFile(StoreMessageId id)
{
    const std::optional<MessageLocation> loc = Locate(id);
    if (!loc)
        return std::nullopt;
    return QFile::decodeName(PathOf(m_dir, *loc));
}

QList<StoreMessageId> MaildirFolder::MessageIds(MaildirSub sub, StoreStatus* failure)
{
    QList<StoreMessageId> ids;
    QSet<StoreMessageId> listed;
    const StoreResult<QList<QByteArray>> files = ListMessageFiles(m_dir, SubName(sub));
    if (failure)
        *failure = files.status;
    if (!files.value)
        return ids;
    const QList<QByteArray>& names = *files.value;
    const std::lock_guard lock(m_mutex);
    QList<MessageLocation> listing;
    for (const QByteArray& name : names)
        listing.append({SubName(sub), name});
    TellForeignNames(listing);
    for (const QByteArray& name : names) {
        Seen& seen = Entry(IdentityOf(name));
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

QByteArray MaildirFolder::WholeIdentity(const QByteArray& name)
{
    return StripSizeFields(SplitMaildirName(name).base);
}

QByteArray MaildirFolder::IdentityOf(const QByteArray& name) const
{
    const QByteArray whole = WholeIdentity(name);
    return m_foreign.contains(whole) ? whole : MessageIdentity(name);
}

void MaildirFolder::TellForeignNames(const QList<MessageLocation>& listing)
{
    // Names that share an identity are few: found by sorting the hashes of all of them, so that
    // no table of every name is made beside the folder's own.
    std::vector<std::pair<std::size_t, qsizetype>> hashes;
    hashes.reserve(std::size_t(listing.size()));
    for (qsizetype i = 0; i < listing.size(); ++i)
        hashes.emplace_back(qHash(IdentityOf(listing[i].fileName)), i);
    std::sort(hashes.begin(), hashes.end());
    QHash<QByteArray, QList<MessageLocation>> byIdentity;
    for (std::size_t i = 0; i < hashes.size();) {
        std::size_t end = i + 1;
        while (end < hashes.size() && hashes[end].first == hashes[i].first)
            ++end;
        // A run of one hash is in the order of the listing, and so is each group made of it.
        for (std::size_t k = i; end - i > 1 && k < end; ++k) {
            const MessageLocation& loc = listing[hashes[k].second];
            byIdentity[IdentityOf(loc.fileName)].append(loc);
        }
        i = end;
    }
    for (const QList<MessageLocation>& group : std::as_const(byIdentity)) {
        if (group.size() < 2)
            continue;
        // Each pair looked at once: which names are copies, and which are their originals.
        QSet<qsizetype> inPair;
        for (qsizetype c = 0; c < group.size(); ++c) {
            if (!IsOwnFileName(group[c].fileName))
                continue;
            for (qsizetype o = 0; o < group.size(); ++o) {
                if (o != c && IsMarkedCopyFile(PathOf(m_dir, group[c]), PathOf(m_dir, group[o]))) {
                    inPair << c << o;
                    break;
                }
            }
        }
        for (qsizetype c = 0; c < group.size(); ++c) {
            if (IsOwnFileName(group[c].fileName) && !inPair.contains(c))
                m_foreign.insert(WholeIdentity(group[c].fileName));
        }
    }
}

bool MaildirFolder::IsCopyArrival(const MessageLocation& loc) const
{
    const QByteArray path = PathOf(m_dir, loc);
    const auto header = ReadHeaderBlock(path);
    if (!header || !HasHeaderField(*header, kMarkHeader))
        return false; // every copy carries the mark
    const auto seen = m_seen.constFind(MessageIdentity(loc.fileName));
    if (seen == m_seen.cend() || !seen->present || seen->loc == loc)
        return true;
    // Another file of that identity lies here: the copy is that file plus mark lines, or it is
    // a message of its own.
    const QByteArray otherPath = PathOf(m_dir, seen->loc);
    return !Exists(otherPath) || IsMarkedCopyFile(path, otherPath);
}

std::optional<StoreMessageId> MaildirFolder::Arrival(const MessageLocation& loc)
{
    const std::lock_guard lock(m_mutex);
    const bool ownCopy = IsOwnFileName(loc.fileName) && IsCopyArrival(loc);
    if (IsOwnFileName(loc.fileName) && !ownCopy)
        m_foreign.insert(WholeIdentity(loc.fileName));
    Seen& seen = Entry(IdentityOf(loc.fileName));
    const bool alreadyHere = seen.reported && seen.present;
    // Dovecot moves an arriving file on to cur/ while a client has the folder open, often before
    // its arrival is read here: the message is followed there, never dropped.
    MessageLocation at = loc;
    if (!Exists(PathOf(m_dir, at))) {
        const std::optional<MessageLocation> moved = FindByBase(m_dir, SplitMaildirName(loc.fileName).base, loc);
        if (!moved)
            return std::nullopt; // removed meanwhile
        at = *moved;
    }
    seen.loc = at;
    seen.present = true;
    m_unsettled.remove(loc.sub + '/' + loc.fileName);
    m_unsettled.remove(at.sub + '/' + at.fileName);
    if (alreadyHere || ownCopy)
        return std::nullopt;
    // A file still being written is reported once its writer closes it (IN_CLOSE_WRITE); one
    // whose writing cannot be told is reported once it lies still.
    const WriteState state = CompletionOf(PathOf(m_dir, at));
    if (state == WriteState::Writing)
        return std::nullopt;
    if (state == WriteState::Unknown) {
        m_unsettled.insert(at.sub + '/' + at.fileName);
        return std::nullopt;
    }
    seen.reported = true;
    return seen.id;
}

bool MaildirFolder::HasUnsettled() const
{
    const std::lock_guard lock(m_mutex);
    return !m_unsettled.isEmpty();
}

QList<StoreMessageId> MaildirFolder::Settle()
{
    QList<QByteArray> waiting;
    {
        const std::lock_guard lock(m_mutex);
        waiting = m_unsettled.values();
    }
    QList<StoreMessageId> ids;
    for (const QByteArray& subAndName : waiting) {
        const qsizetype slash = subAndName.indexOf('/');
        const MessageLocation loc{subAndName.left(slash), subAndName.mid(slash + 1)};
        {
            const std::lock_guard lock(m_mutex);
            m_unsettled.remove(subAndName);
        }
        // Put back, under the name it has now, while it is still unsettled.
        if (const auto id = Arrival(loc))
            ids.append(*id);
    }
    return ids;
}

std::optional<StoreMessageId> MaildirFolder::OnMovedIn(MaildirSub sub, const QByteArray& name, bool renamedInside)
{
    const MessageLocation loc{SubName(sub), name};
    if (renamedInside) {
        const std::lock_guard lock(m_mutex);
        Seen& seen = Entry(IdentityOf(name));
        seen.loc = loc;
        seen.present = true;
        return std::nullopt;
    }
    return Arrival(loc);
}

std::optional<StoreMessageId> MaildirFolder::OnCreated(MaildirSub sub, const QByteArray& name)
{
    // A link delivers a whole file at once; a file written in place is complete only when
    // its writer closes it: Arrival tells them apart, whichever of the two events this is.
    return Arrival({SubName(sub), name});
}

void MaildirFolder::OnRemoved(MaildirSub sub, const QByteArray& name)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_seen.find(IdentityOf(name));
    if (it != m_seen.end() && it->loc == MessageLocation{SubName(sub), name})
        it->present = false;
}

StoreResult<QList<StoreMessageId>> MaildirFolder::Rescan()
{
    const StoreResult<QList<QByteArray>> listedNew = ListMessageFiles(m_dir, "new");
    const StoreResult<QList<QByteArray>> listedCur = ListMessageFiles(m_dir, "cur");
    // A folder that cannot be listed is not empty: what is known of its messages stays.
    for (const auto* listed : {&listedNew, &listedCur}) {
        if (!listed->status)
            return {std::nullopt, listed->status};
    }
    const QList<QByteArray>& inNew = *listedNew.value;
    const QList<QByteArray>& inCur = *listedCur.value;
    const std::lock_guard lock(m_mutex);
    QList<MessageLocation> listing;
    for (const QByteArray& n : inNew)
        listing.append({SubName(MaildirSub::New), n});
    for (const QByteArray& n : inCur)
        listing.append({SubName(MaildirSub::Cur), n});
    TellForeignNames(listing);
    QSet<QByteArray> here;
    for (const MessageLocation& loc : listing)
        here.insert(IdentityOf(loc.fileName));
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (here.contains(it.key())) {
            ++it;
        } else {
            m_identities.remove(it->id);
            it = m_seen.erase(it);
        }
    }
    QList<StoreMessageId> ids;
    // Names like this program's copies are taken too: a copy carries a mark, and the mark is
    // what is looked at.
    for (const QByteArray& name : inNew) {
        Seen& seen = Entry(IdentityOf(name));
        const MessageLocation loc{SubName(MaildirSub::New), name};
        if (seen.reported && seen.present)
            continue;
        seen.loc = loc;
        seen.present = true;
        // One still being written waits for its writer's close, one whose writing cannot be
        // told for Settle.
        const WriteState state = CompletionOf(PathOf(m_dir, loc));
        if (state == WriteState::Unknown)
            m_unsettled.insert(loc.sub + '/' + loc.fileName);
        if (state != WriteState::Complete)
            continue;
        const auto header = ReadHeaderBlock(PathOf(m_dir, loc));
        if (!header)
            continue; // gone meanwhile, or unreadable: the next scan looks again
        seen.reported = true;
        if (!HasHeaderField(*header, kMarkHeader))
            ids.append(seen.id);
    }
    return {std::move(ids), {}};
}
