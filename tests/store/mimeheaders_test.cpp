/*
 * Checks how the header fields of a message are read and how a new one is added. The first three
 * tests go through a maildir on disk: a message is delivered, the inbox lists its id under new/,
 * OpenMessage and BindToObject lead to the property set, and Commit writes appended fields to the
 * folder. The last two call the parsing functions directly on header bytes. They compare the
 * result with a second way to the same answer: GMime's own decoder for text, and a field-by-field
 * reading of the parameter lists for the charset.
 */
#include "store/maildirstore.h"
#include "store/mimeheaders.h"
#include "support/maildir.h"

#include <QFile>
#include <QHash>

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one. A fixture that cannot be opened fails the test and yields empty bytes.
QByteArray Fixture(const char* name)
{
    QFile f(QStringLiteral(VELLORY_FIXTURES_DIR "/store/") + QLatin1String(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

struct PropCase {
    const char* fixture;
    const char* name;
    // With 0x20 the expected value holds every field of that name, joined by newlines in header
    // order, as the three Received fields of the first row show.
    quint32 flags;
    // No value means that the header or parameter is absent, which is different from one that is
    // present and empty.
    std::optional<QString> expected;
};

// Every header name the screening reads, on headers as real mail carries them.
const PropCase kProps[] = {
    {"folded-received.eml", "received", 0x20,
     QStringLiteral("from mx1.example.org (mx1.example.org [198.51.100.7])\tby mail.example.com (Postfix) with "
                    "ESMTPS id 4F2A81C0042\tfor <user@example.com>; Tue, 15 Dec 2026 08:12:44 +0100 (CET)\n"
                    "from outbound.lists.example.net (outbound.lists.example.net        [203.0.113.25]) by "
                    "mx1.example.org with ESMTP id abc123;        Tue, 15 Dec 2026 07:12:40 +0000\n"
                    "from [10.0.0.5] (unknown [10.0.0.5]) by outbound.lists.example.net; Tue, 15 Dec 2026 "
                    "07:12:39 +0000")},
    {"folded-received.eml", "From", 0, QStringLiteral("\"Mailing List\" <list@lists.example.net>")},
    {"folded-received.eml", "subject", 0, QStringLiteral("Weekly digest, part 2")},
    {"folded-received.eml", "Message-ID", 0, QStringLiteral("<20261215071239.GA1234@lists.example.net>")},
    {"folded-received.eml", "par:content-type:charset", 0, QStringLiteral("utf-8")},
    {"folded-received.eml", "X-Quenmark-Spam", 0, std::nullopt},
    {"subject-utf8.eml", "subject", 0, QStringLiteral("Grüße – 你好 ✓")},
    {"subject-utf8.eml", "From", 0, QStringLiteral("Jürgen Müller <juergen@example.de>")},
    {"subject-utf8.eml", "par:content-type:charset", 0, QStringLiteral("UTF-8")},
    {"subject-gb2312.eml", "subject", 0, QStringLiteral("你好，世界")},
    {"subject-gb2312.eml", "From", 0, QStringLiteral("张伟 <zhang@example.cn>")},
    {"subject-gb2312.eml", "par:content-type:charset", 0, QStringLiteral("gb2312")},
    {"subject-latin1-q.eml", "subject", 0, QStringLiteral("Grüße aus München")},
    {"subject-latin1-q.eml", "From", 0, QStringLiteral("René Dupré <rene@example.fr>")},
    {"subject-latin1-q.eml", "received", 0x20, std::nullopt},
    {"raw-8bit-gb2312.eml", "subject", 0, QStringLiteral("你好，世界")},
    {"raw-8bit-gb2312.eml", "par:content-type:charset", 0, QStringLiteral("GB2312")},
    {"raw-8bit-nocharset.eml", "subject", 0, QStringLiteral("Café crème")},
    {"raw-8bit-nocharset.eml", "par:content-type:charset", 0, std::nullopt},
    {"charset-rfc2231.eml", "par:content-type:charset", 0, QStringLiteral("windows-1252")},
    {"charset-rfc2231-single.eml", "par:content-type:charset", 0, QStringLiteral("koi8-r")},
    {"missing-headers.eml", "From", 0, std::nullopt},
    {"missing-headers.eml", "subject", 0, std::nullopt},
    {"missing-headers.eml", "Message-ID", 0, std::nullopt},
    {"missing-headers.eml", "par:content-type:charset", 0, std::nullopt},
    {"missing-headers.eml", "received", 0x20, std::nullopt},
    {"missing-headers.eml", "X-Quenmark-Spam", 0, std::nullopt},
};

// Works in two passes over the table: the first delivers the fixtures and notes their ids, the
// second opens the message of each row and reads one property.
TEST(MimeHeaders, GetPropReadsRealWorldHeaders)
{
    vtest::Maildir maildir;
    auto ns = CreateMaildirNamespace(maildir.Root());
    ASSERT_TRUE(ns);
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    ASSERT_TRUE(inbox);
    QHash<QString, StoreMessageId> ids;
    for (const PropCase& c : kProps) {
        // Several rows share a fixture, so it is delivered only when its first row comes up.
        if (!ids.contains(QLatin1String(c.fixture))) {
            maildir.Deliver(Fixture(c.fixture));
            // Deliver gives no message id, so the new message is found as the id in new/ that is
            // not yet recorded. This needs the listing to follow each delivery directly: with two
            // unrecorded messages the fixture could get the wrong id.
            for (const StoreMessageId id : inbox->MessageIds(MaildirSub::New)) {
                if (!ids.values().contains(id))
                    ids.insert(QLatin1String(c.fixture), id);
            }
        }
    }
    for (const PropCase& c : kProps) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.name);
        auto message = inbox->OpenMessage(ids.value(QLatin1String(c.fixture)));
        ASSERT_TRUE(message);
        const auto body = message->GetBody(kRootBody);
        ASSERT_TRUE(body);
        IMimePropertySet* props = message->BindToObject(*body);
        ASSERT_TRUE(props);
        const std::optional<QString> value = props->GetProp(QLatin1String(c.name), c.flags);
        EXPECT_EQ(value, c.expected);
        if (value) {
            // A lone surrogate cannot be written as UTF-8 and would come back changed.
            EXPECT_EQ(QString::fromUtf8(value->toUtf8()), *value); // valid UTF-8 both ways
        }
    }
}

// The message arrives with an empty mark and gets a second, filled one, so two fields of the same
// name stand in its header.
TEST(MimeHeaders, AMarkWrittenEmptyThenFilledReadsAsMarked)
{
    vtest::Maildir maildir;
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("twice"), "\n", "X-Quenmark-Spam: \n"));
    auto ns = CreateMaildirNamespace(maildir.Root());
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    const StoreMessageId id = inbox->MessageIds(MaildirSub::New).value(0);
    {
        auto message = inbox->OpenMessage(id);
        IMimePropertySet* props = message->BindToObject(kRootBody);
        // The empty field counts as present: an empty string is expected here, and a missing value
        // would not compare equal to it.
        EXPECT_EQ(props->GetProp(QStringLiteral("X-Quenmark-Spam"), 0), QString());
        ASSERT_TRUE(props->AppendProp(QStringLiteral("X-Quenmark-Spam"), 0, QStringLiteral("OK")));
        EXPECT_TRUE(message->Commit(2));
    }
    // The first message object went out of scope with the block above, so these checks read
    // through a newly opened one.
    auto again = inbox->OpenMessage(id);
    ASSERT_TRUE(again);
    IMimePropertySet* props = again->BindToObject(kRootBody);
    // Without flags the empty first field is passed over for the filled one.
    EXPECT_EQ(props->GetProp(QStringLiteral("X-Quenmark-Spam"), 0), QStringLiteral("OK"));
    // Here both fields are given: the empty one, the newline between them, then "OK".
    EXPECT_EQ(props->GetProp(QStringLiteral("X-Quenmark-Spam"), 0x20), QStringLiteral("\nOK"));
}

