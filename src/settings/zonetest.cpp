/*
 * Asks two test points per zone through a DnsResolver and turns each pair of replies into a
 * verdict text. Start makes one Probe per zone and queues the queries, a timer steps the resolver,
 * and the reply callbacks fill the probes by index. Once nothing is pending, FinishIfDone judges
 * the probes and emits the results.
 */
#include "zonetest.h"

#include "rbl/rblcheck.h"
#include "zonename.h"

#include <QTimerEvent>

namespace {

constexpr int kTypeA = 1;
// How often the channel is given a turn; each turn takes in what has come and waits no more.
constexpr int kTurnMs = 20;

} // namespace

QString ZoneTestVerdict(const QString& zone, const std::optional<ZoneJudgement>& judgement)
{
    // The test for an empty judgement must come before the dereference, here and in the switch;
    // zones that were not asked arrive without one.
    if (!ZoneNameProblem(zone).isEmpty() || !judgement || judgement->condition == ZoneJudgement::Invalid)
        return QStringLiteral("invalid name");
    switch (judgement->condition) {
    case ZoneJudgement::Healthy: return QStringLiteral("answers");
    case ZoneJudgement::ListsWorld: return QStringLiteral("lists the world");
    case ZoneJudgement::Blind: return QStringLiteral("refuses these servers (%1)").arg(judgement->why);
    case ZoneJudgement::NoTestPoint: return QStringLiteral("answers, but has no test point");
    case ZoneJudgement::Unknown:
    case ZoneJudgement::Down:
    case ZoneJudgement::Invalid: break;
    }
    return QStringLiteral("no answer");
}

ZoneTest::ZoneTest(QObject* parent) : QObject(parent) {}

ZoneTest::~ZoneTest() = default;

void ZoneTest::Start(const QStringList& zones, const QString& dnsServers)
{
    m_timer.stop();
    m_resolver = std::make_unique<DnsResolver>();
    m_resolver->Configure(dnsServers);
    m_probes = std::make_shared<QList<Probe>>();
    for (const QString& zone : zones)
        m_probes->append({zone, ZoneNameProblem(zone).isEmpty(), {}, {}});
    // Callbacks hold the list weakly: once a new Start replaces m_probes, lock() gives null and a
    // late reply is dropped. The index stays valid because the list is complete before the first
    // query.
    const std::weak_ptr<QList<Probe>> run = m_probes;
    for (qsizetype i = 0; i < m_probes->size(); ++i) {
        if (!(*m_probes)[i].asked)
            continue;
        const QString zone = (*m_probes)[i].zone;
        m_resolver->Query(ListedTestPoint(zone), kTypeA, [run, i](const DnsResolver::Reply& reply) {
            if (const auto probes = run.lock())
                (*probes)[i].listed = ProbeAnswerOf(reply);
        });
        m_resolver->Query(UnlistedTestPoint(zone), kTypeA, [run, i](const DnsResolver::Reply& reply) {
            if (const auto probes = run.lock())
                (*probes)[i].unlisted = ProbeAnswerOf(reply);
        });
    }
    // Must precede FinishIfDone, which takes a stopped timer to mean no run. Without a valid zone
    // nothing is queued, so Finished can come before Start returns.
    m_timer.start(kTurnMs, this);
    FinishIfDone();
}

void ZoneTest::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_resolver->Step(std::chrono::steady_clock::now());
    FinishIfDone();
}

void ZoneTest::FinishIfDone()
{
    if (!m_timer.isActive() || m_resolver->Pending() > 0)
        return;
    // Stopped before the signal, so a slot sees Running() as false and may call Start again;
    // nothing here touches the members afterwards.
    m_timer.stop();
    QList<Result> results;
    for (const Probe& p : *m_probes) {
        std::optional<ZoneJudgement> judgement;
        if (p.asked)
            judgement = JudgeZoneProbe(p.listed.value_or(ProbeAnswer{}), p.unlisted.value_or(ProbeAnswer{}));
        results.append({p.zone, ZoneTestVerdict(p.zone, judgement)});
    }
    Q_EMIT Finished(results);
}
