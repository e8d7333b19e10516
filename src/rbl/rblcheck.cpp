#include "rblcheck.h"

#include "dnsanswer.h"
#include "rblsettings.h"
#include "relayaddress.h"
#include "relayqueries.h"
#include "base/log.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <ares.h>

#include <QHash>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;

using Clock = std::chrono::steady_clock;

// What one lookup of a relay in a zone gave.
struct LookupResult {
    enum Kind { NotListed, Listed, NoAnswer, BadName } kind = NoAnswer;
    QString reason; // when Listed
};
using LookupDone = std::function<void(const LookupResult&)>;

// What a reply's status says of the server: it answered, whether the name exists or not
// (NotListed here; a listing is read from the answer), it gave nothing usable (NoAnswer), or
// the name could not even be asked (BadName).
LookupResult::Kind Classify(int status)
{
    switch (status) {
    case ARES_SUCCESS:
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
        return LookupResult::NotListed;
    case ARES_EBADNAME:
        return LookupResult::BadName;
    default:
        return LookupResult::NoAnswer;
    }
}

// The A query, then the TXT query when the A answer lists, the TXT right behind its own A in
// the questions' order. `sent` is told when the A query goes out. Nothing more happens once
// `owner` is gone: its check has ended.
void StartRBLLookup(CachingResolver& resolver, const QString& name, const CachingResolver::Owner& owner,
                    CachingResolver::Priority priority, CachingResolver::Sent sent, LookupDone done)
{
    const auto followUp = CachingResolver::Priority{priority.first, priority.second + 1};
    resolver.Lookup(
        name, kTypeA, owner,
        [&resolver, name, owner, followUp, done](const DnsResolver::Reply& a) {
            if (Classify(a.status) != LookupResult::NotListed) {
                done({Classify(a.status), {}});
                return;
            }
            const std::optional<QString> first =
                a.status == ARES_SUCCESS ? FirstIPv4Address(a.answer) : std::nullopt;
            if (!first || !IsListingAddress(*first)) {
                done({LookupResult::NotListed, {}});
                return;
            }
            resolver.Lookup(
                name, kTypeTxt, owner,
                [done](const DnsResolver::Reply& t) {
                    if (Classify(t.status) != LookupResult::NotListed) {
                        done({Classify(t.status), {}});
                        return;
                    }
                    const std::optional<QString> reason =
                        t.status == ARES_SUCCESS ? ReadTxtReason(t.answer) : std::nullopt;
                    done(reason ? LookupResult{LookupResult::Listed, *reason} : LookupResult{LookupResult::NotListed, {}});
                },
                followUp);
        },
        priority, std::move(sent));
}

ProbeAnswer ReadProbeAnswer(const DnsResolver::Reply& reply)
{
    switch (Classify(reply.status)) {
    case LookupResult::NotListed:
        if (reply.status == ARES_SUCCESS) {
            if (const std::optional<QString> first = FirstIPv4Address(reply.answer))
                return {ProbeAnswer::Address, *first};
        }
        return {ProbeAnswer::NoRecord, {}};
    case LookupResult::BadName:
        return {ProbeAnswer::BadName, {}};
    default:
        return {};
    }
}

