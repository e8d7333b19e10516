#pragma once

#include "rbl/dnsresolver.h"
#include "rbl/zonehealth.h"

#include <QBasicTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// What the Test button of the Mail page tells of one zone, from the zone health's judgement
// of its two test points: "answers", "lists the world", "no answer", "refuses these servers
// (<why>)", "answers, but has no test point"; "invalid name" for a name that can never be
// asked (ZoneNameProblem), which is not asked at all.
QString ZoneTestVerdict(const QString& zone, const std::optional<ZoneJudgement>& judgement);

// One run of the Test button: every zone's two test points (127.0.0.2 and 127.0.0.1, as
// 2.0.0.127.<zone> and 1.0.0.127.<zone>) asked at once of the given [RBL] "DnsServers"
// value, on a channel of its own, driven from the event loop so the window stays responsive.
// Finished comes once, when every answer is in or has timed out (DnsResolver's tries).
class ZoneTest : public QObject {
    Q_OBJECT
public:
    struct Result {
        QString zone;
        QString verdict;
    };

    explicit ZoneTest(QObject* parent = nullptr);
    ~ZoneTest() override;

    // Starts a run; a run still going is dropped first.
    void Start(const QStringList& zones, const QString& dnsServers);
    bool Running() const { return m_timer.isActive(); }

Q_SIGNALS:
    // In the order of the zones given.
    void Finished(const QList<ZoneTest::Result>& results);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct Probe {
        QString zone;
        bool asked = false;
        std::optional<ProbeAnswer> listed, unlisted;
    };
    void FinishIfDone();

    std::unique_ptr<DnsResolver> m_resolver;
    std::shared_ptr<QList<Probe>> m_probes; // the callbacks of a dropped run write to their own
    QBasicTimer m_timer;
};
