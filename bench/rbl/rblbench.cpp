// The DNS blacklist check of one message with 3 public relays and the 9 default zones, against
// a local server that delays every answer: the check as the program makes it (every query of a
// stage at once) beside the same check made strictly one query after the other. Both must give
// the same verdict, result text and log lines; the program prints their times and the ratio.
// Then N messages, each with 3 relays of its own: all checked at once on one channel
// (StartCheck, at most [RBL] "MaxQueries" queries on the wire) beside the same messages checked
// one after another with CheckRBL; again the same verdicts, result texts and log lines.
//
//   rblbench --dnsdelay PATH/dnsdelay.py [--delay-ms 50] [--rounds 5] [--messages 200] [--max-queries 200]

#include "rbl/rblcheck.h"
#include "rbl/rblsettings.h"
#include "rbl/relayaddress.h"
#include "rbl/resolverlibrary.h"
#include "base/log.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QStringList kRelays = {QStringLiteral("198.51.100.10"), QStringLiteral("198.51.100.20"),
                             QStringLiteral("203.0.113.30")};

QString Reversed(const QString& address)
{
    const RBLAddressParts p = SplitRBLAddress(address);
    return p.d + QLatin1Char('.') + p.c + QLatin1Char('.') + p.b + QLatin1Char('.') + p.a;
}

// Every zone healthy; the second relay listed by the fifth zone in its A record only (so the
// TXT query is made and finds nothing), the third relay listed by the last zone with a reason:
// the sequential check has to ask all 27 names and 2 TXT questions.
QStringList ZoneRecords(const QStringList& zones)
{
    QStringList records;
    for (const QString& zone : zones)
        records << QStringLiteral("2.0.0.127.%1. A 127.0.0.2").arg(zone);
    records << QStringLiteral("%1.%2. A 127.0.0.2").arg(Reversed(kRelays[1]), zones[4]);
    records << QStringLiteral("%1.%2. A 127.0.0.3").arg(Reversed(kRelays[2]), zones[8]);
    records << QStringLiteral("%1.%2. TXT \"Listed by the benchmark\"").arg(Reversed(kRelays[2]), zones[8]);
    return records;
}

// The relays of message i of the many: three of its own.
QStringList MessageRelays(int i)
{
    QStringList relays;
    for (int block : {18, 19, 20})
        relays << QStringLiteral("198.%1.%2.%3").arg(block).arg(i >> 8).arg(i & 255);
    return relays;
}

QString ReceivedText(const QStringList& relays)
{
    QString received;
    for (const QString& relay : relays)
        received += QStringLiteral("from relay ([%1]) by mx.example.net;\n").arg(relay);
    return received + QStringLiteral("from sender.example ([192.0.2.250]) by first.example;");
}

// Every 4th message listed by the fifth zone with a reason, every 7th listed by the last zone
// in its A record only: listed, clean and TXT-less checks mixed.
QStringList ManyRecords(const QStringList& zones, int messages)
{
    QStringList records;
    for (int i = 0; i < messages; ++i) {
        const QStringList relays = MessageRelays(i);
        if (i % 4 == 0) {
            records << QStringLiteral("%1.%2. A 127.0.0.2").arg(Reversed(relays[1]), zones[4]);
            records << QStringLiteral("%1.%2. TXT \"Listed, message %3\"").arg(Reversed(relays[1]), zones[4]).arg(i);
        }
        if (i % 7 == 0)
            records << QStringLiteral("%1.%2. A 127.0.0.3").arg(Reversed(relays[2]), zones[8]);
    }
    return records;
}