// Probes go before every check's questions: a listing waits for its zone's probe.
constexpr CachingResolver::Priority kProbePriority{0, 0};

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
    StartRBLLookup(resolver, queryName, owner, kProbePriority, {}, [&](const LookupResult& r) {
        if (r.kind == LookupResult::Listed)
            reason = r.reason;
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
        LookupResult result;
    };
    struct Verdict {
        bool decided = false;
        const Pair* listed = nullptr;
        QString reason;
        QStringList unanswered;
    };

    Completion done;
    bool direct = false; // lines go to WriteLog as they come (the blocking CheckRBL)
    bool lastTry = false;
    bool cancelled = false; // cut short by a change of the zones or servers: never a last try's verdict
    bool ended = false;
    bool changed = true; // something came since the last Decide
    quint64 order = 0;   // place in start order: its questions' priority
    // Runs from the first question sent; until then (only cached answers, or questions waiting
    // their turn) the check has no bound.
    Clock::time_point deadline = Clock::time_point::max();
    std::vector<Pair> pairs;
    QHash<QString, Lookup> lookups; // by query name: repeated addresses or zones ask once
    RBLOutcome outcome;

    void Log(const QString& format, const QString& value, bool health = false)
    {
        if (direct) {
            WriteLog(format, value);
            return;
        }
        const QByteArray line = FormatLogLine(format, value);
        outcome.log += line;
        if (health)
            outcome.healthLog += line;
    }

    // The first listing in order among zones in use. Not decided while an earlier pair, or the
    // health of a listing or unanswered pair's zone, is still unknown; `final` takes the
    // unknown as it stands: a lookup still open as no answer, a zone being probed as in use.
    // Pairs whose zone was passed over when the check began asked nothing and count as not
    // listing.
    Verdict Decide(const ZoneHealth& health, bool final) const
    {
        QStringList unanswered;
        for (const Pair& p : pairs) {
            const ZoneHealth::Use use = health.UseOf(p.zone);
            const auto it = lookups.constFind(p.name);
            if (use == ZoneHealth::Use::PassedOver || it == lookups.cend())
                continue;
            if (!it->done && !final)
                return {};
            const LookupResult::Kind kind = it->done ? it->result.kind : LookupResult::NoAnswer;
            if (kind == LookupResult::NotListed || kind == LookupResult::BadName)
                continue;
            if (use == ZoneHealth::Use::Probing && !final)
                return {};
            if (kind == LookupResult::NoAnswer) {
                if (!unanswered.contains(p.zone))
                    unanswered << p.zone;
                continue;
            }
            return {true, &p, it->result.reason, {}};
        }
        return {true, nullptr, {}, unanswered};
    }

    void Finish(const Verdict& verdict)
    {
        if (verdict.listed) {
            outcome.verdict = 1;
            outcome.resultText = verdict.listed->address + QLatin1Char(' ') + verdict.listed->zone
                + QStringLiteral(": ") + verdict.reason;
        } else if (!verdict.unanswered.isEmpty() && (!lastTry || cancelled)) {
            outcome.unanswered = verdict.unanswered;
            return;
        } else {
            outcome.resultText = QStringLiteral("OK");
        }
        Log(QStringLiteral("[RBLResult] %s\n"), outcome.resultText);
    }
};

RBLChecker::RBLChecker(ZoneHealth::Clock clock) : m_health(clock), m_resolver(clock) {}

RBLChecker::~RBLChecker() = default;

QString RBLChecker::ZoneStateText(const QString& zone) const { return m_health.StateText(zone); }

void RBLChecker::StartProbe(const ZoneProbe& points, const std::weak_ptr<Check>& learner)
{
    const QString& zone = points.zone;
    struct Probe {
        std::optional<ProbeAnswer> listed, unlisted;
    };
    const auto probe = std::make_shared<Probe>();
    const auto finish = [this, zone, probe, learner, generation = m_generation] {
        if (!probe->listed || !probe->unlisted || generation != m_generation)
            return;
        if (const std::optional<QString> change = m_health.EndProbe(zone, JudgeZoneProbe(*probe->listed, *probe->unlisted)))
            LogHealth(QStringLiteral("[RBLZone] ") + *change, learner);
        NoteOutage(learner);
        for (const std::shared_ptr<Check>& c : m_inFlight)
            c->changed = true;
    };
    // Both test points, each answer kept in its own field of the probe.
    for (const auto& [name, answer] :
         {std::pair{points.listed, &Probe::listed}, std::pair{points.unlisted, &Probe::unlisted}}) {
        m_resolver.Lookup(
            name, kTypeA, m_alive,
            [probe, finish, answer](const DnsResolver::Reply& r) {
                (*probe).*answer = ReadProbeAnswer(r);
                finish();
            },
            kProbePriority);
    }
}

QString RBLChecker::OutageStatusText()
{
    return QStringLiteral("No answer from the DNS blacklists: mail waits to be screened");
}

