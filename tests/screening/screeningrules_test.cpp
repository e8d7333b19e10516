/*
 * Checks the text and argument rules of screening against tables of inputs and expected results:
 * filling a notification, matching a charset, cleaning and cutting a mark, choosing what a scan
 * takes, and reading the command line. The tests share no state and set up no files or servers, so
 * their order does not matter. Where a test loops over a local table it uses EXPECT, so a failing
 * row does not stop the rows after it, and the streamed text names that row. A new case is
 * normally just another row.
 */
#include "screening/commandline.h"
#include "screening/screeningrules.h"

#include <gtest/gtest.h>

namespace {

// The texts are UTF-8 bytes; the loop converts each with fromUtf8 before the call, so rows may
// hold characters outside ASCII.
struct FillCase {
    const char* templ;
    const char* subject;
    const char* sender;
    const char* charset;
    const char* expected;
};

TEST(FillNotificationText, ReplacesThePlaceholdersOneAfterTheOther)
{
    // The passes run in the order subject, sender, charset, and swapping them would change the
    // second and third rows. The other rows fix that names match by exact case, that a repeated
    // placeholder is filled each time, and that an empty charset just vanishes, which leaves
    // "aa\r\n".
    const FillCase cases[] = {
        {"New message [%Subject%] from %MailFrom%. (%Charset%)", "Hi", "a@b", "utf-8",
         "New message [Hi] from a@b. (utf-8)"},
        // The subject's own placeholder text is filled by the later pass.
        {"[%Subject%]", "see %MailFrom% and %Charset%", "a@b", "big5", "[see a@b and big5]"},
        // The sender's is filled by the charset pass, but nothing feeds back into the subject.
        {"%MailFrom%", "x", "%Subject% %Charset%", "gb2312", "%Subject% gb2312"},
        {"%subject% %SUBJECT%", "x", "y", "z", "%subject% %SUBJECT%"},
        {"%Subject%%Subject%\r\n%Charset%", "a", "b", "", "aa\r\n"},
        {"no placeholders", "a", "b", "c", "no placeholders"},
    };
    for (const FillCase& c : cases)
        EXPECT_EQ(FillNotificationText(QString::fromUtf8(c.templ), QString::fromUtf8(c.subject),
                                       QString::fromUtf8(c.sender), QString::fromUtf8(c.charset)),
                  QString::fromUtf8(c.expected))
            << c.templ;
}

TEST(CharsetBlocked, MatchesWholeEntriesIgnoringCase)
{
    struct Case {
        const char* charset;
        QStringList blocked;
        bool expected;
    };
    // "gb2312" against "gb" and "gb" against "gb2312" together rule out a substring match in
    // either direction. An empty charset stays unblocked even when the list itself holds an empty
    // entry, as a list split at separators can.
    const Case cases[] = {
        {"GB2312", {"gb2312", "big5"}, true},
        {"gb2312", {"big5", " gb2312"}, false},  // the blank is part of the entry
        {"gb2312", {"gb"}, false},
        {"gb", {"gb2312"}, false},
        {"", {"", "gb2312"}, false},            // no charset never matches
        {"Big5", {"utf-8", "BIG5"}, true},
        {"utf-8", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CharsetBlocked(QString::fromUtf8(c.charset), c.blocked), c.expected) << c.charset;
}

TEST(MarkHeaderValue, KeepsOrdinaryResultTexts)
{
    EXPECT_EQ(MarkHeaderValue(QStringLiteral("OK")), QStringLiteral("OK"));
    // QString compares a null and an empty string as equal, so this accepts either as the result.
    EXPECT_EQ(MarkHeaderValue(QString()), QString());
    EXPECT_EQ(MarkHeaderValue(QStringLiteral("203.0.113.7 bl.test: Listed, see http://x/?a=1")),
              QStringLiteral("203.0.113.7 bl.test: Listed, see http://x/?a=1"));
}

TEST(MarkHeaderValue, MakesControlCharactersBlanksSoNoHeaderCanBeAdded)
{
    // CR and LF each become one blank, which is why two blanks stand before "Bcc". Dropping or
    // merging them would also stop the extra header, but would not match the expected text.
    EXPECT_EQ(MarkHeaderValue(QStringLiteral("1.2.3.4 z: a\r\nBcc: victim@example.com")),
              QStringLiteral("1.2.3.4 z: a  Bcc: victim@example.com"));
    // The length 9 is passed because the text holds a NUL, at which fromUtf16 would otherwise
    // stop. Tab, NUL, DEL and U+0085 each turn into one blank, so controls above the ASCII range
    // count too.
    EXPECT_EQ(MarkHeaderValue(QString::fromUtf16(u"a\tb\u0000c\u007fd\u0085e", 9)),
              QStringLiteral("a b c d e"));
    // Letters outside ASCII are no control characters and must come through unchanged.
    EXPECT_EQ(MarkHeaderValue(QString::fromUtf16(u"caf\u00e9 \u4e2d")), QString::fromUtf16(u"caf\u00e9 \u4e2d"));
}

TEST(MarkHeaderValue, CutsTo511BytesAtACharacterBoundary)
{
    // The limit counts UTF-8 bytes, not characters; in plain ASCII the two agree, so 600 letters
    // leave exactly 511.
    const QString ascii(600, QLatin1Char('a'));
    EXPECT_EQ(MarkHeaderValue(ascii).toUtf8().size(), 511);

    // 510 ASCII bytes, then a three-byte character straddling the limit: it goes whole.
    const QString straddle = QString(510, QLatin1Char('a')) + QString::fromUtf16(u"\u4e2d") + QStringLiteral("zz");
    const QByteArray cut = MarkHeaderValue(straddle).toUtf8();
    // The character would end at byte 513, so the cut falls back to 510. The "zz" behind it must
    // not move up into the free byte: the result is a prefix of the input.
    EXPECT_EQ(cut, QByteArray(510, 'a'));

    // Three-byte characters only: 170 of them fill 510 bytes, the 171st would need 513.
    const QString chinese(200, QChar(0x4e2d));
    const QString kept = MarkHeaderValue(chinese);
    EXPECT_EQ(kept, QString(170, QChar(0x4e2d)));

    // A character that ends exactly at the limit stays.
    const QString exact = QString(508, QLatin1Char('a')) + QString::fromUtf16(u"\u4e2d") + QStringLiteral("b");
    // 508 + 3 = 511, so only the "b" goes. A cut that backed off whenever it met a multi-byte
    // character would give 508 here.
    EXPECT_EQ(MarkHeaderValue(exact).toUtf8().size(), 511);
}

TEST(ScanTakes, TakesUnmarkedAndEmptyMarksOnlyWhileTheCheckIsOn)
{
    // No value in mark means that the message has no mark at all; an empty string means that a
    // mark is there with nothing in it. ScanTakes treats the two differently, so they must not be
    // folded into one.
    struct Case {
        std::optional<QString> mark;
        bool rbl;
        bool expected;
    };
    // The rbl switch matters for the empty mark alone: an unmarked message is taken either way,
    // and one whose mark has text is left alone either way, whether the text is OK or a listing.
    const Case cases[] = {
        {std::nullopt, true, true},
        {std::nullopt, false, true},
        {QString(), true, true},
        {QString(), false, false},
        {QStringLiteral("OK"), true, false},
        {QStringLiteral("1.2.3.4 z: r"), false, false},
    };
    // value_or keeps a missing mark apart from an empty one in the failure text.
    for (const Case& c : cases)
        EXPECT_EQ(ScanTakes(c.mark, c.rbl), c.expected) << c.mark.value_or(QStringLiteral("<none>")).toStdString() << c.rbl;
}

TEST(ParseCommandLine, ChoosesTheMode)
{
    using M = CommandLine::Mode;
    // The defaults of problem and config let the rows that expect neither leave them out.
    struct Case {
        QStringList args;
        M mode;
        bool all;
        const char* file;
        const char* problem = "";
        const char* config = "";
    };
    // The rows also fix precedence: --help and --version win over a mode named before them, while
    // two other modes together are refused. --check and --config take the next argument as their
    // file even if it starts with dashes. Unknown single-dash arguments are let through in tray
    // mode, as -uninstall shows, but -mini after --headless is an error.
    const Case cases[] = {
        {{}, M::Tray, false, ""},
        {{"-mini"}, M::Tray, false, ""},
        {{"-uninstall"}, M::Tray, false, ""},
        {{"-platform", "offscreen", "-mini"}, M::Tray, false, ""},
        {{"--headless"}, M::Headless, false, ""},
        {{"--scan"}, M::Scan, false, ""},
        {{"--scan", "--all"}, M::Scan, true, ""},
        {{"--all", "--scan"}, M::Scan, true, ""},
        {{"--check", "m.eml"}, M::Check, false, "m.eml"},
        {{"--check", "--odd-name"}, M::Check, false, "--odd-name"},
        {{"--test-connection"}, M::TestConnection, false, ""},
        {{"--help"}, M::Help, false, ""},
        {{"--scan", "--version"}, M::Version, false, ""},
        {{"-mini", "--help"}, M::Help, false, ""},
        {{"--bogus"}, M::Usage, false, "", "unrecognized option '--bogus'"},
        {{"--"}, M::Usage, false, "", "unrecognized option '--'"},
        {{"--check"}, M::Usage, false, "", "option '--check' needs a FILE"},
        {{"--all"}, M::Usage, false, "", "option '--all' goes with '--scan' only"},
        {{"--headless", "--all"}, M::Usage, false, "", "option '--all' goes with '--scan' only"},
        {{"--scan", "--all", "--all"}, M::Usage, false, "", "option '--all' given twice"},
        {{"--headless", "--scan"}, M::Usage, false, "", "option '--scan' goes with no other mode"},
        {{"--headless", "-mini"}, M::Usage, false, "", "unexpected argument '-mini'"},
        {{"--check", "a", "b"}, M::Usage, false, "", "unexpected argument 'b'"},
        {{"-mini", "--bogus"}, M::Usage, false, "", "unrecognized option '--bogus'"},
        {{"--test-connection", "--all"}, M::Usage, false, "", "option '--all' goes with '--scan' only"},
        {{"--test-connection", "--scan"}, M::Usage, false, "", "option '--scan' goes with no other mode"},
        {{"--test-connection", "imap.example.org"}, M::Usage, false, "", "unexpected argument 'imap.example.org'"},
        {{"--config", "a.ini"}, M::Tray, false, "", "", "a.ini"},
        {{"--config", "a.ini", "-mini"}, M::Tray, false, "", "", "a.ini"},
        {{"--headless", "--config", "/etc/vellory/alice.ini"}, M::Headless, false, "", "", "/etc/vellory/alice.ini"},
        {{"--config", "--odd.ini", "--check", "42"}, M::Check, false, "42", "", "--odd.ini"},
        {{"--scan", "--config"}, M::Usage, false, "", "option '--config' needs a FILE"},
        {{"--scan", "--config", ""}, M::Usage, false, "", "option '--config' needs a FILE"},
        {{"--config", "a.ini", "--config", "b.ini"}, M::Usage, false, "", "option '--config' given twice"},
    };
    for (const Case& c : cases) {
        const CommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.mode, c.mode) << c.args.join(' ').toStdString();
        // For a usage error all and file must be back at false and empty, whatever was read before
        // the mistake: "--check a b" expects no file, and "--scan --all --all" expects all to be
        // false.
        EXPECT_EQ(cl.all, c.all) << c.args.join(' ').toStdString();
        EXPECT_EQ(cl.file, QString::fromUtf8(c.file)) << c.args.join(' ').toStdString();
        EXPECT_EQ(cl.problem, QString::fromUtf8(c.problem)) << c.args.join(' ').toStdString();
        // After a usage error config is left open: with "--config a.ini --config b.ini" the parser
        // may or may not keep the first name, and no row relies on it.
        if (cl.mode != M::Usage)
            EXPECT_EQ(cl.config, QString::fromUtf8(c.config)) << c.args.join(' ').toStdString();
    }
}

} // namespace
