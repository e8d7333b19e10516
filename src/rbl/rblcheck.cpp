#include "rblcheck.h"

#include "dnsanswer.h"
#include "rblsettings.h"
#include "relayaddress.h"
#include "screening/log.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <ares.h>

#include <QHash>

#include <algorithm>
#include <limits>

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;

using Clock = std::chrono::steady_clock;
using LookupDone = std::function<void(std::optional<QString> reason)>;

// The A query, then the TXT query when the A answer lists. Nothing more happens once `owner`
// is gone: its check has ended.
void StartRBLLookup(CachingResolver& resolver, const QString& name, const CachingResolver::Owner& owner,
                    LookupDone done)
{
    resolver.Lookup(name, kTypeA, owner, [&resolver, name, owner, done](const DnsResolver::Reply& a) {
        const std::optional<QString> first =
            a.status == ARES_SUCCESS ? FirstIPv4Address(a.answer) : std::nullopt;
        if (!first || !IsListingAddress(*first)) {
            done(std::nullopt);
            return;
        }
        resolver.Lookup(name, kTypeTxt, owner, [done](const DnsResolver::Reply& t) {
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
    CachingResolver resolver(&Clock::now);
    resolver.Configure(ReadSettingText(Settings::kRBL, Settings::kDnsServers, QString()));
    const auto deadline = Clock::now() + RBLChecker::kCheckBound;
    const auto owner = std::make_shared<int>();
    bool finished = false;
    std::optional<QString> reason;
    StartRBLLookup(resolver, queryName, owner, [&](std::optional<QString> r) {
        reason = std::move(r);
        finished = true;
    });
    while (!finished && !resolver.Idle() && Clock::now() < deadline)
        resolver.Step(deadline);
    return reason;
}

// One check's queries, what has come back, and its log lines. Its lookups hold it weakly, so
// answers that arrive after the check ended are dropped.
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

    Completion done;
    bool direct = false; // lines go to WriteLog as they come (the blocking CheckRBL)
    bool ended = false;
    bool changed = true; // something came since the last Decide
    Clock::time_point deadline;
    std::vector<Pair> pairs;
    QHash<QString, Lookup> lookups; // by query name: repeated addresses or zones ask once
    RBLOutcome outcome;

    void Log(const QString& format, const QString& value)
    {
        if (direct)
            WriteLog(format, value);
        else
            outcome.log += FormatLogLine(format, value);
    }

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

    void Finish(const Verdict& verdict)
    {
        if (verdict.listed) {
            outcome.verdict = 1;
            outcome.resultText = verdict.listed->address + QLatin1Char(' ') + verdict.listed->zone
                + QStringLiteral(": ") + verdict.reason;
        } else {
            outcome.resultText = QStringLiteral("OK");
        }
        Log(QStringLiteral("[RBLResult] %s\n"), outcome.resultText);
    }
};

RBLChecker::RBLChecker(ZoneHealth::Clock clock) : m_health(clock), m_resolver(clock) {}

RBLChecker::~RBLChecker() = default;

QString RBLChecker::ZoneStateText(const QString& zone) const { return m_health.StateText(zone); }

void RBLChecker::StartProbe(const QString& zone, const std::weak_ptr<Check>& learner)
{
    struct Probe {
        std::optional<ProbeAnswer> listed, unlisted;
    };
    const auto probe = std::make_shared<Probe>();
    const auto finish = [this, zone, probe, learner, generation = m_generation] {
        if (!probe->listed || !probe->unlisted || generation != m_generation)
            return;
        if (const std::optional<QString> change = m_health.EndProbe(zone, JudgeZoneProbe(*probe->listed, *probe->unlisted)))
            LogZoneChange(*change, learner);
        for (const std::shared_ptr<Check>& c : m_inFlight)
            c->changed = true;
    };
    m_resolver.Lookup(ListedTestPoint(zone), kTypeA, m_alive, [probe, finish](const DnsResolver::Reply& r) {
        probe->listed = ReadProbeAnswer(r);
        finish();
    });
    m_resolver.Lookup(UnlistedTestPoint(zone), kTypeA, m_alive, [probe, finish](const DnsResolver::Reply& r) {
        probe->unlisted = ReadProbeAnswer(r);
        finish();
    });
}

// The line belongs to the check that began the probe; when that one has ended already, to the
// oldest check in flight, which learns the change as a check run on its own would have.
void RBLChecker::LogZoneChange(const QString& change, const std::weak_ptr<Check>& learner)
{
    std::shared_ptr<Check> check = learner.lock();
    if (!check || check->ended) {
        const auto oldest = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                                         [](const std::shared_ptr<Check>& c) { return !c->pairs.empty(); });
        check = oldest == m_inFlight.end() ? nullptr : *oldest;
    }
    if (check)
        check->Log(QStringLiteral("[RBLZone] %s\n"), change);
}

std::shared_ptr<RBLChecker::Check> RBLChecker::Begin(const QString& receivedText, Completion done, bool direct)
{
    const auto check = std::make_shared<Check>();
    check->done = std::move(done);
    check->direct = direct;
    if (ReadSettingInt(Settings::kRBL, Settings::kEnabled, Settings::kDefaultRBLEnabled) == 0) {
        check->deadline = Clock::now();
        m_inFlight.push_back(check);
        return check;
    }
    check->outcome.checked = true;
    const QStringList zones =
        SplitSettingList(ReadSettingText(Settings::kRBL, Settings::kServerList, Settings::kDefaultServerList));
    const QString dnsServers = ReadSettingText(Settings::kRBL, Settings::kDnsServers, QString());
    const int maxQueries = ReadSettingInt(Settings::kRBL, Settings::kMaxQueries, Settings::kDefaultMaxQueries);

    // Zones hold no ";" and server entries no newline, so the joined text tells both apart.
    const QString configuration = zones.join(QLatin1Char(';')) + QLatin1Char('\n') + dnsServers;
    if (configuration != m_configuration) {
        RunUntilIdle();
        m_configuration = configuration;
        ++m_generation;
        m_resolver.ForgetAnswers(); // a new list is judged by fresh answers, as its zones' health is
    }
    if (m_inFlight.empty())
        m_resolver.Configure(dnsServers);
    m_health.UseConfiguration(zones, dnsServers);
    m_resolver.SetMaxInFlight(maxQueries < 1 ? Settings::kDefaultMaxQueries : maxQueries);
    check->deadline = Clock::now() + kCheckBound;

    const ReceivedAddresses received = ExtractReceivedAddresses(receivedText);
    check->Log(QStringLiteral("%s\n"), QStringLiteral("[Received] ") + received.foundSummary);
    check->Log(QStringLiteral("%s\n"), QStringLiteral("[Checking] ") + SummarizeAddresses(received.checking));
    for (const QString& address : received.checking) {
        if (IsPrivateAddress(address))
            continue;
        const RBLAddressParts parts = SplitRBLAddress(address);
        for (const QString& zone : zones)
            check->pairs.push_back({address, zone, MakeRBLQueryName(parts, zone)});
    }
    m_inFlight.push_back(check);
    if (!check->pairs.empty()) {
        for (const QString& zone : zones) {
            if (m_health.BeginProbe(zone))
                StartProbe(zone, check);
        }
    }
    for (const Check::Pair& p : check->pairs) {
        if (check->lookups.contains(p.name) || m_health.UseOf(p.zone) == ZoneHealth::Use::PassedOver)
            continue;
        check->lookups.insert(p.name, {});
        const std::weak_ptr<Check> owner = check;
        StartRBLLookup(m_resolver, p.name, owner, [owner, name = p.name](std::optional<QString> reason) {
            if (const std::shared_ptr<Check> c = owner.lock()) {
                c->lookups[name] = {true, std::move(reason)};
                c->changed = true;
            }
        });
    }
    return check;
}

void RBLChecker::StartCheck(const QString& receivedText, Completion done) { Begin(receivedText, std::move(done), false); }

int RBLChecker::EndDecided()
{
    const auto now = Clock::now();
    const bool idle = m_resolver.Idle();
    std::vector<std::shared_ptr<Check>> ended;
    for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
        Check& c = **it;
        if (c.outcome.checked) {
            const bool final = idle || now >= c.deadline;
            if (!c.changed && !final) {
                ++it;
                continue;
            }
            c.changed = false;
            const Check::Verdict verdict = c.Decide(m_health, final);
            if (!verdict.decided) {
                ++it;
                continue;
            }
            c.Finish(verdict);
        }
        c.ended = true;
        ended.push_back(std::move(*it));
        it = m_inFlight.erase(it);
    }
    for (const std::shared_ptr<Check>& c : ended)
        c->done(c->outcome);
    return int(ended.size());
}

int RBLChecker::Run(int completions, Clock::time_point until)
{
    int ended = 0;
    for (bool stepped = false;; stepped = true) {
        ended += EndDecided();
        if (m_inFlight.empty() || ended >= completions || (stepped && Clock::now() >= until))
            return ended;
        const auto next = std::min_element(m_inFlight.begin(), m_inFlight.end(),
                                           [](const auto& x, const auto& y) { return x->deadline < y->deadline; });
        m_resolver.Step(std::min((*next)->deadline, until));
    }
}

void RBLChecker::RunUntilIdle() { Run(std::numeric_limits<int>::max()); }

int RBLChecker::CheckRBL(const QString& receivedText, QString& resultText)
{
    std::optional<RBLOutcome> outcome;
    Begin(receivedText, [&outcome](const RBLOutcome& o) { outcome = o; }, true);
    while (!outcome)
        Run(1);
    if (!outcome->checked)
        return 0;
    resultText = outcome->resultText;
    return outcome->verdict;
}

ProbeAnswer ProbeAnswerOf(const DnsResolver::Reply& reply)
{
    return ReadProbeAnswer(reply);
}