// The check exactly as its steps are written: each address, each zone, one lookup at a time.
int SequentialCheckRBL(const QString& receivedText, QString& resultText)
{
    const QStringList zones = SplitSettingList(
        ReadSettingText(Settings::kRBL, Settings::kServerList, Settings::kDefaultServerList));
    const ReceivedAddresses received = ExtractReceivedAddresses(receivedText);
    WriteLog(QStringLiteral("%s\n"), QStringLiteral("[Received] ") + received.foundSummary);
    WriteLog(QStringLiteral("%s\n"), QStringLiteral("[Checking] ") + SummarizeAddresses(received.checking));
    for (const QString& address : received.checking) {
        if (IsPrivateAddress(address))
            continue;
        const RBLAddressParts parts = SplitRBLAddress(address);
        for (const QString& zone : zones) {
            if (const std::optional<QString> reason = LookupRBLZone(MakeRBLQueryName(parts, zone))) {
                resultText = address + QLatin1Char(' ') + zone + QStringLiteral(": ") + *reason;
                WriteLog(QStringLiteral("[RBLResult] %s\n"), resultText);
                return 1;
            }
        }
    }
    WriteLog(QStringLiteral("[RBLResult] %s\n"), QStringLiteral("OK"));
    resultText = QStringLiteral("OK");
    return 0;
}

struct Run {
    int verdict;
    QString result;
    QByteArray log; // without time stamps
    double ms;
};

QByteArray Unstamped(const QByteArray& log)
{
    QByteArray lines;
    for (const QByteArray& line : log.split('\n')) {
        if (!line.isEmpty())
            lines += line.mid(20) + '\n';
    }
    return lines;
}

template <typename Check>
Run Measure(Check check, const QString& received)
{
    QByteArray log;
    Run run{};
    QElapsedTimer timer;
    {
        LogRedirect redirect(&log);
        timer.start();
        run.verdict = check(received, run.result);
        run.ms = double(timer.nsecsElapsed()) / 1e6;
    }
    run.log = Unstamped(log);
    return run;
}

struct ManyRun {
    std::vector<Run> runs; // by message
    double ms;
    double cpuMs = 0; // of this process
};

double CpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

ManyRun OneAfterAnother(const QStringList& messages)
{
    RBLChecker checker;
    ManyRun many{{}, 0};
    const double cpu = CpuMs();
    QElapsedTimer timer;
    timer.start();
    for (const QString& m : messages)
        many.runs.push_back(Measure([&](const QString& r, QString& out) { return checker.CheckRBL(r, out); }, m));
    many.ms = double(timer.nsecsElapsed()) / 1e6;
    many.cpuMs = CpuMs() - cpu;
    return many;
}

