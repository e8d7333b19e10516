/*
 * Runs the relay check against a local DNS responder that sends malformed, truncated, oversized or
 * failing answers, and checks verdict, text and time for each. A case supplies only the answers
 * about one relay; Zone adds sound answers for the other names, so that the zone itself stays in
 * use. The responder starts first, its address then goes into the settings, and a new checker asks
 * it about 192.0.2.1.
 */
#include "rbl/rblcheck.h"
#include "rblfixture.h"
#include "support/rawdns.h"

#include <QElapsedTimer>

using namespace rbltest;
using vtest::DnsAnswer;
using vtest::DnsQuestion;

namespace {

const QString kRelayName = QStringLiteral("1.2.0.192.bad.test");

using RelayAnswer = std::function<std::optional<QByteArray>(const DnsQuestion&)>;

// As a real server sends it: over UDP when it fits 512 bytes, else truncated there and whole
// over TCP.
std::optional<QByteArray> Sized(const DnsQuestion& q, const QByteArray& whole)
{
    // An answer of exactly 512 bytes still goes out over UDP.
    if (!q.tcp && whole.size() > 512)
        return DnsAnswer(q).Truncated().Bytes();
    return whole;
}

QByteArray Listed(const DnsQuestion& q) { return DnsAnswer(q).A(S("127.0.0.2")).Bytes(); }

// A healthy zone "bad.test" whose answers for the relay 192.0.2.1 come from `relay`.
vtest::RawDnsResponder::Handler Zone(RelayAnswer relay)
{
    return [relay](const DnsQuestion& q) -> std::optional<QByteArray> {
        if (q.name == QLatin1String("2.0.0.127.bad.test"))
            return DnsAnswer(q).A(S("127.0.0.2")).Bytes();
        if (q.name == kRelayName)
            return relay(q);
        return DnsAnswer(q).Rcode(3).Bytes();
    };
}

// The relay listed by its A answer, with `txt` as its TXT answer.
RelayAnswer WithTxt(std::function<std::optional<QByteArray>(const DnsQuestion&)> txt)
{
    return [txt](const DnsQuestion& q) { return q.type == kA ? std::optional(Listed(q)) : txt(q); };
}

QByteArray Patched(QByteArray bytes, qsizetype at, QByteArray with)
{
    // A negative position counts from the end: in a message ending with a length byte and "abc",
    // -4 is the length byte.
    if (at < 0)
        at += bytes.size();
    bytes.replace(at, with.size(), with);
    return bytes;
}

QString Repeated(const QStringList& parts) { return parts.join(QString()); }

} // namespace

class BadDnsTest : public RBLTest {};