void RBLChecker::NoteOutage(const std::weak_ptr<Check>& learner)
{
    const bool outage = m_health.NoZoneAnswers();
    if (outage == m_outage)
        return;
    m_outage = outage;
    LogHealth(outage ? QStringLiteral("[RBL] no DNS blacklist zone answers: messages wait and are screened again later")
                     : QStringLiteral("[RBL] the DNS blacklist zones answer again"),
              learner, true);
    if (m_statusListener)
        m_statusListener(DnsStatus());
}

bool RBLChecker::Admits() const
{
    // With no check in flight nothing would drive the channel: the questions still waiting
    // belong to checks that ended, and go once the ones on the wire end.
    return m_inFlight.empty() || m_resolver.Waiting() < m_resolver.MaxInFlight();
}

// The oldest check in flight learns the change as a check run on its own would have.
void RBLChecker::LogHealth(const QString& line, const std::weak_ptr<Check>& learner, bool resolver)
{
    std::shared_ptr<Check> check = learner.lock();
    if (!check || check->ended) {
        const auto oldest = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                                         [](const std::shared_ptr<Check>& c) { return !c->pairs.empty(); });
        check = oldest == m_inFlight.end() ? nullptr : *oldest;
    }
    if (check)
        check->Log(QStringLiteral("%s\n"), line, true);
    else if (resolver)
        WriteLog(QStringLiteral("%s\n"), line);
}

std::shared_ptr<RBLChecker::Check> RBLChecker::Begin(const QString& receivedText, Completion done, bool direct,
                                                     bool lastTry)
{
    const auto check = std::make_shared<Check>();
    check->done = std::move(done);
    check->direct = direct;
    check->lastTry = lastTry;
    check->order = ++m_started;
    if (ReadSettingInt(Settings::kRBL, Settings::kEnabled, Settings::kDefaultRBLEnabled) == 0) {
        check->deadline = Clock::now();
        m_inFlight.push_back(check);
        return check;
    }
    check->outcome.checked = true;
    const QStringList zones =
        SplitSettingList(ReadSettingText(Settings::kRBL, Settings::kServerList, Settings::kDefaultServerList));
    const QStringList zones6 = SplitSettingList(ReadSettingText(Settings::kRBL, Settings::kServerList6, QString()));
    const QString dnsServers = ReadSettingText(Settings::kRBL, Settings::kDnsServers, QString());
    const int maxQueries = ReadSettingInt(Settings::kRBL, Settings::kMaxQueries, Settings::kDefaultMaxQueries);

    // Zones hold no ";" and server entries no newline, so the joined text tells all three apart.
    const QString configuration = zones.join(QLatin1Char(';')) + QLatin1Char('\n') + dnsServers + QLatin1Char('\n')
        + zones6.join(QLatin1Char(';'));
    if (configuration != m_configuration) {
        CancelInFlight();
        m_configuration = configuration;
        ++m_generation;
        m_resolver.ForgetAnswers(); // a new list is judged by fresh answers, as its zones' health is
    }
    if (m_inFlight.empty())
        m_resolver.Configure(dnsServers);
    m_health.UseConfiguration(zones, dnsServers, zones6);
    m_resolver.SetMaxInFlight(maxQueries < 1 ? Settings::kDefaultMaxQueries : maxQueries);

    const ReceivedAddresses received = ExtractReceivedAddresses(
        receivedText, zones6.isEmpty() ? RelayFamilies::IPv4 : RelayFamilies::IPv4AndIPv6);
    check->Log(QStringLiteral("%s\n"), QStringLiteral("[Received] ") + received.foundSummary);
    check->Log(QStringLiteral("%s\n"), QStringLiteral("[Checking] ") + SummarizeAddresses(received.checking));
    for (const QString& address : received.checking) {
        for (const RelayQuery& q : RelayQueries(address, zones, zones6))
            check->pairs.push_back({address, q.zone, q.name});
    }
    m_inFlight.push_back(check);
    if (!check->pairs.empty()) {
        for (const ZoneProbe& probe : ZoneProbes(zones, zones6)) {
            if (m_health.BeginProbe(probe.zone))
                StartProbe(probe, check);
        }
    }
    quint64 place = 0;
    for (const Check::Pair& p : check->pairs) {
        if (check->lookups.contains(p.name) || m_health.UseOf(p.zone) == ZoneHealth::Use::PassedOver)
            continue;
        check->lookups.insert(p.name, {});
        const std::weak_ptr<Check> owner = check;
        const auto sent = [owner] {
            if (const std::shared_ptr<Check> c = owner.lock(); c && c->deadline == Clock::time_point::max())
                c->deadline = Clock::now() + kCheckBound;
        };
        place += 2; // the A question, then its TXT follow-up
        StartRBLLookup(m_resolver, p.name, owner, {check->order, place}, sent,
                       [this, owner, name = p.name, zone = p.zone](const LookupResult& result) {
                           if (result.kind == LookupResult::BadName) {
                               if (const std::optional<QString> change = m_health.MarkInvalid(zone))
                                   LogHealth(QStringLiteral("[RBLZone] ") + *change, owner);
                           } else if (result.kind != LookupResult::NoAnswer && m_health.NoteAnswer(zone)) {
                               NoteOutage(owner);
                           }
                           if (const std::shared_ptr<Check> c = owner.lock()) {
                               c->lookups[name] = {true, result};
                               c->changed = true;
                           }
                       });
    }
    return check;
}

