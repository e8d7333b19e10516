#include "rblcheck.h"

#include "dnsanswer.h"
#include "relayaddress.h"
#include "screening/log.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <ares.h>

#include <QHash>

#include <memory>
#include <vector>

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;

using Clock = std::chrono::steady_clock;
using LookupDone = std::function<void(std::optional<QString> reason)>;

// The A query, then the TXT query when the A answer lists. Nothing more happens once `owner`
// is gone: its check has ended.
void StartRBLLookup(DnsResolver& resolver, const QString& name, std::weak_ptr<void> owner, LookupDone done)
{
    resolver.Query(name, kTypeA, [&resolver, name, owner, done](const DnsResolver::Reply& a) {
        if (owner.expired())
            return;
        const std::optional<QString> first =
            a.status == ARES_SUCCESS ? FirstIPv4Address(a.answer) : std::nullopt;
        if (!first || !IsListingAddress(*first)) {
            done(std::nullopt);
            return;
        }
        resolver.Query(name, kTypeTxt, [owner, done](const DnsResolver::Reply& t) {
            if (owner.expired())
                return;
            done(t.status == ARES_SUCCESS ? ReadTxtReason(t.answer) : std::nullopt);
        });
    });
}

ProbeAnswer ReadProbeAnswer(const DnsResolver::Reply& reply)
{
    switch (reply.status) {
    case ARES_SUCCESS:
        if (const std::optional<QString> first = FirstIPv4Address(reply.answer))
            return {ProbeAnswer::Address, *first};
        return {ProbeAnswer::NoRecord, {}};
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
        return {ProbeAnswer::NoRecord, {}};
    default:
        return {};
    }
}

} // namespace

RBLAddressParts SplitRBLAddress(const QString& address)
{
    RBLAddressParts parts;
    QStringView rest(address);
    for (QString* part : {&parts.a, &parts.b, &parts.c}) {
        const qsizetype dot = rest.indexOf(QLatin1Char('.'));
        if (dot < 0)
            continue;
        *part = rest.left(dot).toString();
        rest = rest.mid(dot + 1);
    }
    parts.d = rest.toString();
    return parts;
}

QString MakeRBLQueryName(const RBLAddressParts& p, const QString& zone)
{
    return p.d + QLatin1Char('.') + p.c + QLatin1Char('.') + p.b + QLatin1Char('.') + p.a + QLatin1Char('.') + zone;
}

std::optional<QString> LookupRBLZone(const QString& queryName)
{
    DnsResolver resolver;
    resolver.Configure(ReadSettingText(Settings::kRBL, Settings::kDnsServers, QString()));
    const auto owner = std::make_shared<int>();
    bool finished = false;
    std::optional<QString> reason;
    StartRBLLookup(resolver, queryName, owner, [&](std::optional<QString> r) {
        reason = std::move(r);
        finished = true;
    });
    resolver.Process([&] { return finished; }, Clock::now() + RBLChecker::kCheckBound);
    return reason;
}

// One check's queries and what has come back. Its lookups hold it weakly, so answers that
// arrive after the check ended (during a later one) are dropped.
struct RBLChecker::Check {
    struct Pair {
        QString address;
        QString zone;
        QString name;
    };
    struct Lookup {
        bool done = false;
        std::optional<QString> reason;
    };
    struct Verdict {
        bool decided = false;
        const Pair* listed = nullptr;
        QString reason;
    };

    std::vector<Pair> pairs;
    QHash<QString, Lookup> lookups; // by query name: repeated addresses or zones ask once

    // The first listing in order among zones in use. Not decided while an earlier pair, or the
    // health of a listing pair's zone, is still unknown; `final` takes the unknown as no answer:
    // a lookup not listing, a zone in use.
    Verdict Decide(const ZoneHealth& health, bool final) const
    {
        for (const Pair& p : pairs) {
            const ZoneHealth::Use use = health.UseOf(p.zone);
            if (use == ZoneHealth::Use::PassedOver)
                continue;
            const Lookup l = lookups.value(p.name);
            if (!l.done && !final)
                return {};
            if (!l.reason)
                continue;
            if (use == ZoneHealth::Use::Probing && !final)
                return {};
            return {true, &p, *l.reason};
        }
        return {true, nullptr, {}};
    }
};

