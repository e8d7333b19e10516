#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// The health of DNS blacklist zones, judged by their test points: a working zone lists
// 127.0.0.2 (the name 2.0.0.127.<zone>) and never 127.0.0.1 (1.0.0.127.<zone>). A zone that
// lists 127.0.0.1 lists every address (a lapsed domain or a retired list does that) and
// would judge all mail spam; a zone that answers an error code in 127.255.255.x refuses the
// resolver it is asked through. Both are passed over as if they listed nothing. A zone whose
// test points get no answer is down: passed over while other zones answer, so no message waits
// for it; when no zone answers at all the resolver itself is out, and every zone stays in use
// (messages wait for answers). A zone whose name the resolver library refuses outright (too
// long to encode) is invalid and passed over.

// What one test point's A lookup gave.
struct ProbeAnswer {
    enum Kind { NoAnswer, NoRecord, Address, BadName };
    Kind kind = NoAnswer; // NoAnswer: time-out, server failure, refusal, unreadable answer;
                          // BadName: the name cannot be asked at all
    QString address;      // the first address, dotted, when kind is Address
};

struct ZoneJudgement {
    enum Condition { Unknown, Healthy, ListsWorld, Blind, NoTestPoint, Down, Invalid };
    Condition condition = Unknown;
    QString why; // for Blind: the error answer and its usual meaning

    // Always passed over; a Down zone only while another zone answers (ZoneHealth::UseOf).
    bool PassedOver() const { return condition == ListsWorld || condition == Blind || condition == Invalid; }
    // "healthy", "lists the world, not used", "blind (<why>), not used", "no test point",
    // "down (no answer), not used while other zones answer", "invalid name, not used"; empty
    // for Unknown.
    QString Text() const;
};

// Judges a zone by its two test points. A test point the library cannot ask makes it Invalid; a
// test point without an answer makes it Down, unless the other one already shows the zone
// blind or listing the world.
ZoneJudgement JudgeZoneProbe(const ProbeAnswer& listed /*127.0.0.2*/, const ProbeAnswer& unlisted /*127.0.0.1*/);

// The reversed test-point names of a zone.
QString ListedTestPoint(const QString& zone);   // 2.0.0.127.<zone>
QString UnlistedTestPoint(const QString& zone); // 1.0.0.127.<zone>
// An IPv6 zone's (RFC 5782 section 5), in nibble form: ::ffff:127.0.0.2 must be listed,
// ::ffff:127.0.0.1 must not; the answers are A records as for IPv4.
QString ListedTestPoint6(const QString& zone);
QString UnlistedTestPoint6(const QString& zone);

// What is known of each zone, kept across checks: each zone is probed at most once per
// kProbeInterval (a Down zone once per kDownProbeInterval) and its judgement kept that long;
// everything is forgotten when the zone list or the DNS servers change.
class ZoneHealth {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes kProbeInterval{30};
    static constexpr std::chrono::minutes kDownProbeInterval{1};

    explicit ZoneHealth(Clock clock);

    // The zones in use (IPv4, then IPv6) and the servers asked; a change forgets everything.
    void UseConfiguration(const QStringList& zones, const QString& dnsServers, const QStringList& zones6);

    // True when the zone is due for a probe; it counts as probing from then on.
    bool BeginProbe(const QString& zone);
    // The probe's outcome. Returns the text to log ("<zone>: <state>") when it changes the
    // zone's state as last logged; a zone starts out as presumed healthy, so a zone found
    // healthy at its first probe logs nothing. Ignored for a zone that is not probing.
    std::optional<QString> EndProbe(const QString& zone, const ZoneJudgement& judgement);
    // A lookup in the zone was answered: a Down zone is up again as far as anyone knows, and
    // due for a probe. True when it was Down.
    bool NoteAnswer(const QString& zone);
    // A lookup in the zone got no answer: unless it is Down or was probed within
    // kDownProbeInterval, its probe is due again.
    void ProbeSoon(const QString& zone);
    // A lookup name in the zone could not be asked at all: the zone is Invalid. As EndProbe,
    // the text to log when that changes the zone's state.
    std::optional<QString> MarkInvalid(const QString& zone);
    // Every zone of the configuration was probed and none answered (the invalid ones aside):
    // the resolver is out.
    bool NoZoneAnswers() const;

    enum class Use { InUse, PassedOver, Probing };
    Use UseOf(const QString& zone) const;

    // The zone's current judgement as ZoneJudgement::Text gives it; empty while nothing is
    // known (never probed, probing, or its probe got no answer).
    QString StateText(const QString& zone) const;

private:
    struct Entry;
    std::optional<QString> Judged(const QString& zone, Entry& entry, const ZoneJudgement& judgement);

    struct Entry {
        std::chrono::steady_clock::time_point probedAt;
        bool probing = false;
        ZoneJudgement judgement;
        ZoneJudgement::Condition logged = ZoneJudgement::Healthy;
        QString loggedWhy;
    };

    Clock m_clock;
    QString m_configuration;
    QStringList m_zoneList;
    QHash<QString, Entry> m_zones;
};