// The three refused names contain a blank, are empty, or contain a letter outside ASCII. The
// comparison of the whole file at the end also shows that none of them left a line behind.
TEST(MimeHeaders, AppendPropRefusesBadNamesAndNeutralisesLineBreaks)
{
    vtest::Maildir maildir;
    const QByteArray original = vtest::Maildir::Message(QStringLiteral("inject"));
    const QString name = maildir.Deliver(original);
    auto ns = CreateMaildirNamespace(maildir.Root());
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    auto message = inbox->OpenMessage(inbox->MessageIds(MaildirSub::New).value(0));
    IMimePropertySet* props = message->BindToObject(kRootBody);
    EXPECT_FALSE(props->AppendProp(QStringLiteral("Bad Name"), 0, QStringLiteral("x")));
    EXPECT_FALSE(props->AppendProp(QString(), 0, QStringLiteral("x")));
    EXPECT_FALSE(props->AppendProp(QStringLiteral("Näme"), 0, QStringLiteral("x")));
    // The length of 16 is given because the text contains a NUL, at which a plain C string would
    // end before the "z".
    ASSERT_TRUE(props->AppendProp(QStringLiteral("X-Quenmark-Spam"), 0, QString::fromUtf8("a\r\nBcc: victim\0z", 16)));
    ASSERT_TRUE(message->Commit(2));
    const QStringList files = maildir.Files({}, QStringLiteral("new"));
    // A single file shows that the commit left no second copy of the message in new/.
    ASSERT_EQ(files.size(), 1);
    const QByteArray marked = maildir.Read({}, QStringLiteral("new"), files[0]);
    // CR, LF and NUL have each become one blank, hence the two blanks after "a" and the one before
    // "z". The "Bcc:" therefore stays inside the value and starts no field of its own.
    const QByteArray expectedLine("X-Quenmark-Spam: a  Bcc: victim z\n", 34);
    // The position after the first newline of "\n\n" is where the blank line begins, so the mark
    // is expected as the last header line, with the blank line and the body unchanged after it.
    EXPECT_EQ(marked, original.left(original.indexOf("\n\n") + 1) + expectedLine + original.mid(original.indexOf("\n\n") + 1));
}

} // namespace

