#pragma once

#include "store/istore.h"
#include "store/messagelocation.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The id table of one maildir folder: for each message it knows, its id (given on first sight,
// never given again while the table lives), its identity (what stays the same through the
// message's renames), where it lay last and two marks. It holds an entry for every message of
// the folder, so an entry is kept small: its identity and file name in one allocation (the
// name's part after the identity alone where the name begins with it, as most do), the
// sub-folder as a bit, and two indexes of entry numbers, by id and by identity. Not thread-safe:
// its folder guards it.
class MessageTable {
public:
    struct Entry {
        StoreMessageId id = 0;
        MessageLocation loc; // file name empty: not seen at any place yet
        bool present = false;
        bool reported = false;
        // This program moved it out of the folder and it has not been seen here since: an
        // event still queued for the name it left, or a lookup of its id, needs no search of
        // the folder.
        bool left = false;
    };

    // The id of the entry of `identity`, made (no place, no marks) with the next free id when
    // there is none.
    StoreMessageId Ensure(const QByteArray& identity);
    std::optional<StoreMessageId> IdOf(const QByteArray& identity) const;
    std::optional<Entry> Get(StoreMessageId id) const;
    // Empty when there is no entry of that id.
    QByteArray IdentityOf(StoreMessageId id) const;

    // Each a no-op for an id without an entry.
    void SetLocation(StoreMessageId id, const MessageLocation& loc);
    void SetPresent(StoreMessageId id, bool present);
    void SetReported(StoreMessageId id, bool reported);
    void SetLeft(StoreMessageId id, bool left);
    // It lies at `loc` now: there, present, and not left.
    void SetAt(StoreMessageId id, const MessageLocation& loc);

    // Forgets every entry whose identity `keep` does not take.
    template <typename Keep>
    void KeepOnly(Keep keep)
    {
        for (std::size_t i = m_records.size(); i-- > 0;) {
            if (!keep(Identity(m_records[i])))
                Erase(i);
        }
    }
    std::size_t Size() const { return m_records.size(); }
    // Room for `count` entries in all, so that a listing grows the table once.
    void Reserve(std::size_t count);

private:
    static constexpr std::uint8_t kInCur = 1;
    static constexpr std::uint8_t kPresent = 2;
    static constexpr std::uint8_t kReported = 4;
    static constexpr std::uint8_t kNameAfterIdentity = 8; // the name is the identity plus its stored part
    static constexpr std::uint8_t kLeft = 16;

    struct Record {
        std::unique_ptr<char[]> bytes; // the identity, then the stored part of the file name
        StoreMessageId id = 0;
        std::uint8_t identitySize = 0; // both parts lie within a file name: at most 255 bytes
        std::uint8_t nameSize = 0;
        std::uint8_t flags = 0;
    };

    static QByteArray Identity(const Record& r);
    static QByteArray FileName(const Record& r);
    static void Store(Record& r, const QByteArray& identity, const QByteArray& fileName);

    std::optional<std::size_t> FindId(StoreMessageId id) const;
    std::optional<std::size_t> FindIdentity(const QByteArray& identity) const;
    // The slot of an index where the entry's number lies, or goes when it has none yet.
    std::size_t IdSlot(StoreMessageId id) const;
    std::size_t IdentitySlot(const QByteArray& identity) const;
    void Insert(std::size_t record);
    void Erase(std::size_t record);
    void Unindex(std::vector<std::uint32_t>& index, std::size_t slot, bool byId);
    void Grow(std::size_t records);

    std::vector<Record> m_records;
    // Open addressing with linear probing: entry number + 1, 0 for a free slot; a power of two
    // in size, at most three quarters full.
    std::vector<std::uint32_t> m_byId;
    std::vector<std::uint32_t> m_byIdentity;
    StoreMessageId m_nextId = 1;
};
