/*
 * Checks the functions that splice lines into a mail message's header block and read its fields
 * back, working on byte arrays in memory. LocateHeaderEnd picks the insertion point and line end,
 * InsertHeaderLines splices there, and IsMarkedCopyOf must then accept the result as the original
 * plus mark lines. SplitHeaderFields yields names with raw, still folded values, which
 * UnfoldHeaderValue joins into one line. The tests are mostly tables run in a loop, with
 * SCOPED_TRACE naming the failing row, and they share no state.
 */
#include "store/headerblock.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

struct SpliceCase {
    const char* what;
    QByteArray message;
    QByteArray expected;
};

TEST(HeaderBlock, InsertsAtTheEndOfTheHeaderBlockInTheMessagesLineEnd)
{
    const QByteArray line = "X-Quenmark-Spam: OK";
    // The line end follows the message: "A: 1\r\nB: 2" has an unfinished last line, yet gets CRLF
    // both to close it and after the mark, while an empty message falls back to LF. The NUL row
    // passes explicit lengths because QByteArray would otherwise stop at the first NUL.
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
        // A second mark, in lower case and with an empty value, still counts: names compare
        // without regard to case, and several mark lines may separate the copy from its original.
        EXPECT_TRUE(IsMarkedCopyOf(InsertHeaderLines(marked, {"x-quenmark-spam: "}), c.message, "X-Quenmark-Spam"));
    }
}

TEST(HeaderBlock, RecognisesOnlyMarkLinesAsTheDifference)
{
    const QByteArray original = "A: 1\n\nbody\n";
    // Equality is not enough; a marked copy has at least one added mark line.
    EXPECT_FALSE(IsMarkedCopyOf(original, original, "X-Quenmark-Spam"));
    EXPECT_FALSE(IsMarkedCopyOf(InsertHeaderLines(original, {"X-Other: 1"}), original, "X-Quenmark-Spam"));
    // The body must match byte for byte: one changed letter fails here, and a missing body in the
    // next check.
    EXPECT_FALSE(IsMarkedCopyOf("A: 1\nX-Quenmark-Spam: OK\n\nbodY\n", original, "X-Quenmark-Spam"));
    EXPECT_FALSE(IsMarkedCopyOf("A: 1\nX-Quenmark-Spam: OK\n\n", original, "X-Quenmark-Spam"));
    // The added lines' names are read as every field's name is: a longer name is another field,
    // blanks before the colon belong to none.
    EXPECT_FALSE(IsMarkedCopyOf(InsertHeaderLines(original, {"X-Quenmark-Spammer: 1"}), original, "X-Quenmark-Spam"));
    EXPECT_TRUE(IsMarkedCopyOf(InsertHeaderLines(original, {"X-Quenmark-Spam : OK"}), original, "X-Quenmark-Spam"));
}

TEST(HeaderBlock, SplitsFieldsWithFoldsAndSkipsNonFieldLines)
{
    // The colonless line is dropped together with its continuation, which must not end up attached
    // to Received. The blank line ends the block, so "Body: no" is never a field.
    const QByteArray block = "Received: from a\r\n\tby b\r\nnot a field\r\n  stray continuation\r\n"
                             "Subject : spaced\r\nX-Empty:\r\n\r\nBody: no\r\n";
    const QList<RawHeaderField> fields = SplitHeaderFields(block);
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(fields[0].name, "Received");
    // Unfolding removes only the line break; the tab that began the fold stays in the value.
    EXPECT_EQ(UnfoldHeaderValue(fields[0].rawValue), " from a\tby b");
    EXPECT_EQ(fields[1].name, "Subject");
    EXPECT_EQ(fields[1].rawValue, " spaced");
    EXPECT_EQ(fields[2].name, "X-Empty");
    EXPECT_TRUE(fields[2].rawValue.isEmpty());
    EXPECT_TRUE(HasHeaderField(block, "x-empty"));
    EXPECT_FALSE(HasHeaderField(block, "Body"));
}

