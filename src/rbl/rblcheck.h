#pragma once

#include "cachingresolver.h"
#include "relayqueries.h"
#include "zonehealth.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The DNS blacklist check of a message's relays.
//
// Each public relay address of the checking list is looked up in each zone of [RBL]
// "ServerList", an IPv6 one in each zone of "ServerList6" (RelayQueries): the A record of its
// query name must begin with "127.0.0." and a TXT lookup of the same name must give records,
// whose text is the reason. The verdict is the first listing in checking-list order, then zone
// order, exactly as if the lookups ran one after the other; they are all sent at once instead,
// the TXT queries as soon as their A answer lists.
//
// No answer is not "not listed": a zone that gives no answer for a relay (time-outs after the
// retries, SERVFAIL, REFUSED, an unreadable answer, a TXT failure after a listing A answer, a
// lookup still open at the check's bound) leaves the check unanswered, and the message waits
// to be screened again; only a last try takes what the zones that answered said. An empty TXT
// answer or NXDOMAIN is an answer: not listed. Zones passed over by their health (zonehealth.h)
// are never waited for.

// An address text cut at its first three dots; parts without their closing dot stay empty and
// d takes what remains ("10.1" gives a = "10", b = c = "", d = "1").
struct RBLAddressParts {
    QString a, b, c, d;
};
RBLAddressParts SplitRBLAddress(const QString& address);

// d.c.b.a.<zone>, the zone exactly as stored.
QString MakeRBLQueryName(const RBLAddressParts& parts, const QString& zone);

// One zone's answer for one query name, asked on its own through the servers of [RBL]
// "DnsServers": the reason text when the zone lists the name, nullopt when not (or when no
// answer comes within RBLChecker::kCheckBound). For benchmarks and tests of a single lookup.
std::optional<QString> LookupRBLZone(const QString& queryName);

// What one check gave.
struct RBLOutcome {
    bool checked = false; // false: the check is off; nothing was logged and the result text stays
    int verdict = 0;      // 1 when a relay is listed
    QString resultText;   // "OK" or "<address> <zone>: <reason>"; empty while unanswered
    // Not listed, and these zones gave no answer for a relay (in zone order): the message
    // waits for another try. Empty on a last try, whose verdict takes what answered, unless a
    // change of the zones or servers cut the check short (RBLChecker::StartCheck).
    QStringList unanswered;
    // The check's log lines, time-stamped, as WriteLog would have appended them: "[Received] ",
    // "[Checking] ", any "[RBLZone] " lines, "[RBLResult] ". The caller writes them
    // (AppendToLogFile) when the message's other lines are due. Unanswered, there is no
    // "[RBLResult] " line: the message is not decided.
    QByteArray log;
    // The lines of `log` that tell of the zones and the resolver ("[RBLZone] ", "[RBL] "): they
    // are logged once, so a caller that drops a waiting message's lines writes these still.
    QByteArray healthLog;
};

// The DNS blacklist check of messages, any number of them in flight at once on one channel.
// A check is started with its message's received text and ends with an RBLOutcome handed to
// its completion; the caller drives the channel (Run, RunUntilIdle) from its own loop, no
// event loop needed. Every check gives exactly what it would give run on its own, at any
// resolver latency: the same verdict, result text and log lines. Identical questions of checks
// in flight are asked once and answers are kept for their TTL (CachingResolver); at most [RBL]
// "MaxQueries" questions are on the wire at once, the older check's first (its TXT follow-ups
// too, before any later check's questions), and within a check in checking order, so the
// question that decides a verdict is never held back behind others.
//
// When the zones give no answer at all (the resolver unreachable, every question dropped or
// refused), one "[RBL] " line says so, and one more when they answer again; DnsStatus tells the
// same meanwhile.
class RBLChecker {
public:
    // One check ends within this time of its first question sent whatever the zones do; a
    // lookup without an answer by then counts as no answer. The time a question waits for its
    // turn does not count: a verdict never comes from a question the check itself held back.
    static constexpr std::chrono::milliseconds kCheckBound{4500};

    using Completion = std::function<void(const RBLOutcome&)>;
    using StatusListener = std::function<void(const QString& status)>;

    // `clock` times the zone-health memory and the answers kept (tests move it on).
    explicit RBLChecker(ZoneHealth::Clock clock = &std::chrono::steady_clock::now);
    ~RBLChecker(); // checks in flight end without their completions
    RBLChecker(const RBLChecker&) = delete;
    RBLChecker& operator=(const RBLChecker&) = delete;