void RBLChecker::StartCheck(const QString& receivedText, Completion done, bool lastTry)
{
    Begin(receivedText, std::move(done), false, lastTry);
}

void RBLChecker::CancelInFlight()
{
    // Waiting for them would hold the caller (the GUI thread) up to kCheckBound; a question
    // the old zones have not answered is no answer, so their messages are tried again with
    // the new ones.
    const auto now = Clock::now();
    for (const std::shared_ptr<Check>& c : m_inFlight) {
        c->cancelled = true;
        c->deadline = std::min(c->deadline, now);
    }
    EndDecided();
}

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
            // Zones that answered their last probe but not this check are asked again soon:
            // that tells a zone gone down, or the resolver gone, from a lost answer. A check cut
            // short learned nothing of its zones.
            for (const QString& zone : verdict.unanswered) {
                if (!c.cancelled)
                    m_health.ProbeSoon(zone);
            }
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

std::chrono::steady_clock::time_point RBLChecker::NextWake() const
{
    Clock::time_point wake = Clock::time_point::max();
    if (m_inFlight.empty())
        return wake;
    for (const std::shared_ptr<Check>& c : m_inFlight)
        wake = std::min(wake, c->deadline);
    return std::min(wake, m_resolver.NextWake());
}

void RBLChecker::RunUntilIdle() { Run(std::numeric_limits<int>::max()); }

RBLOutcome RBLChecker::RunBlocking(const QString& receivedText, bool direct, bool lastTry)
{
    std::optional<RBLOutcome> outcome;
    Begin(receivedText, [&outcome](const RBLOutcome& o) { outcome = o; }, direct, lastTry);
    while (!outcome)
        Run(1);
    return *outcome;
}

RBLOutcome RBLChecker::CheckNow(const QString& receivedText, bool lastTry)
{
    return RunBlocking(receivedText, false, lastTry);
}

std::vector<RBLOutcome> RBLChecker::CheckAll(const std::vector<Request>& requests)
{
    std::vector<RBLOutcome> outcomes(requests.size());
    std::size_t started = 0;
    std::size_t ended = 0;
    while (ended < requests.size()) {
        // One of them at least is always in flight, so each turn has one of them to wait for.
        for (; started < requests.size() && (started == ended || Admits()); ++started) {
            const Request& r = requests[started];
            Begin(r.receivedText, [&outcomes, &ended, i = started](const RBLOutcome& o) {
                outcomes[i] = o;
                ++ended;
            }, false, r.lastTry);
        }
        Run(1);
    }
    return outcomes;
}

int RBLChecker::CheckRBL(const QString& receivedText, QString& resultText)
{
    const RBLOutcome outcome = RunBlocking(receivedText, true, false);
    if (!outcome.checked)
        return 0;
    resultText = outcome.resultText;
    return outcome.verdict;
}

ProbeAnswer ProbeAnswerOf(const DnsResolver::Reply& reply)
{
    return ReadProbeAnswer(reply);
}