TEST_F(BadDnsTest, NeverCrashesNorHangs)
{
    QList<QByteArray> huge;
    // 255 bytes is the most a TXT string's length byte can express. With that byte each, 235
    // strings make 235 * 256 = 60,160 bytes of record data, within the 65,535 a DNS message over
    // TCP can hold.
    for (int i = 0; i < 235; ++i)
        huge << QByteArray(255, char('a' + i % 26));
    QStringList hugeText;
    for (const QByteArray& s : huge)
        hugeText << QString::fromLatin1(s);
    QStringList manyText;
    for (int i = 0; i < 300; ++i)
        manyText << QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0'));

    // verdict 1: listed with `reason`; 0: not listed ("OK"); -1: no answer, the message waits.
    const struct {
        const char* what;
        RelayAnswer relay;
        int verdict;
        // Compared only for verdict 1, where an empty one means listed without any text.
        QString reason;
    } cases[] = {
        {"truncated, and TCP closes at once",
         [](const DnsQuestion& q) -> std::optional<QByteArray> {
             if (q.tcp)
                 return std::nullopt;
             return DnsAnswer(q).Truncated().Bytes();
         },
         -1, {}},
        {"an A answer that counts records it does not hold",
         [](const DnsQuestion& q) { return std::optional(Patched(Listed(q), 6, QByteArray("\0\3", 2))); }, 0, {}},
        {"a TXT record running past the end of the answer",
         WithTxt([](const DnsQuestion& q) { return std::optional(DnsAnswer(q).Txt({"reason"}).Bytes().chopped(3)); }),
         0, {}},
        {"a TXT string longer than its record",
         WithTxt([](const DnsQuestion& q) {
             // Turns the length of "abc" from 3 into 32, more than the record holds.
             return std::optional(Patched(DnsAnswer(q).Txt({"abc"}).Bytes(), -4, QByteArray("\x20")));
         }),
         0, {}},
        {"a record name that points at itself",
         WithTxt([](const DnsQuestion& q) {
             QByteArray bytes = DnsAnswer(q).Txt({"loop"}).Bytes();
             // Counted back from the end: 5 bytes for the length byte and "loop", 10 for type,
             // class, TTL and data length, 2 for the pointer. A 53-byte message gives 53 - 17 =
             // 36.
             const qsizetype at = bytes.size() - 5 - 10 - 2; // the record's name pointer
             // The two top bits mark a compression pointer and the other 14 hold the offset. For
             // 36 the bytes are 0xc0 0x24; a reader following them without a limit would loop
             // forever.
             const char pointer[2] = {char(0xc0 | (at >> 8)), char(at & 0xff)};
             return std::optional(Patched(bytes, at, QByteArray(pointer, 2)));
         }),
         0, {}},
        {"garbage behind the right id",
         [](const DnsQuestion& q) { return std::optional(q.query.left(2) + QByteArray(60, '\xff')); }, -1, {}},
        {"server failure", [](const DnsQuestion& q) { return std::optional(DnsAnswer(q).Rcode(2).Bytes()); }, -1, {}},
        {"refused", [](const DnsQuestion& q) { return std::optional(DnsAnswer(q).Rcode(5).Bytes()); }, -1, {}},
        {"a listing A answer, then a TXT server failure",
         WithTxt([](const DnsQuestion& q) { return std::optional(DnsAnswer(q).Rcode(2).Bytes()); }), -1, {}},
        {"a listing A answer, then an empty TXT answer",
         WithTxt([](const DnsQuestion& q) { return std::optional(DnsAnswer(q).Bytes()); }), 0, {}},
        {"a listing A answer, then NXDOMAIN for the TXT",
         WithTxt([](const DnsQuestion& q) { return std::optional(DnsAnswer(q).Rcode(3).Bytes()); }), 0, {}},
        {"a 60 kB TXT record, over TCP",
         WithTxt([huge](const DnsQuestion& q) { return Sized(q, DnsAnswer(q).Txt(huge).Bytes()); }), 1,
         Repeated(hugeText)},
        {"hundreds of A and TXT records",
         [](const DnsQuestion& q) {
             DnsAnswer answer(q);
             for (int i = 0; i < 300; ++i) {
                 if (q.type == kA)
                     answer.A(i == 0 ? S("127.0.0.2") : QStringLiteral("10.0.%1.%2").arg(i / 200).arg(i % 200));
                 else
                     answer.Txt({QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0')).toLatin1()});
             }
             return Sized(q, answer.Bytes());
         },
         1, Repeated(manyText)},
        {"a leading TXT record without strings",
         WithTxt([](const DnsQuestion& q) { return std::optional(DnsAnswer(q).Txt({}).Txt({"after"}).Bytes()); }), 1,
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and checker for each case, so that nothing learnt about the zone carries
        // over.
        vtest::RawDnsResponder server(Zone(c.relay));
        ASSERT_NE(server.Port(), 0);
        UseRBL(server.ServerSetting(), S("bad.test;"));
        RBLChecker checker;
        QElapsedTimer timer;
        timer.start();
        const RBLOutcome o = checker.CheckNow(ReceivedVia({S("192.0.2.1")}));
        EXPECT_LT(timer.elapsed(), 5000);
        // The checker reports 0 both for "OK" and for no answer; the text and the unanswered zones
        // tell the two apart.
        EXPECT_EQ(o.verdict, c.verdict == 1 ? 1 : 0);
        EXPECT_EQ(o.resultText, c.verdict == 1   ? QStringLiteral("192.0.2.1 bad.test: ") + c.reason
                                : c.verdict == 0 ? QStringLiteral("OK")
                                                 : QString());
        EXPECT_EQ(o.unanswered, c.verdict == -1 ? QStringList{S("bad.test")} : QStringList{});
    }
}