    // Starts the check of one message; settings are read now. `done` runs once, from Run,
    // RunUntilIdle or CheckRBL, never from StartCheck itself, except when the [RBL] zones or
    // DNS servers changed since the checks in flight began: those end at once, without waiting
    // for the wire (their completions run then), so that no check sees two configurations and
    // the caller is never held up. Such a check ends as one at its bound does, its open lookups
    // counted as no answer, but even on a last try it is then left unanswered (never "not
    // listed" for want of the answers it was cut off from). `done` may start further checks.
    // `lastTry`: zones that give no answer are taken as not listing.
    void StartCheck(const QString& receivedText, Completion done, bool lastTry = false);
    // Whether a check started now gets its questions on the wire soon: few enough are waiting
    // their turn. A caller with many messages starts checks only while this holds.
    bool Admits() const;

    // Drives the channel until at least `completions` checks have ended, none is in flight or
    // `until` has passed; gives how many ended. Each turn waits at most until the next answer,
    // time-out, check bound or `until`; there is always one turn, so a `until` of now takes in
    // what has come without waiting.
    int Run(int completions = 1, std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    void RunUntilIdle();
    int ChecksInFlight() const { return int(m_inFlight.size()); }
    // For a caller that drives the channel from its own event loop (QSocketNotifier, QTimer)
    // with Run(n, now) turns: the sockets to watch, with their poll events, and when the next
    // turn is due without any socket ready (a time-out, the pace, a check's bound).
    // time_point::max() while no check is in flight.
    std::vector<std::pair<int, short>> Sockets() const { return m_resolver.Sockets(); }
    std::chrono::steady_clock::time_point NextWake() const;

    // The check of one message, blocking until its verdict is known, on the same channel (so
    // checks in flight go on meanwhile, their completions may run). Off ([RBL] "Enabled" 0):
    // returns 0 and writes nothing, `resultText` untouched. Otherwise logs "[Received] ",
    // "[Checking] ", any "[RBLZone] " lines of zones whose state this check learned, then
    // "[RBLResult] " with WriteLog as it goes; sets `resultText` to "OK" or
    // "<address> <zone>: <reason>"; returns 1 when listed, else 0. Not for use inside a
    // completion. (A check whose zones give no answer gives 0 and an empty `resultText`;
    // CheckNow tells it.)
    int CheckRBL(const QString& receivedText, QString& resultText);
    // The same blocking check, with its whole outcome; its lines are in the outcome, not
    // written.
    RBLOutcome CheckNow(const QString& receivedText, bool lastTry = false);
    // One check of CheckAll.
    struct Request {
        QString receivedText;
        bool lastTry = false;
    };
    // The checks of several messages side by side on the channel, blocking until all have
    // ended: each outcome, in the order asked, the one CheckNow gives it. They are started in
    // that order while the checker admits them (Admits), so a large batch never holds a
    // check's questions back behind the others' long enough to spend its time. Not for use
    // inside a completion.
    std::vector<RBLOutcome> CheckAll(const std::vector<Request>& requests);

    // Empty while the zones answer; during an outage a short text that says so, for the tray's
    // tooltip and the main window. `listener` (may be empty) is told of each change.
    QString DnsStatus() const { return m_outage ? OutageStatusText() : QString(); }
    void SetStatusListener(StatusListener listener) { m_statusListener = std::move(listener); }
    static QString OutageStatusText();

    // The zone's state as its last probe found it ("lists the world, not used", "blind
    // (<why>), not used", "no test point", "healthy"); empty while nothing is known.
    QString ZoneStateText(const QString& zone) const;

private:
    struct Check;
    std::shared_ptr<Check> Begin(const QString& receivedText, Completion done, bool direct, bool lastTry);
    RBLOutcome RunBlocking(const QString& receivedText, bool direct, bool lastTry);
    void StartProbe(const ZoneProbe& points, const std::weak_ptr<Check>& learner);
    // A line of the zones' health: it belongs to the check that learned it; when that one has
    // ended, to the oldest check in flight; with none in flight, a zone's line is dropped (the
    // next probe logs it again) and the resolver's is written at once.
    void LogHealth(const QString& line, const std::weak_ptr<Check>& learner, bool resolver = false);
    // After what the zones' health learned: logs the start or end of an outage.
    void NoteOutage(const std::weak_ptr<Check>& learner);
    // Ends the checks whose verdict is known or whose time is up, completions in start order;
    // gives how many.
    int EndDecided();
    // Ends every check in flight now, as at its bound, none of them as a last try.
    void CancelInFlight();

    ZoneHealth m_health; // before m_resolver: its queries end while the health still exists
    CachingResolver m_resolver;
    std::vector<std::shared_ptr<Check>> m_inFlight; // in start order
    QString m_configuration; // zones and servers the checks in flight were started with
    quint64 m_generation = 0; // counts configurations: a probe of an earlier one is ignored
    quint64 m_started = 0;    // checks started: each one's place in the questions' order
    bool m_outage = false;
    StatusListener m_statusListener;
    std::shared_ptr<int> m_alive = std::make_shared<int>(); // owns the probes' lookups
};

// What a test point's A reply says, as the zone-health probes read it (for a zone test made
// outside a check).
ProbeAnswer ProbeAnswerOf(const DnsResolver::Reply& reply);
