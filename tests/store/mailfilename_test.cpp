#include "store/mailfilename.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char* fileName;
    const char* identity;
    bool own;
    const char* copyBaseAt100; // MarkedCopyBase(base, 100)
};

const NameCase kNames[] = {
    {"1700000000.M1P2.host", "1700000000.M1P2.host", false, "1700000000.M1P2.host.vq1"},
    {"1700000000.M1P2.host:2,S", "1700000000.M1P2.host", false, "1700000000.M1P2.host.vq1"},
    {"1700000000.M1P2.host,S=42:2,RS", "1700000000.M1P2.host", false, "1700000000.M1P2.host.vq1,S=100"},
    {"1700000000.M1P2.host,S=42,W=44:2,", "1700000000.M1P2.host", false, "1700000000.M1P2.host.vq1,S=100"},
    {"1700000000.M1P2.host,W=44", "1700000000.M1P2.host", false, "1700000000.M1P2.host.vq1"},
    // A field other than the sizes stays, and the marker follows it.
    {"1.M2.host,S=10,Z=1:2,S", "1.M2.host,Z=1", false, "1.M2.host,Z=1.vq1,S=100"},
    // The program's own copies: same identity as their original, marker counted up.
    {"1700000000.M1P2.host.vq1,S=60:2,S", "1700000000.M1P2.host", true, "1700000000.M1P2.host.vq2,S=100"},
    {"1700000000.M1P2.host.vq9", "1700000000.M1P2.host", true, "1700000000.M1P2.host.vq10"},
    // Look-alikes that are not markers.
    {"1700000000.M1P2.vq", "1700000000.M1P2.vq", false, "1700000000.M1P2.vq.vq1"},
    {"1700000000.M1P2.vqx1", "1700000000.M1P2.vqx1", false, "1700000000.M1P2.vqx1.vq1"},
    {"1700000000.M1P2.host.vq0", "1700000000.M1P2.host.vq0", false, "1700000000.M1P2.host.vq0.vq1"},
};

TEST(MailFileName, IdentityOwnershipAndCopyNames)
{
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.fileName);
        const QByteArray name(c.fileName);
        EXPECT_EQ(MessageIdentity(name), QByteArray(c.identity));
        EXPECT_EQ(IsOwnFileName(name), c.own);
        const QByteArray base = SplitMaildirName(name).base;
        const QByteArray copy = MarkedCopyBase(base, 100);
        EXPECT_EQ(copy, QByteArray(c.copyBaseAt100));
        // A copy keeps the identity and is the program's own; a marker counted on past a taken
        // name as well.
        EXPECT_EQ(MessageIdentity(copy), MessageIdentity(name));
        EXPECT_EQ(MessageIdentity(MarkedCopyBase(base, 100, 3)), MessageIdentity(name));
        EXPECT_TRUE(IsOwnFileName(copy));
    }
}

TEST(MailFileName, SplitKeepsTheSuffixByteForByte)
{
    const MaildirName n = SplitMaildirName("123.M4.host,S=9:2,FRS");
    EXPECT_EQ(n.base, "123.M4.host,S=9");
    EXPECT_EQ(n.suffix, ":2,FRS");
    EXPECT_EQ(SplitMaildirName("123.M4.host").suffix, QByteArray());
    EXPECT_EQ(SizeField("123.M4.host,S=9,W=11"), 9);
    EXPECT_EQ(SizeField("123.M4.host,S=x"), std::nullopt);
    EXPECT_EQ(SizeField("123.M4.host"), std::nullopt);
}

TEST(MailFileName, UniqueBasesDiffer)
{
    const QByteArray a = NewUniqueBase();
    const QByteArray b = NewUniqueBase();
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.contains('/') || a.contains(':'));
    EXPECT_FALSE(IsOwnFileName(a));
}

} // namespace

namespace {

// A move to another folder leaves the uid a synchronising client gave the message behind.
TEST(MailFileName, StripUidFieldDropsOnlyTheUid)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1700000000.M1P2.host,U=42", "1700000000.M1P2.host"},
        {"1700000000.M1P2.host,U=42,S=100", "1700000000.M1P2.host,S=100"},
        {"1700000000.M1P2.host,S=100,U=7,W=102", "1700000000.M1P2.host,S=100,W=102"},
        {"1700000000.M1P2.host", "1700000000.M1P2.host"},
        {"1700000000.M1P2.hostU=1", "1700000000.M1P2.hostU=1"},
    };
    for (const auto& [base, stripped] : cases)
        EXPECT_EQ(StripUidField(base), QByteArray(stripped)) << base;
}

} // namespace
