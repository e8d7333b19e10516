/*
 * Judges zones by their test points and remembers the result per zone name. BeginProbe opens a
 * probe and EndProbe closes it with what JudgeZoneProbe made of the two answers; between them the
 * zone reads as Probing. Ordinary lookups feed back through NoteAnswer, ProbeSoon and MarkInvalid,
 * which change the judgement or bring the next probe forward by back-dating its start time. Texts
 * to log are returned only when a state differs from the last one logged. The time comes from the
 * clock passed in.
 */
#include "zonehealth.h"

#include "dnsanswer.h"
#include "relayaddress6.h"

namespace {

// ::ffff:127.0.0.<last> below the zone.
QString MappedLoopbackName(uint8_t last, const QString& zone)
{
    return MakeRBLQueryName6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, last}, zone);
}

bool IsErrorCode(const ProbeAnswer& a)
{
    return a.kind == ProbeAnswer::Address && a.address.startsWith(QLatin1String("127.255.255."));
}

bool IsListing(const ProbeAnswer& a)
{
    return a.kind == ProbeAnswer::Address && IsListingAddress(a.address);
}

// The meanings operators give their error codes (those of the large lists agree on these).
QString ErrorMeaning(const QString& address)
{
    if (address == QLatin1String("127.255.255.252"))
        return QStringLiteral("answer %1: the zone name is misspelt").arg(address);
    if (address == QLatin1String("127.255.255.254"))
        return QStringLiteral("answer %1: queries through public resolvers are refused").arg(address);
    if (address == QLatin1String("127.255.255.255"))
        return QStringLiteral("answer %1: too many queries").arg(address);
    return QStringLiteral("answer %1: an error code").arg(address);
}

} // namespace

QString ZoneJudgement::Text() const
{
    switch (condition) {
    case Healthy: return QStringLiteral("healthy");
    case ListsWorld: return QStringLiteral("lists the world, not used");
    case Blind: return QStringLiteral("blind (%1), not used").arg(why);
    case NoTestPoint: return QStringLiteral("no test point");
    case Down: return QStringLiteral("down (no answer), not used while other zones answer");
    case Invalid: return QStringLiteral("invalid name, not used");
    case Unknown: break;
    }
    return {};
}

// The order of the tests decides. Evidence from one answer comes before a missing one: an unlisted
// point that is listed gives ListsWorld even if the other timed out. Only when both points were
// answered can the zone be Healthy or NoTestPoint.
ZoneJudgement JudgeZoneProbe(const ProbeAnswer& listed, const ProbeAnswer& unlisted)
{
    if (listed.kind == ProbeAnswer::BadName || unlisted.kind == ProbeAnswer::BadName)
        return {ZoneJudgement::Invalid, {}};
    if (IsErrorCode(listed))
        return {ZoneJudgement::Blind, ErrorMeaning(listed.address)};
    if (IsErrorCode(unlisted))
        return {ZoneJudgement::Blind, ErrorMeaning(unlisted.address)};
    if (IsListing(unlisted))
        return {ZoneJudgement::ListsWorld, {}};
    if (listed.kind == ProbeAnswer::NoAnswer || unlisted.kind == ProbeAnswer::NoAnswer)
        return {ZoneJudgement::Down, {}};
    if (IsListing(listed))
        return {ZoneJudgement::Healthy, {}};
    return {ZoneJudgement::NoTestPoint, {}};
}

QString ListedTestPoint(const QString& zone) { return QStringLiteral("2.0.0.127.") + zone; }
QString UnlistedTestPoint(const QString& zone) { return QStringLiteral("1.0.0.127.") + zone; }

QString ListedTestPoint6(const QString& zone) { return MappedLoopbackName(2, zone); }
QString UnlistedTestPoint6(const QString& zone) { return MappedLoopbackName(1, zone); }

ZoneHealth::ZoneHealth(Clock clock) : m_clock(std::move(clock)) {}

void ZoneHealth::UseConfiguration(const QStringList& zones, const QString& dnsServers, const QStringList& zones6)
{
    // Zones hold no ";" and server entries no newline, so the joined text tells all three apart.
    const QString configuration = zones.join(QLatin1Char(';')) + QLatin1Char('\n') + dnsServers
        + QLatin1Char('\n') + zones6.join(QLatin1Char(';'));
    // Repeating the same configuration keeps all judgements and running probes.
    if (configuration == m_configuration)
        return;
    m_configuration = configuration;
    // Only the IPv4 zones are kept here, so NoZoneAnswers decides by them alone.
    m_zoneList = zones;
    // Probes under way lose their entries as well; EndProbe ignores an outcome that finds none.
    m_zones.clear();
}

