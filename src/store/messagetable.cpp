/*
 * Keeps a folder's messages in one dense vector and finds them by hashing either the id or the
 * identity. An entry begins in Ensure, which makes room in both indexes, stores the record and
 * enters its number; the setters then look it up by id and change it in place. They leave the
 * indexes alone, since neither id nor identity changes during an entry's life. Erasing closes the
 * gap in both the indexes and the vector, so a record number holds only until the next removal,
 * while an id stays good as long as its entry exists.
 */
#include "store/messagetable.h"

#include <QHashFunctions>

#include <cstring>
#include <utility>

namespace {

std::size_t HashId(StoreMessageId id)
{
    // The multiplier is odd, so under a power-of-two mask a run of consecutive ids no longer than
    // the index gets a different home slot for each id.
    return std::size_t(id) * 0x9E3779B97F4A7C15ull;
}

// Works on raw bytes so that IdentitySlot and Unindex hash an identity alike; if they differed,
// removal would shift entries to slots where lookups miss them.
std::size_t HashBytes(const char* data, std::size_t size)
{
    return qHash(QByteArrayView(data, qsizetype(size)));
}

} // namespace

QByteArray MessageTable::Identity(const Record& r)
{
    return QByteArray(r.bytes.get(), r.identitySize);
}

QByteArray MessageTable::FileName(const Record& r)
{
    const char* stored = r.bytes.get() + r.identitySize;
    // The stored part lies directly behind the identity, so the whole name can be read as one run
    // from the start of the buffer.
    if (r.flags & kNameAfterIdentity)
        return QByteArray(r.bytes.get(), r.identitySize + r.nameSize);
    return QByteArray(stored, r.nameSize);
}

// For identity "abc" and name "abc.vq1:2,S" only ".vq1:2,S" is stored after the identity. A name
// such as "abc,S=10,U=5" with identity "abc,U=5" does not begin with it and is stored whole. Both
// sizes must fit in 8 bits. The other flag bits are kept.
void MessageTable::Store(Record& r, const QByteArray& identity, const QByteArray& fileName)
{
    const bool after = fileName.startsWith(identity);
    const QByteArrayView stored = after ? QByteArrayView(fileName).sliced(identity.size()) : QByteArrayView(fileName);
    auto bytes = std::make_unique<char[]>(std::size_t(identity.size() + stored.size()));
    std::memcpy(bytes.get(), identity.constData(), std::size_t(identity.size()));
    if (!stored.isEmpty()) // an empty view may point nowhere, which memcpy must not be given
        std::memcpy(bytes.get() + identity.size(), stored.data(), std::size_t(stored.size()));
    r.bytes = std::move(bytes);
    r.identitySize = std::uint8_t(identity.size());
    r.nameSize = std::uint8_t(stored.size());
    r.flags = std::uint8_t((r.flags & ~kNameAfterIdentity) | (after ? kNameAfterIdentity : 0));
}

// The index must not be empty. The loop ends because Grow leaves at least a quarter of the slots
// free, so a probe meets either the id or a free slot.
std::size_t MessageTable::IdSlot(StoreMessageId id) const
{
    const std::size_t mask = m_byId.size() - 1;
    for (std::size_t slot = HashId(id) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t at = m_byId[slot];
        if (at == 0 || m_records[at - 1].id == id)
            return slot;
    }
}

std::size_t MessageTable::IdentitySlot(const QByteArray& identity) const
{
    const std::size_t mask = m_byIdentity.size() - 1;
    for (std::size_t slot = HashBytes(identity.constData(), std::size_t(identity.size())) & mask;;
         slot = (slot + 1) & mask) {
        const std::uint32_t at = m_byIdentity[slot];
        if (at == 0)
            return slot;
        const Record& r = m_records[at - 1];
        if (r.identitySize == identity.size() && std::memcmp(r.bytes.get(), identity.constData(), r.identitySize) == 0)
            return slot;
    }
}

std::optional<std::size_t> MessageTable::FindId(StoreMessageId id) const
{
    // With an empty index the mask would wrap around to the largest value and the first probe
    // would read outside the vector.
    if (m_byId.empty())
        return std::nullopt;
    const std::uint32_t at = m_byId[IdSlot(id)];
    return at == 0 ? std::nullopt : std::optional<std::size_t>(at - 1);
}

std::optional<std::size_t> MessageTable::FindIdentity(const QByteArray& identity) const
{
    if (m_byIdentity.empty())
        return std::nullopt;
    const std::uint32_t at = m_byIdentity[IdentitySlot(identity)];
    return at == 0 ? std::nullopt : std::optional<std::size_t>(at - 1);
}

void MessageTable::Reserve(std::size_t count)
{
    m_records.reserve(count);
    Grow(count);
}

void MessageTable::Grow(std::size_t records)
{
    std::size_t size = m_byId.empty() ? 16 : m_byId.size();
    // 16 slots take 12 records (48 is not above 48); the 13th doubles them to 32. The size never
    // shrinks.
    while (records * 4 > size * 3)
        size *= 2;
    if (size == m_byId.size())
        return;
    // A home slot depends on the mask, so a new size means entering each record again. Both
    // indexes change together and keep equal sizes.
    m_byId.assign(size, 0);
    m_byIdentity.assign(size, 0);
    for (std::size_t i = 0; i < m_records.size(); ++i)
        Insert(i);
}

// Needs a free slot in both indexes, so Grow comes first; the number is stored plus one because 0
// marks a free slot.
void MessageTable::Insert(std::size_t record)
{
    const Record& r = m_records[record];
    m_byId[IdSlot(r.id)] = std::uint32_t(record + 1);
    m_byIdentity[IdentitySlot(Identity(r))] = std::uint32_t(record + 1);
}