RBLChecker::RBLChecker(ZoneHealth::Clock clock) : m_health(std::move(clock)) {}

QString RBLChecker::ZoneStateText(const QString& zone) const { return m_health.StateText(zone); }

void RBLChecker::StartProbe(const QString& zone)
{
    struct Probe {
        std::optional<ProbeAnswer> listed, unlisted;
    };
    const auto probe = std::make_shared<Probe>();
    const auto finish = [this, zone, probe] {
        if (!probe->listed || !probe->unlisted)
            return;
        const std::optional<QString> change = m_health.EndProbe(zone, JudgeZoneProbe(*probe->listed, *probe->unlisted));
        if (change && m_checking)
            WriteLog(QStringLiteral("[RBLZone] %s\n"), *change);
    };
    m_resolver.Query(ListedTestPoint(zone), kTypeA, [probe, finish](const DnsResolver::Reply& r) {
        probe->listed = ReadProbeAnswer(r);
        finish();
    });
    m_resolver.Query(UnlistedTestPoint(zone), kTypeA, [probe, finish](const DnsResolver::Reply& r) {
        probe->unlisted = ReadProbeAnswer(r);
        finish();
    });
}

int RBLChecker::CheckRBL(const QString& receivedText, QString& resultText)
{
    const auto deadline = Clock::now() + kCheckBound;
    if (ReadSettingInt(Settings::kRBL, Settings::kEnabled, Settings::kDefaultRBLEnabled) == 0)
        return 0;
    const QString serverList = ReadSettingText(Settings::kRBL, Settings::kServerList, Settings::kDefaultServerList);
    const QString dnsServers = ReadSettingText(Settings::kRBL, Settings::kDnsServers, QString());
    const ReceivedAddresses received = ExtractReceivedAddresses(receivedText);
    WriteLog(QStringLiteral("%s\n"), QStringLiteral("[Received] ") + received.foundSummary);
    WriteLog(QStringLiteral("%s\n"), QStringLiteral("[Checking] ") + SummarizeAddresses(received.checking));

    m_checking = true;
    const QStringList zones = SplitSettingList(serverList);
    m_resolver.Configure(dnsServers);
    m_health.UseConfiguration(zones, dnsServers);

    const auto check = std::make_shared<Check>();
    for (const QString& address : received.checking) {
        if (IsPrivateAddress(address))
            continue;
        const RBLAddressParts parts = SplitRBLAddress(address);
        for (const QString& zone : zones)
            check->pairs.push_back({address, zone, MakeRBLQueryName(parts, zone)});
    }
    if (!check->pairs.empty()) {
        for (const QString& zone : zones) {
            if (m_health.BeginProbe(zone))
                StartProbe(zone);
        }
    }
    for (const Check::Pair& p : check->pairs) {
        if (check->lookups.contains(p.name) || m_health.UseOf(p.zone) == ZoneHealth::Use::PassedOver)
            continue;
        check->lookups.insert(p.name, {});
        const std::weak_ptr<Check> owner = check;
        StartRBLLookup(m_resolver, p.name, check, [owner, name = p.name](std::optional<QString> reason) {
            if (const std::shared_ptr<Check> c = owner.lock())
                c->lookups[name] = {true, std::move(reason)};
        });
    }
    m_resolver.Process([&] { return check->Decide(m_health, false).decided; }, deadline);
    const Check::Verdict verdict = check->Decide(m_health, true);
    m_checking = false;

    if (!verdict.listed) {
        WriteLog(QStringLiteral("[RBLResult] %s\n"), QStringLiteral("OK"));
        resultText = QStringLiteral("OK");
        return 0;
    }
    resultText = verdict.listed->address + QLatin1Char(' ') + verdict.listed->zone + QStringLiteral(": ") + verdict.reason;
    WriteLog(QStringLiteral("[RBLResult] %s\n"), resultText);
    return 1;
}