ManyRun AllAtOnce(const QStringList& messages)
{
    RBLChecker checker;
    ManyRun many{std::vector<Run>(size_t(messages.size())), 0};
    const double cpu = CpuMs();
    QElapsedTimer timer;
    timer.start();
    for (qsizetype i = 0; i < messages.size(); ++i) {
        checker.StartCheck(messages[i], [&many, i](const RBLOutcome& o) {
            many.runs[size_t(i)] = {o.verdict, o.resultText, Unstamped(o.log), 0};
        });
    }
    checker.RunUntilIdle();
    many.ms = double(timer.nsecsElapsed()) / 1e6;
    many.cpuMs = CpuMs() - cpu;
    return many;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    QDir::setCurrent(home.path());
    QCoreApplication app(argc, argv);

    QString dnsdelay;
    int delayMs = 50;
    int rounds = 5;
    int messages = 200;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--dnsdelay"))
            dnsdelay = args[i + 1];
        else if (args[i] == QLatin1String("--delay-ms"))
            delayMs = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--max-queries"))
            WriteSettingText(Settings::kRBL, Settings::kMaxQueries, args[i + 1]);
        else if (args[i] == QLatin1String("--messages"))
            messages = std::clamp(args[i + 1].toInt(), 1, 65536);
    }
    if (dnsdelay.isEmpty()) {
        std::fprintf(stderr, "usage: rblbench --dnsdelay PATH/dnsdelay.py [--delay-ms 50] [--rounds 5] [--messages 200] [--max-queries 200]\n");
        return 2;
    }

    const ResolverLibrary library;
    if (!library.ok())
        return 1;
    const QStringList zones = SplitSettingList(QString::fromLatin1(Settings::kDefaultServerList));
    QStringList serverArgs{dnsdelay, QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--delay-ms"),
                           QString::number(delayMs)};
    for (const QString& record : ZoneRecords(zones) + ManyRecords(zones, messages))
        serverArgs << QStringLiteral("--record") << record;
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("/usr/bin/python3"), serverArgs);
    while (!server.canReadLine() && server.waitForReadyRead(10000)) {
    }
    const QList<QByteArray> ready = server.readLine().trimmed().split(' '); // "ready PORT"
    if (ready.size() != 2 || ready[0] != "ready") {
        std::fprintf(stderr, "rblbench: the delaying DNS server did not start\n");
        return 1;
    }
    const QString port = QString::fromLatin1(ready[1]);
    WriteSettingText(Settings::kRBL, Settings::kDnsServers, QStringLiteral("127.0.0.1:") + port);

    const QString received = ReceivedText(kRelays);

    RBLChecker checker;
    std::vector<double> parallel, sequential;
    double firstParallel = 0;
    bool same = true;
    for (int i = 0; i < rounds; ++i) {
        const Run p = Measure([&](const QString& r, QString& out) { return checker.CheckRBL(r, out); }, received);
        const Run s = Measure(&SequentialCheckRBL, received);
        if (i == 0) {
            firstParallel = p.ms;
            std::printf("verdict %d, result \"%s\"\nlog:\n%s", p.verdict, qPrintable(p.result), p.log.constData());
        }
        parallel.push_back(p.ms);
        sequential.push_back(s.ms);
        same = same && p.verdict == s.verdict && p.result == s.result && p.log == s.log;
    }
    const double mp = Median(parallel), ms = Median(sequential);
    std::printf("\n%d relays x %d zones, every answer delayed %d ms, %d rounds (medians)\n",
                int(kRelays.size()), int(zones.size()), delayMs, rounds);
    std::printf("  parallel check    %8.1f ms  (%.1f round trips; first check, with zone probes: %.1f ms)\n", mp,
                mp / delayMs, firstParallel);
    std::printf("  sequential check  %8.1f ms  (%.1f round trips)\n", ms, ms / delayMs);
    std::printf("  ratio             %8.1f x\n", ms / mp);
    std::printf("  same verdict, result text and log lines: %s\n", same ? "yes" : "NO");

    QStringList many;
    for (int i = 0; i < messages; ++i)
        many << ReceivedText(MessageRelays(i));
    const ManyRun serial = OneAfterAnother(many);
    const ManyRun atOnce = AllAtOnce(many);
    bool manySame = true;
    int listed = 0;
    for (size_t i = 0; i < serial.runs.size(); ++i) {
        const Run& a = serial.runs[i];
        const Run& b = atOnce.runs[i];
        if (manySame && (a.verdict != b.verdict || a.result != b.result || a.log != b.log))
            std::printf("message %zu differs:\none after another:\n%sall at once:\n%s", i, a.log.constData(),
                        b.log.constData());
        manySame = manySame && a.verdict == b.verdict && a.result == b.result && a.log == b.log;
        listed += a.verdict;
    }
    std::printf("\n%d messages of 3 relays each (%d listed), %d zones, every answer delayed %d ms\n", messages,
                listed, int(zones.size()), delayMs);
    std::printf("  all at once         %9.1f ms  (%.0f messages/s, CPU %.0f ms; [RBL] MaxQueries %d)\n", atOnce.ms,
                messages * 1000.0 / atOnce.ms, atOnce.cpuMs,
                ReadSettingInt(Settings::kRBL, Settings::kMaxQueries, Settings::kDefaultMaxQueries));
    std::printf("  one after another   %9.1f ms  (%.0f messages/s, CPU %.0f ms)\n", serial.ms,
                messages * 1000.0 / serial.ms, serial.cpuMs);
    std::printf("  ratio               %9.1f x\n", serial.ms / atOnce.ms);
    std::printf("  same verdicts, result texts and log lines: %s\n", manySame ? "yes" : "NO");
    same = same && manySame;
    server.terminate();
    server.waitForFinished(3000);
    return same ? 0 : 1;
}