// The interval runs from the start of the last probe: one begun at 12:00 is due again at 12:30, or
// at 12:01 if it found the zone Down. A zone not seen before is due at once.
bool ZoneHealth::BeginProbe(const QString& zone)
{
    const auto now = m_clock();
    auto it = m_zones.find(zone);
    if (it == m_zones.end())
        it = m_zones.insert(zone, Entry{});
    else if (it->probing
             || now - it->probedAt < (it->judgement.condition == ZoneJudgement::Down ? kDownProbeInterval : kProbeInterval))
        return false;
    it->probedAt = now;
    it->probing = true;
    // The last logged state stays, so a new probe with the same outcome logs nothing.
    it->judgement = {};
    return true;
}

std::optional<QString> ZoneHealth::EndProbe(const QString& zone, const ZoneJudgement& judgement)
{
    const auto it = m_zones.find(zone);
    // The probe may have been overtaken by a new configuration or by MarkInvalid.
    if (it == m_zones.end() || !it->probing)
        return std::nullopt;
    it->probing = false;
    return Judged(zone, *it, judgement);
}

std::optional<QString> ZoneHealth::Judged(const QString& zone, Entry& entry, const ZoneJudgement& judgement)
{
    entry.judgement = judgement;
    if (judgement.condition == ZoneJudgement::Unknown)
        return std::nullopt;
    // The reason counts too: a Blind zone that changes its error code is logged again.
    if (judgement.condition == entry.logged && judgement.why == entry.loggedWhy)
        return std::nullopt;
    entry.logged = judgement.condition;
    entry.loggedWhy = judgement.why;
    return zone + QStringLiteral(": ") + judgement.Text();
}

bool ZoneHealth::NoteAnswer(const QString& zone)
{
    const auto it = m_zones.find(zone);
    if (it == m_zones.end() || it->probing || it->judgement.condition != ZoneJudgement::Down)
        return false;
    // Unknown puts the zone back in use at once. The logged state is still Down, so a probe that
    // finds it healthy logs the recovery.
    it->judgement = {};
    // Back-dated by the full interval, since the shorter one applies only to Down zones.
    it->probedAt = m_clock() - kProbeInterval;
    return true;
}

// A zone probed five minutes ago becomes due now; one probed 30 seconds ago is left alone, so a
// burst of failures cannot cause a burst of probes. The old judgement holds until BeginProbe.
void ZoneHealth::ProbeSoon(const QString& zone)
{
    const auto now = m_clock();
    const auto it = m_zones.find(zone);
    if (it != m_zones.end() && !it->probing && it->judgement.condition != ZoneJudgement::Down
        && now - it->probedAt >= kDownProbeInterval)
        it->probedAt = now - kProbeInterval;
}

std::optional<QString> ZoneHealth::MarkInvalid(const QString& zone)
{
    auto it = m_zones.find(zone);
    // A new entry counts as logged healthy, so the change to Invalid yields a text.
    if (it == m_zones.end())
        it = m_zones.insert(zone, Entry{m_clock(), false, {}, ZoneJudgement::Healthy, {}});
    if (it->judgement.condition == ZoneJudgement::Invalid)
        return std::nullopt;
    // Probing or not, the name cannot be asked: no probe can tell more.
    it->probing = false;
    return Judged(zone, *it, {ZoneJudgement::Invalid, {}});
}

bool ZoneHealth::NoZoneAnswers() const
{
    bool down = false;
    for (const QString& z : m_zoneList) {
        const auto it = m_zones.constFind(z);
        // A zone unprobed or still being probed may yet answer, so the resolver cannot be called
        // out.
        if (it == m_zones.cend() || it->probing)
            return false;
        const ZoneJudgement::Condition c = it->judgement.condition;
        if (c != ZoneJudgement::Down && c != ZoneJudgement::Invalid)
            return false;
        down = down || c == ZoneJudgement::Down;
    }
    // At least one zone must be Down: an empty list, or one of invalid names only, says nothing
    // about the resolver.
    return down;
}

ZoneHealth::Use ZoneHealth::UseOf(const QString& zone) const
{
    const auto it = m_zones.constFind(zone);
    if (it == m_zones.cend())
        return Use::InUse;
    if (it->probing)
        return Use::Probing;
    // With A Down and B Healthy, A is passed over; once B is Down too, both are in use again.
    // While B is being probed anew, A is passed over.
    if (it->judgement.condition == ZoneJudgement::Down)
        return NoZoneAnswers() ? Use::InUse : Use::PassedOver;
    return it->judgement.PassedOver() ? Use::PassedOver : Use::InUse;
}

QString ZoneHealth::StateText(const QString& zone) const
{
    const auto it = m_zones.constFind(zone);
    return it == m_zones.cend() ? QString() : it->judgement.Text();
}
