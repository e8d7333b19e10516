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
    // Where ':' is not allowed the flags follow "!2," or ";2,": the marker goes before them.
    {"1700000000.M1P2.host!2,FS", "1700000000.M1P2.host", false, "1700000000.M1P2.host.vq1"},
    {"1700000000.M1P2.host,S=42;2,S", "1700000000.M1P2.host", false, "1700000000.M1P2.host.vq1,S=100"},
    {"1700000000.M1P2.host.vq1!2,", "1700000000.M1P2.host", true, "1700000000.M1P2.host.vq2"},
    // mbsync's UID stays in the base while the message is marked inside its folder.
    {"1700000000.M1P2.host,U=7:2,S", "1700000000.M1P2.host,U=7", false, "1700000000.M1P2.host,U=7.vq1"},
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

TEST(MailFileName, SizeField)
{
    EXPECT_EQ(SizeField("123.M4.host,S=9,W=11"), 9);
    EXPECT_EQ(SizeField("123.M4.host,S=x"), std::nullopt);
    EXPECT_EQ(SizeField("123.M4.host"), std::nullopt);
}

struct SplitCase {
    const char* fileName;
    const char* base;
    const char* suffix;
    const char* flags;
};

const SplitCase kSplits[] = {
    {"123.M4.host,S=9:2,FRS", "123.M4.host,S=9", ":2,FRS", "FRS"},
    {"123.M4.host", "123.M4.host", "", ""},
    {"123.M4.host:2,", "123.M4.host", ":2,", ""},
    {"123.M4.host!2,FS", "123.M4.host", "!2,FS", "FS"},
    {"123.M4.host;2,Sab", "123.M4.host", ";2,Sab", "Sab"},
    {"123.M4.host.vq1!2,", "123.M4.host.vq1", "!2,", ""},
    // ':' is the separator wherever it stands; "!2," counts only at the end of a name without it.
    {"123.M4!2,x:2,S", "123.M4!2,x", ":2,S", "S"},
    {"123.M4.host!2,F5", "123.M4.host!2,F5", "", ""},
    {"123.M4.host!3,F", "123.M4.host!3,F", "", ""},
    {"123.M4.host?2,F", "123.M4.host?2,F", "", ""},
    {"!2,S", "", "!2,S", "S"},
    // A suffix other than "2," keeps its bytes and has no flags.
    {"123.M4.host:1,xyz", "123.M4.host", ":1,xyz", ""},
};

TEST(MailFileName, InfoSeparatorsAndFlags)
{
    for (const SplitCase& c : kSplits) {
        SCOPED_TRACE(c.fileName);
        const MaildirName n = SplitMaildirName(c.fileName);
        EXPECT_EQ(n.base, QByteArray(c.base));
        EXPECT_EQ(n.suffix, QByteArray(c.suffix));
        EXPECT_EQ(InfoFlags(n.suffix), QByteArray(c.flags));
        // New flags keep the separator; a name is its base and suffix again.
        EXPECT_EQ(n.base + n.suffix, QByteArray(c.fileName));
        if (n.suffix.mid(1, 2) == "2,")
            EXPECT_EQ(WithInfoFlags(n.suffix, "RS"), n.suffix.left(3) + "RS");
        else
            EXPECT_EQ(WithInfoFlags(n.suffix, "RS"), n.suffix);
    }
}

struct UidCase {
    const char* base;
    const char* withoutUid;
};

const UidCase kUids[] = {
    {"1.M2.host,U=7", "1.M2.host"},
    {"1.M2.host,S=10,U=123", "1.M2.host,S=10"},
    {"1.M2.host,U=7,S=10", "1.M2.host,S=10"},
    // A marked copy keeps its marker.
    {"1.M2.host,U=7.vq1", "1.M2.host.vq1"},
    {"1.M2.host,U=7.vq1,S=12", "1.M2.host.vq1,S=12"},
    {"1.M2.host", "1.M2.host"},
    {"1.M2.hostU=7", "1.M2.hostU=7"},
};

TEST(MailFileName, UidFieldDroppedForAnotherFolder)
{
    for (const UidCase& c : kUids) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(WithoutUidField(c.base), QByteArray(c.withoutUid));
        EXPECT_EQ(OwnMarker(WithoutUidField(c.base)), OwnMarker(c.base));
    }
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
TEST(MailFileName, WithoutUidFieldDropsOnlyTheUid)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1700000000.M1P2.host,U=42", "1700000000.M1P2.host"},
        {"1700000000.M1P2.host,U=42,S=100", "1700000000.M1P2.host,S=100"},
        {"1700000000.M1P2.host,S=100,U=7,W=102", "1700000000.M1P2.host,S=100,W=102"},
        {"1700000000.M1P2.host", "1700000000.M1P2.host"},
        {"1700000000.M1P2.hostU=1", "1700000000.M1P2.hostU=1"},
    };
    for (const auto& [base, stripped] : cases)
        EXPECT_EQ(WithoutUidField(base), QByteArray(stripped)) << base;
}

} // namespace