TEST(HeaderBlock, KeepsEachFoldOfAFieldAndNothingOfTheLinesAroundIt)
{
    // In raw values a CRLF between folds becomes a bare LF, and only one CR goes with each line
    // end, so "c\r\r\n" keeps a CR. A line holding just a blank or tab is a fold, whereas a truly
    // empty line ends the block, cutting off " more".
    const struct {
        QByteArray block;
        QList<QByteArray> values; // of the fields "A", "B", ... in turn
    } cases[] = {
        {"A: 1\n two\n\tthree\nB: 2\n", {" 1\n two\n\tthree", " 2"}},
        {"A: 1\r\n two\r\n\r\n more\r\n", {" 1\n two"}},
        {"A:\n \n\t\nB:x", {"\n \n\t", "x"}},
        {"A: 1\n last fold without a line end", {" 1\n last fold without a line end"}},
        {" stray\nA: 1\nno field\n its fold\nB: 2\n x\r", {" 1", " 2\n x"}},
        {"A: a\rb\n c\r\r\n", {" a\rb\n c\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block.toStdString());
        const QList<RawHeaderField> fields = SplitHeaderFields(c.block);
        ASSERT_EQ(fields.size(), c.values.size());
        for (qsizetype i = 0; i < fields.size(); ++i) {
            // Names are derived from position, index 1 giving "B", so a new row must name its
            // fields A, B and so on in order.
            EXPECT_EQ(fields[i].name, QByteArray(1, char('A' + i)));
            EXPECT_EQ(fields[i].rawValue, c.values[i]);
        }
    }
}

TEST(HeaderBlock, UnfoldsEveryLineBreakAndKeepsLoneCarriageReturns)
{
    // Each LF goes, along with a single CR directly before it; other CRs are data. Thus " a\r\r\n
    // b" becomes " a\r b", and consecutive breaks vanish together.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"", ""},
        {" one line", " one line"},
        {" a\n b", " a b"},
        {" a\r\n\tb", " a\tb"},
        {"\n a\n", " a"},
        {" a\rb\r", " a\rb\r"},
        {" a\r\r\n b", " a\r b"},
        {" a\n\r\n\n b\r\n", " a b"},
        {QByteArray(" a\0\n b", 6), QByteArray(" a\0 b", 5)},
    };
    for (const auto& [raw, unfolded] : cases) {
        SCOPED_TRACE(raw.toStdString());
        EXPECT_EQ(UnfoldHeaderValue(raw), unfolded);
    }
}

// Fields of exactly 100 bytes each, line end included, up to at least `size` bytes.
QByteArray Fields(qsizetype size, const QByteArray& lineEnd = "\n")
{
    QByteArray out;
    for (int i = 0; out.size() < size; ++i) {
        QByteArray line = "X-Fill-" + QByteArray::number(i).rightJustified(7, '0') + ": ";
        // The name, number and colon take 16 bytes, leaving 83 filler bytes with LF or 82 with
        // CRLF. Sizes are therefore multiples of 100: asking for 250 bytes returns 300.
        line += QByteArray(100 - line.size() - lineEnd.size(), 'a') + lineEnd;
        out += line;
    }
    return out;
}

struct BoundCase {
    const char* what;
    QByteArray message;
    qsizetype insertAt;
};

// A header block longer than the bound ends, for screening, after its last field that is
// complete within the bound: the same whether the whole file or only its head is at hand.
TEST(HeaderBlock, ABlockLongerThanTheBoundEndsAfterItsLastCompleteFieldWithin)
{
    constexpr qsizetype kBound = kMaxHeadBytes;
    // Subtracting 1 matters when the bound is a multiple of 100. With a bound of 1000 this gives
    // 900: the field at 900 to 999 ends exactly at the bound and is left out, as whether a fold
    // follows it can't be seen within the bound.
    const qsizetype lastFullLine = (kBound - 1) / 100 * 100; // the last line start within the bound
    // The 250 NULs each become a 7-byte fold, 1750 bytes in all. Starting less than 1001 bytes
    // before the bound, the Received field must run past it, so the insertion point falls before
    // the whole field, not between two of its folds.
    const QByteArray folded = Fields(kBound - 1000) + "Received: from a\n" + QByteArray(2000 / 8, '\0').replace('\0', "\tby b.\n");
    const QByteArray before = Fields(kBound - 100);
    const BoundCase cases[] = {
        {"LF fields run on", Fields(3 * kBound), lastFullLine},
        {"CRLF fields run on", Fields(3 * kBound, "\r\n"), lastFullLine},
        {"then a body", Fields(2 * kBound) + "\nbody\n", lastFullLine},
        {"a fold crosses the bound", folded + Fields(kBound), Fields(kBound - 1000).size()},
        {"a line ends at the bound", before + "X-Last: " + QByteArray(kBound - before.size() - 9, 'b') + "\nX-Next: 1\n",
         before.size()},
        {"exactly the bound, no blank line", Fields(kBound).left(kBound), lastFullLine},
        {"one field longer than the bound", "Subject: " + QByteArray(2 * kBound, 'x'), 0},
        {"blank line just past the bound", before + "X-Long: " + QByteArray(kBound - before.size() - 8, 'b') + "\n\nbody",
         before.size()},
        {"blank line just within the bound", Fields(kBound - 200) + "\n" + Fields(kBound), Fields(kBound - 200).size()},
        {"shorter than the bound, no blank line", Fields(kBound - 200), Fields(kBound - 200).size()},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.what);
        const HeaderEnd end = LocateHeaderEnd(c.message);
        EXPECT_EQ(end.insertAt, c.insertAt);
        // Even where the block is cut short, the insertion point is the start of a line, or 0 when
        // the first field alone exceeds the bound, so no line end has to be added first.
        EXPECT_FALSE(end.needsLineEndFirst);
        // The head a reader stops at gives the same place.
        EXPECT_EQ(LocateHeaderEnd(c.message.left(kBound + 7)).insertAt, c.insertAt);
        // Marked, every byte is kept and the mark lies within the bound, where the next
        // reading finds it.
        const QByteArray marked = InsertHeaderLines(c.message, {"X-Quenmark-Spam: OK"});
        EXPECT_TRUE(marked == c.message.left(c.insertAt) + "X-Quenmark-Spam: OK" + end.lineEnd + c.message.mid(c.insertAt));
        EXPECT_TRUE(IsMarkedCopyOf(marked, c.message, "X-Quenmark-Spam"));
        // The end is located afresh because the mark itself takes up room under the bound.
        EXPECT_TRUE(HasHeaderField(marked.left(LocateHeaderEnd(marked).insertAt), "X-Quenmark-Spam"));
    }
}

TEST(HeaderBlock, LocatesTheEnd)
{
    EXPECT_EQ(LocateHeaderEnd("A: 1\r\n\r\nb").insertAt, 6);
    EXPECT_EQ(LocateHeaderEnd("A: 1\r\n\r\nb").lineEnd, "\r\n");
    EXPECT_EQ(LocateHeaderEnd("A: 1\n\nb").insertAt, 5);
    EXPECT_EQ(LocateHeaderEnd("A: 1\n\nb").lineEnd, "\n");
    // Without this flag the new line would be glued to the last field, as in "A: 1X-Quenmark-Spam:
    // OK".
    EXPECT_TRUE(LocateHeaderEnd("A: 1").needsLineEndFirst);
}

} // namespace
