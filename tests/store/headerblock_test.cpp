#include "store/headerblock.h"

#include <gtest/gtest.h>

namespace {

struct SpliceCase {
    const char* what;
    QByteArray message;
    QByteArray expected;
};

TEST(HeaderBlock, InsertsAtTheEndOfTheHeaderBlockInTheMessagesLineEnd)
{
    const QByteArray line = "X-Quenmark-Spam: OK";
    const SpliceCase cases[] = {
        {"LF", "A: 1\nB: 2\n\nbody\n\nmore\n", "A: 1\nB: 2\nX-Quenmark-Spam: OK\n\nbody\n\nmore\n"},
        {"CRLF", "A: 1\r\nB: 2\r\n\r\nbody\r\n", "A: 1\r\nB: 2\r\nX-Quenmark-Spam: OK\r\n\r\nbody\r\n"},
        {"folded last field", "A: 1\nB: 2\n  more\n\nbody", "A: 1\nB: 2\n  more\nX-Quenmark-Spam: OK\n\nbody"},
        {"no body, blank line", "A: 1\n\n", "A: 1\nX-Quenmark-Spam: OK\n\n"},
        {"no blank line", "A: 1\nB: 2\n", "A: 1\nB: 2\nX-Quenmark-Spam: OK\n"},
        {"no blank line, CRLF", "A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\nX-Quenmark-Spam: OK\r\n"},
        {"ends inside the last line", "A: 1\nB: 2", "A: 1\nB: 2\nX-Quenmark-Spam: OK\n"},
        {"ends inside the last line, CRLF", "A: 1\r\nB: 2", "A: 1\r\nB: 2\r\nX-Quenmark-Spam: OK\r\n"},
        {"empty file", "", "X-Quenmark-Spam: OK\n"},
        {"body only", "\nbody\n", "X-Quenmark-Spam: OK\n\nbody\n"},
        {"NUL bytes and junk", QByteArray("A: \0x\n\xff\xfe\n\nb\0dy", 15),
         QByteArray("A: \0x\n\xff\xfe\nX-Quenmark-Spam: OK\n\nb\0dy", 35)},
    };
    for (const SpliceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray marked = InsertHeaderLines(c.message, {line});
        EXPECT_EQ(marked, c.expected);
        EXPECT_TRUE(IsMarkedCopyOf(marked, c.message, "X-Quenmark-Spam"));
        EXPECT_TRUE(IsMarkedCopyOf(InsertHeaderLines(marked, {"x-quenmark-spam: "}), c.message, "X-Quenmark-Spam"));
    }
}

TEST(HeaderBlock, RecognisesOnlyMarkLinesAsTheDifference)
{
    const QByteArray original = "A: 1\n\nbody\n";
    EXPECT_FALSE(IsMarkedCopyOf(original, original, "X-Quenmark-Spam"));
    EXPECT_FALSE(IsMarkedCopyOf(InsertHeaderLines(original, {"X-Other: 1"}), original, "X-Quenmark-Spam"));
    EXPECT_FALSE(IsMarkedCopyOf("A: 1\nX-Quenmark-Spam: OK\n\nbodY\n", original, "X-Quenmark-Spam"));
    EXPECT_FALSE(IsMarkedCopyOf("A: 1\nX-Quenmark-Spam: OK\n\n", original, "X-Quenmark-Spam"));
}

TEST(HeaderBlock, SplitsFieldsWithFoldsAndSkipsNonFieldLines)
{
    const QByteArray block = "Received: from a\r\n\tby b\r\nnot a field\r\n  stray continuation\r\n"
                             "Subject : spaced\r\nX-Empty:\r\n\r\nBody: no\r\n";
    const QList<RawHeaderField> fields = SplitHeaderFields(block);
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(fields[0].name, "Received");
    EXPECT_EQ(UnfoldHeaderValue(fields[0].rawValue), " from a\tby b");
    EXPECT_EQ(fields[1].name, "Subject");
    EXPECT_EQ(fields[1].rawValue, " spaced");
    EXPECT_EQ(fields[2].name, "X-Empty");
    EXPECT_TRUE(fields[2].rawValue.isEmpty());
    EXPECT_TRUE(HasHeaderField(block, "x-empty"));
    EXPECT_FALSE(HasHeaderField(block, "Body"));
}

TEST(HeaderBlock, LocatesTheEnd)
{
    EXPECT_EQ(LocateHeaderEnd("A: 1\r\n\r\nb").insertAt, 6);
    EXPECT_EQ(LocateHeaderEnd("A: 1\r\n\r\nb").lineEnd, "\r\n");
    EXPECT_EQ(LocateHeaderEnd("A: 1\n\nb").insertAt, 5);
    EXPECT_EQ(LocateHeaderEnd("A: 1\n\nb").lineEnd, "\n");
    EXPECT_TRUE(LocateHeaderEnd("A: 1").needsLineEndFirst);
}

} // namespace