// Values without an encoded word are handed over without the decoder; they must read exactly
// as the decoder gives them: blanks, tabs, lone "?=" and "=", 8-bit text, control bytes.
TEST(MimeHeaders, TextWithoutEncodedWordsReadsAsTheDecoderGivesIt)
{
    // Some literals are split, as after \x9f and \x01, because a hex escape takes in every hex
    // digit that follows, and the next letters, "e" and "b", are hex digits.
    const QByteArray values[] = {
        "plain words",
        "  two  blanks\tand a tab\t",
        "a = b ? c ?= d =",
        "question?=end and =start",
        "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 \xe4\xbd\xa0\xe5\xa5\xbd",
        "ctl\x01" "bytes\x7f",
        "\"quoted (comment) <addr@example.org>\"",
        "",
    };
    for (const QByteArray& value : values) {
        const QString read = DecodeHeaderText(value, {}); // first: it sets GMime up
        // GMime returns a newly allocated string, which the unique_ptr releases with g_free.
        std::unique_ptr<char, decltype(&g_free)> decoded(g_mime_utils_header_decode_text(nullptr, value.constData()),
                                                       &g_free);
        // Only the outer blanks are trimmed: "  two  blanks\tand a tab\t" must read as "two
        // blanks\tand a tab", with the inner blanks and the tab kept.
        EXPECT_EQ(read, QString::fromUtf8(decoded.get()).trimmed()) << value.constData();
    }
    // An encoded word still goes through the decoder.
    EXPECT_EQ(DecodeHeaderText("caf=?utf-8?q?=C3=A9?=", {}), QString::fromUtf8("caf\xc3\xa9"));
}

// The charset parameter is read once when the fields are parsed and handed out again; it must
// read as parsing the parameter list of each Content-Type field in turn, with the charset hint
// of the first one, gives it: quoted, RFC 2231, empty, missing, 8-bit, NUL, several fields.
TEST(MimeHeaders, TheCharsetReadsAsTheParameterListGivesIt)
{
    // The block with the NUL is put together from pieces, since a QByteArray made from a plain
    // literal would end at the NUL.
    const QByteArray blocks[] = {
        "Content-Type: text/plain; charset=utf-8\n",
        "Content-Type: text/plain; charset=\"ISO-8859-1\"; format=flowed\n",
        "content-type: text/plain;\n\tcharset=koi8-r\n",
        "Content-Type: text/plain; charset*=us-ascii'en'windows-1252\n",
        "Content-Type: text/plain; charset*0=wind; charset*1=ows-1251\n",
        "Content-Type: text/plain\n",
        "Content-Type: text/plain; charset=\n",
        "Content-Type: text/plain; charset=\"\"\nContent-Type: text/html; charset=gb2312\n",
        "Content-Type: text/plain\nContent-Type: text/html; charset=big5\n",
        "Content-Type: text/plain; charset=iso-8859-1; name=\"caf\xe9.txt\"\n",
        "Content-Type: text/plain; charset=\xe9t\xe9\n",
        "Content-Type: text/plain; charset=gb2312; name=\"\xc4\xe3\xba\xc3\"\nContent-Type: x; charset=y\n",
        QByteArray("Content-Type: text/plain; charset=utf-8") + '\0' + "; x=1\n",
        "Subject: no type\n",
    };
    for (const QByteArray& block : blocks) {
        SCOPED_TRACE(block.toStdString());
        const MimeHeaderFields fields(block);
        const QList<RawHeaderField> raw = SplitHeaderFields(block);
        QByteArray hint;
        for (const RawHeaderField& f : raw) {
            if (f.name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
                // The hint is not known yet, so this first reading is done with an empty one.
                hint = HeaderParameter(UnfoldHeaderValue(f.rawValue), "charset", {}).value_or(QString()).toLatin1();
                // Stops at the first Content-Type even if it names no charset. With text/plain
                // followed by charset=big5 the hint stays empty and big5 is not used as one.
                break;
            }
        }
        QStringList all;
        std::optional<QString> first;
        for (const RawHeaderField& f : raw) {
            if (f.name.compare("Content-Type", Qt::CaseInsensitive) != 0)
                continue;
            // A field without the parameter adds nothing to the list, while an empty charset adds
            // an empty entry.
            if (const auto v = HeaderParameter(UnfoldHeaderValue(f.rawValue), "charset", hint)) {
                all << *v;
                // The first charset wins unless it is empty and a later one is not: an empty one
                // followed by gb2312 gives "gb2312" here, and "\ngb2312" when all are joined.
                if (!first || (first->isEmpty() && !v->isEmpty()))
                    first = *v;
            }
        }
        EXPECT_EQ(fields.Get(QStringLiteral("par:content-type:charset"), 0), first);
        // Joining an empty list would give an empty string, which would mean a charset that is
        // present but empty, so no charset at all is kept apart as nullopt.
        EXPECT_EQ(fields.Get(QStringLiteral("par:content-type:charset"), kPropAllInstances),
                  all.isEmpty() ? std::nullopt : std::optional(all.join(QLatin1Char('\n'))));
    }
}
