// The folder's id table against a plain map of the same entries, through many made, moved,
// marked and forgotten messages: what it finds by id and by identity is always the map's.

#include "store/messagetable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

// What the model knows of one message. The identity stands beside the entry because the table
// gives it through IdentityOf, not as part of what Get returns.
struct Expected {
    QByteArray identity;
    MessageTable::Entry entry;
};

// Equal sizes together with every expected id being found mean that the table holds no entry the
// map lacks. A failed ASSERT here leaves only this helper, so the calling test runs on.
void ExpectSame(const MessageTable& table, const std::map<StoreMessageId, Expected>& expected)
{
    ASSERT_EQ(table.Size(), expected.size());
    for (const auto& [id, e] : expected) {
        const std::optional<MessageTable::Entry> got = table.Get(id);
        ASSERT_TRUE(got) << id;
        EXPECT_EQ(got->id, id);
        EXPECT_EQ(got->loc, e.entry.loc) << id;
        EXPECT_EQ(got->present, e.entry.present) << id;
        EXPECT_EQ(got->reported, e.entry.reported) << id;
        EXPECT_EQ(got->left, e.entry.left) << id;
        EXPECT_EQ(table.IdentityOf(id), e.identity);
        // Looked up in both directions, so that the way from identity to id cannot drift from the
        // way back.
        EXPECT_EQ(table.IdOf(e.identity), id);
    }
}

} // namespace

// Names that begin with their identity (most), names that do not (a foreign copy's), cur/ and
// new/, and an identity asked for again.
TEST(MessageTable, KeepsWhatItIsToldOfEachMessage)
{
    struct Case {
        const char* identity;
        const char* sub;
        const char* fileName;
    };
    const Case cases[] = {
        {"1766000000.M1P1.host", "new", "1766000000.M1P1.host"},
        {"1766000000.M2P1.host", "cur", "1766000000.M2P1.host.vq1,S=120:2,S"},
        {"1766000000.M3P1.host.vq1", "cur", "1766000000.M3P1.host.vq2:2,"},
        {"x", "new", "y"},
        {"only-seen", "", ""},
    };
    MessageTable table;
    std::map<StoreMessageId, Expected> expected;
    for (const Case& c : cases) {
        const StoreMessageId id = table.Ensure(c.identity);
        // Asking again must give the same id; a second entry for the identity would also show as a
        // wrong size in ExpectSame.
        EXPECT_EQ(table.Ensure(c.identity), id);
        // "only-seen" is never given a location, and its entry must then compare equal to one with
        // an empty sub-folder and an empty name.
        if (*c.fileName)
            table.SetLocation(id, {c.sub, c.fileName});
        expected[id] = {c.identity, {id, {c.sub, c.fileName}, false, false}};
    }
    ExpectSame(table, expected);
    // Looking up something unknown gives nothing back: no entry, no id, and an empty identity.
    EXPECT_FALSE(table.Get(999));
    EXPECT_FALSE(table.IdOf("unknown"));
    EXPECT_TRUE(table.IdentityOf(999).isEmpty());
}

TEST(MessageTable, ManyChangesLeaveItAsAMapOfTheSameEntries)
{
    // The fixed seed makes the same sequence of draws on every run, so a failing step can be
    // reached again.
    std::mt19937 random(7);
    MessageTable table;
    std::map<StoreMessageId, Expected> expected;
    std::map<QByteArray, StoreMessageId> byIdentity;
    // The highest id handed out so far. It is not lowered when messages are forgotten, so an
    // identity that comes back after KeepOnly must get a new, higher id.
    StoreMessageId highest = 0;
    for (int step = 0; step < 40000; ++step) {
        const QByteArray identity = "1766000000.M" + QByteArray::number(int(random() % 3000)) + "P1.host";
        switch (random() % 6) {
        case 0:
        case 1: {
            const StoreMessageId id = table.Ensure(identity);
            if (!byIdentity.count(identity)) {
                EXPECT_GT(id, highest); // never an id given before
                highest = id;
                byIdentity[identity] = id;
                expected[id] = {identity, {id, {}, false, false, false}};
            }
            EXPECT_EQ(id, byIdentity[identity]);
            break;
        }
        case 2:
            if (byIdentity.count(identity)) {
                const StoreMessageId id = byIdentity[identity];
                // Half of the names begin with the identity and half have "other" before it, so
                // both kinds of file name are stored and replaced.
                const MessageLocation loc{random() % 2 ? "cur" : "new",
                                          random() % 2 ? identity + ".vq1:2,S" : "other" + identity};
                if (random() % 2) {
                    table.SetLocation(id, loc);
                } else {
                    // SetAt is expected to do more than SetLocation: it also sets present and
                    // clears left, while reported stays as it was.
                    table.SetAt(id, loc);
                    expected[id].entry.present = true;
                    expected[id].entry.left = false;
                }
                expected[id].entry.loc = loc;
            }
            break;
        case 3:
            if (byIdentity.count(identity)) {
                const StoreMessageId id = byIdentity[identity];
                // The three values are drawn independently, so a setter that changes a
                // neighbouring flag shows up in the comparison.
                const bool present = random() % 2;
                const bool reported = random() % 2;
                const bool left = random() % 2;
                table.SetPresent(id, present);
                table.SetReported(id, reported);
                table.SetLeft(id, left);
                expected[id].entry.present = present;
                expected[id].entry.reported = reported;
                expected[id].entry.left = left;
            }
            break;
        default: {
            // Forget about a tenth of what is there.
            const unsigned cut = random() % 10;
            // The predicate names what stays, while the loop below erases from both maps on the
            // opposite test of the same hash, so table and model lose the same identities.
            table.KeepOnly([cut](const QByteArray& i) { return qHash(i) % 10 != cut; });
            for (auto it = byIdentity.begin(); it != byIdentity.end();) {
                if (qHash(it->first) % 10 == cut) {
                    // Goes before the erase in the next line, because the id is read from the
                    // element that is erased there.
                    expected.erase(it->second);
                    it = byIdentity.erase(it);
                } else {
                    ++it;
                }
            }
            break;
        }
        }
        if (step % 5000 == 0)
            ExpectSame(table, expected);
    }
    ExpectSame(table, expected);
}