StoreMessageId MessageTable::Ensure(const QByteArray& identity)
{
    if (const std::optional<std::size_t> at = FindIdentity(identity))
        return m_records[*at].id;
    // Ids are never reused while the folder lives; 32 bits outlast any folder's traffic.
    while (m_nextId == 0 || FindId(m_nextId))
        ++m_nextId;
    Grow(m_records.size() + 1);
    Record r;
    r.id = m_nextId++;
    Store(r, identity, {});
    m_records.push_back(std::move(r));
    Insert(m_records.size() - 1);
    return m_records.back().id;
}

std::optional<StoreMessageId> MessageTable::IdOf(const QByteArray& identity) const
{
    const std::optional<std::size_t> at = FindIdentity(identity);
    return at ? std::optional(m_records[*at].id) : std::nullopt;
}

std::optional<MessageTable::Entry> MessageTable::Get(StoreMessageId id) const
{
    const std::optional<std::size_t> at = FindId(id);
    if (!at)
        return std::nullopt;
    const Record& r = m_records[*at];
    static const QByteArray kNew = QByteArrayLiteral("new");
    static const QByteArray kCur = QByteArrayLiteral("cur");
    Entry e;
    e.id = r.id;
    const QByteArray name = FileName(r);
    // An entry fresh from Ensure has an empty name; its location then stays empty altogether
    // instead of claiming "new".
    if (!name.isEmpty())
        e.loc = {(r.flags & kInCur) ? kCur : kNew, name};
    e.present = r.flags & kPresent;
    e.reported = r.flags & kReported;
    e.left = r.flags & kLeft;
    return e;
}

QByteArray MessageTable::IdentityOf(StoreMessageId id) const
{
    const std::optional<std::size_t> at = FindId(id);
    return at ? Identity(m_records[*at]) : QByteArray();
}

void MessageTable::SetLocation(StoreMessageId id, const MessageLocation& loc)
{
    const std::optional<std::size_t> at = FindId(id);
    if (!at)
        return;
    Record& r = m_records[*at];
    // A move between new/ and cur/ under the same name changes only the flag bit and allocates
    // nothing. Identity(r) is a copy, so it outlives the buffer that Store replaces.
    if (FileName(r) != loc.fileName)
        Store(r, Identity(r), loc.fileName);
    r.flags = std::uint8_t((r.flags & ~kInCur) | (loc.sub == "cur" ? kInCur : 0));
}

void MessageTable::SetPresent(StoreMessageId id, bool present)
{
    if (const std::optional<std::size_t> at = FindId(id)) {
        Record& r = m_records[*at];
        r.flags = std::uint8_t((r.flags & ~kPresent) | (present ? kPresent : 0));
    }
}

void MessageTable::SetReported(StoreMessageId id, bool reported)
{
    if (const std::optional<std::size_t> at = FindId(id)) {
        Record& r = m_records[*at];
        r.flags = std::uint8_t((r.flags & ~kReported) | (reported ? kReported : 0));
    }
}

void MessageTable::SetLeft(StoreMessageId id, bool left)
{
    if (const std::optional<std::size_t> at = FindId(id)) {
        Record& r = m_records[*at];
        r.flags = std::uint8_t((r.flags & ~kLeft) | (left ? kLeft : 0));
    }
}

// The reported mark is left as it was.
void MessageTable::SetAt(StoreMessageId id, const MessageLocation& loc)
{
    SetLocation(id, loc);
    SetPresent(id, true);
    SetLeft(id, false);
}

// The records must still be in place, since the home slots of the entries behind the freed one are
// computed from them. A gap left open would end a probe too early, and Ensure would make a second
// entry for a message already known.
void MessageTable::Unindex(std::vector<std::uint32_t>& index, std::size_t slot, bool byId)
{
    // Backward shift: the entries after the freed slot that would no longer be found move up.
    const std::size_t mask = index.size() - 1;
    index[slot] = 0;
    for (std::size_t next = (slot + 1) & mask; index[next] != 0; next = (next + 1) & mask) {
        const Record& r = m_records[index[next] - 1];
        const std::size_t home = (byId ? HashId(r.id) : HashBytes(r.bytes.get(), r.identitySize)) & mask;
        // Stays where it is when its home lies cyclically within (slot, next].
        const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
        if (stays)
            continue;
        // With 16 slots and three entries of home 14 in slots 14, 15 and 0, freeing 14 moves the
        // one in 15 to 14, then the one in 0 to 15, and slot 0 ends up free.
        index[slot] = index[next];
        index[next] = 0;
        slot = next;
    }
}

// The last record moves into the gap, which is why KeepOnly walks from the end down: whatever
// lands in a freed place has already been judged.
void MessageTable::Erase(std::size_t record)
{
    Unindex(m_byId, IdSlot(m_records[record].id), true);
    Unindex(m_byIdentity, IdentitySlot(Identity(m_records[record])), false);
    const std::size_t last = m_records.size() - 1;
    if (record != last) {
        // The last entry takes the freed number.
        m_byId[IdSlot(m_records[last].id)] = std::uint32_t(record + 1);
        m_byIdentity[IdentitySlot(Identity(m_records[last]))] = std::uint32_t(record + 1);
        // Moved only after both indexes are updated, because finding the last record's slots
        // compares against its id and bytes at the old place.
        m_records[record] = std::move(m_records[last]);
    }
    m_records.pop_back();
}
