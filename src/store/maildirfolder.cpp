#include "store/maildirfolder.h"

#include "store/istore.h"
#include "store/headerblock.h"
#include "store/inotifyhub.h"
#include "store/maildirlookup.h"
#include "store/maildirmessage.h"
#include "store/maildirread.h"
#include "store/mailfilename.h"
#include "store/storelogging.h"
#include "store/writecompletion.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

// Literals: the table holds a sub-folder name for every message, and these share one copy.
QByteArray SubName(MaildirSub sub)
{
    return sub == MaildirSub::New ? QByteArrayLiteral("new") : QByteArrayLiteral("cur");
}

// The hashes that more than one of `hashes` has.
QSet<std::size_t> SharedHashes(std::vector<std::size_t> hashes)
{
    std::sort(hashes.begin(), hashes.end());
    QSet<std::size_t> shared;
    for (std::size_t i = 1; i < hashes.size(); ++i) {
        if (hashes[i] == hashes[i - 1])
            shared.insert(hashes[i]);
    }
    return shared;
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

std::optional<MessageLocation> MaildirFolder::Locate(StoreMessageId id)
{
    QByteArray identity;
    MessageLocation last;
    bool left = false;
    {
        const std::lock_guard lock(m_mutex);
        const std::optional<MessageTable::Entry> entry = m_table.Get(id);
        if (!entry)
            return std::nullopt;
        identity = m_table.IdentityOf(id);
        last = entry->loc;
        left = entry->left;
    }
    // The files are looked at unlocked: the other thread's commits need not wait for a listing.
    if (!last.fileName.isEmpty() && Exists(PathOf(m_dir, last)))
        return last;
    if (left)
        return std::nullopt; // moved away by this program: no search of a folder it left

    // Renamed since (new/ to cur/, flags): looked up by name first, with no listing of the folder.
    if (!last.fileName.isEmpty()) {
        const StoreResult<MessageLocation> moved = FindByBase(m_dir, SplitMaildirName(last.fileName).base, last);
        LogStoreFailure("finding a message again", moved.status);
        if (moved.value) {
            NoteMoved(id, *moved.value);
            return moved.value;
        }
    }
    const StoreResult<MessageLocation> found = FindMessage(m_dir, identity, [this](const QByteArray& name) {
        const std::lock_guard lock(m_mutex);
        return IdentityOf(name);
    });
    LogStoreFailure("looking for a message", found.status);
    if (found.value)
        NoteMoved(id, *found.value);
    return found.value;
}

void MaildirFolder::NoteGone(StoreMessageId id)
{
    const std::lock_guard lock(m_mutex);
    m_table.SetPresent(id, false);
    m_table.SetLeft(id, true);
}

void MaildirFolder::NoteMoved(StoreMessageId id, const MessageLocation& loc)
{
    const std::lock_guard lock(m_mutex);
    m_table.SetAt(id, loc);
}

std::unique_ptr<IMimeMessage> MaildirFolder::OpenMessage(StoreMessageId id, StoreStatus* failure)
{
    // The message lives no longer than its folder (IStoreFolder's contract).
    const auto opened = [this, id](const MessageLocation& loc, QByteArray head) {
        return std::make_unique<MaildirMessage>(m_dir, loc, std::move(head),
                                                [this, id](const std::optional<MessageLocation>& at) {
                                                    if (at)
                                                        NoteMoved(id, *at);
                                                    else
                                                        NoteGone(id);
                                                });
    };
    // Nearly every message lies where it was last seen: it is read there without a look first
    // (Locate's), which a scan would pay for every message.
    std::optional<MessageLocation> last;
    {
        const std::lock_guard lock(m_mutex);
        if (const std::optional<MessageTable::Entry> entry = m_table.Get(id); entry && !entry->loc.fileName.isEmpty())
            last = entry->loc;
    }
    if (last) {
        if (StoreResult<QByteArray> head = ReadMessageHead(PathOf(m_dir, *last)); head.value)
            return opened(*last, std::move(*head.value));
    }
    // The mail client may rename the file between finding and reading it: look again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto loc = Locate(id);
        if (failure)
            *failure = loc ? StoreStatus() : StoreStatus::Failure(ENOENT, m_dir);
        if (!loc)
            return nullptr;
        StoreResult<QByteArray> head = ReadMessageHead(PathOf(m_dir, *loc));
        if (failure)
            *failure = head.status;
        if (head.value)
            return opened(*loc, std::move(*head.value));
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
    StoreResult<QList<QByteArray>> files = ListMessageFiles(m_dir, SubName(sub));
    if (failure)
        *failure = files.status;
    if (!files.value)
        return ids;
    QList<QByteArray>& names = *files.value;
    const std::lock_guard lock(m_mutex);
    TellForeignNames({{sub, &names}});
    // Only a name whose identity another name of the listing has can find its message listed
    // already: the others need no set of the ids listed.
    std::vector<std::size_t> hashes;
    hashes.reserve(std::size_t(names.size()));
    for (const QByteArray& name : names)
        hashes.push_back(qHash(IdentityOf(name)));
    const QSet<std::size_t> shared = SharedHashes(std::move(hashes));
    QSet<StoreMessageId> listed;
    m_table.Reserve(m_table.Size() + std::size_t(names.size()));
    ids.reserve(names.size());
    for (QByteArray& name : names) {
        const QByteArray identity = IdentityOf(name);
        const bool mayRepeat = !shared.isEmpty() && shared.contains(qHash(identity));
        const StoreMessageId id = m_table.Ensure(identity);
        const MessageLocation last = m_table.Get(id)->loc;
        // With a crash's duplicate still there, the marked copy stands for the message.
        const bool copyListed = listed.contains(id) && last.sub == SubName(sub)
            && OwnMarker(SplitMaildirName(last.fileName).base) > OwnMarker(SplitMaildirName(name).base);
        if (!copyListed) {
            m_table.SetAt(id, {SubName(sub), name});
        }
        if (!listed.contains(id)) {
            if (mayRepeat)
                listed.insert(id);
            ids.append(id);
        }
        // The table holds its own copy: the listing's goes as the table grows, so that the
        // two are not held whole at once.
        name = QByteArray();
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

void MaildirFolder::TellForeignNames(std::initializer_list<Listed> listing)
{
    // Names that share an identity are few: those whose hash another name shares are found
    // first, so that no table of every name is made beside the folder's own.
    std::vector<std::size_t> hashes;
    for (const Listed& list : listing) {
        for (const QByteArray& name : *list.names)
            hashes.push_back(qHash(IdentityOf(name)));
    }
    const QSet<std::size_t> shared = SharedHashes(std::move(hashes));
    QHash<QByteArray, QList<MessageLocation>> byIdentity;
    for (const Listed& list : listing) {
        for (const QByteArray& name : *list.names) {
            if (!shared.isEmpty() && shared.contains(qHash(IdentityOf(name))))
                byIdentity[IdentityOf(name)].append({SubName(list.sub), name});
        }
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
                if (o == c)
                    continue;
                const StoreResult<bool> pair = IsMarkedCopyFile(PathOf(m_dir, group[c]), PathOf(m_dir, group[o]));
                LogStoreFailure("comparing a copy with its original", pair.status);
                if (pair.value.value_or(false)) {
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
    const StoreResult<QByteArray> header = ReadHeaderBlock(path);
    LogStoreFailure("reading an arrival's header", header.status);
    if (!header.value || !HasHeaderField(*header.value, kMarkHeader))
        return false; // every copy carries the mark
    const std::optional<StoreMessageId> id = m_table.IdOf(MessageIdentity(loc.fileName));
    const std::optional<MessageTable::Entry> seen = id ? m_table.Get(*id) : std::nullopt;
    if (!seen || !seen->present || seen->loc == loc)
        return true;
    // Another file of that identity lies here: the copy is that file plus mark lines, or it is
    // a message of its own.
    const QByteArray otherPath = PathOf(m_dir, seen->loc);
    if (!Exists(otherPath))
        return true;
    const StoreResult<bool> copy = IsMarkedCopyFile(path, otherPath);
    // The copy's commit removes the original once the copy is in place, maybe between the look
    // above and the read: gone then is as gone before.
    if (!copy.value && copy.status.Error() == ENOENT && !Exists(otherPath))
        return true;
    LogStoreFailure("comparing a copy with its original", copy.status);
    return copy.value.value_or(false);
}

std::optional<StoreMessageId> MaildirFolder::Arrival(const MessageLocation& loc)
{
    const std::lock_guard lock(m_mutex);
    const bool ownCopy = IsOwnFileName(loc.fileName) && IsCopyArrival(loc);
    if (IsOwnFileName(loc.fileName) && !ownCopy)
        m_foreign.insert(WholeIdentity(loc.fileName));
    const StoreMessageId id = m_table.Ensure(IdentityOf(loc.fileName));
    const MessageTable::Entry seen = *m_table.Get(id);
    // An event still queued for the name of a message this program moved away: it is gone,
    // and no search of the folder is needed to tell.
    if (seen.left && seen.loc == loc && !Exists(PathOf(m_dir, loc)))
        return std::nullopt;
    const bool alreadyHere = seen.reported && seen.present;
    // Dovecot moves an arriving file on to cur/ while a client has the folder open, often before
    // its arrival is read here: the message is followed there, never dropped.
    MessageLocation at = loc;
    if (!Exists(PathOf(m_dir, at))) {
        const StoreResult<MessageLocation> moved = FindByBase(m_dir, SplitMaildirName(loc.fileName).base, loc);
        LogStoreFailure("following an arrival", moved.status);
        if (!moved.value)
            return std::nullopt; // removed meanwhile
        at = *moved.value;
    }
    m_table.SetAt(id, at);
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
    m_table.SetReported(id, true);
    return id;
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
        const StoreMessageId id = m_table.Ensure(IdentityOf(name));
        m_table.SetAt(id, loc);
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
    const std::optional<StoreMessageId> id = m_table.IdOf(IdentityOf(name));
    if (id && m_table.Get(*id)->loc == MessageLocation{SubName(sub), name})
        m_table.SetPresent(*id, false);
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
    // Those not reported yet are read with the tables unlocked: the hub's events and the
    // screening's threads go on meanwhile, and an event that reports one first wins.
    std::vector<std::pair<StoreMessageId, MessageLocation>> unreported;
    {
        const std::lock_guard lock(m_mutex);
        TellForeignNames({{MaildirSub::New, &inNew}, {MaildirSub::Cur, &inCur}});
        QSet<QByteArray> here;
        for (const QList<QByteArray>* names : {&inNew, &inCur}) {
            for (const QByteArray& name : *names)
                here.insert(IdentityOf(name));
        }
        m_table.KeepOnly([&here](const QByteArray& identity) { return here.contains(identity); });
        // Names like this program's copies are taken too: a copy carries a mark, and the mark
        // is what is looked at.
        for (const QByteArray& name : inNew) {
            const StoreMessageId id = m_table.Ensure(IdentityOf(name));
            const MessageLocation loc{SubName(MaildirSub::New), name};
            if (const MessageTable::Entry seen = *m_table.Get(id); seen.reported && seen.present)
                continue;
            m_table.SetAt(id, loc);
            unreported.emplace_back(id, loc);
        }
    }
    QList<StoreMessageId> ids;
    for (const auto& [id, loc] : unreported) {
        // One still being written waits for its writer's close, one whose writing cannot be
        // told for Settle.
        const WriteState state = CompletionOf(PathOf(m_dir, loc));
        const StoreResult<QByteArray> header =
            state == WriteState::Complete ? ReadHeaderBlock(PathOf(m_dir, loc)) : StoreResult<QByteArray>{};
        const std::lock_guard lock(m_mutex);
        if (const std::optional<MessageTable::Entry> seen = m_table.Get(id); !seen || (seen->reported && seen->present))
            continue;
        if (state == WriteState::Unknown)
            m_unsettled.insert(loc.sub + '/' + loc.fileName);
        if (state != WriteState::Complete)
            continue;
        if (!header.value) {
            LogStoreFailure("reading a header", header.status);
            continue; // gone meanwhile, or unreadable: the next scan looks again
        }
        m_table.SetReported(id, true);
        if (!HasHeaderField(*header.value, kMarkHeader))
            ids.append(id);
    }
    return {std::move(ids), {}};
}
