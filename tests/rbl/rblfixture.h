#pragma once

#include "rbl/resolverlibrary.h"
#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "support/dnsmasq.h"
#include "support/testenv.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace rbltest {

inline QString S(const char* s) { return QString::fromUtf8(s); }

inline constexpr int kA = 1;
inline constexpr int kTxt = 16;

// A clock the test moves on by hand.
struct TestClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::function<std::chrono::steady_clock::time_point()> Function()
    {
        return [this] { return now; };
    }
};

// The lines of log.txt without their time stamps (each stamp is 20 characters).
inline QStringList LogLines()
{
    QFile f(QStringLiteral("log.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.isEmpty())
            lines << QString::fromUtf8(line.mid(20));
    }
    return lines;
}

// Received lines naming the given relays top first, then one more hop nearest the sender,
// which the check never looks up.
inline QString ReceivedVia(const QStringList& relays)
{
    QString text;
    for (const QString& r : relays)
        text += QStringLiteral("from relay ([%1]) by mx.example.net;\n").arg(r);
    return text + QStringLiteral("from sender.example ([203.0.113.250]) by first.example;");
}

inline QString Summary(const QStringList& relays)
{
    QString s;
    for (const QString& r : relays)
        s += r + QLatin1Char(' ');
    return s;
}

inline void UseRBL(const QString& servers, const QString& zones)
{
    ASSERT_TRUE(WriteSettingText(Settings::kRBL, Settings::kDnsServers, servers));
    ASSERT_TRUE(WriteSettingText(Settings::kRBL, Settings::kServerList, zones));
}

// A zone served by the dnsmasq whose test point 127.0.0.2 is listed, as a working list's is.
inline void HealthyZone(vtest::Dnsmasq& dns, const QString& zone)
{
    dns.Zone(zone).A(QStringLiteral("2.0.0.127.") + zone, QStringLiteral("127.0.0.2"));
}

class RBLTest : public ::testing::Test {
protected:
    ResolverLibrary m_library;
    void SetUp() override { ASSERT_TRUE(m_library.ok()); }
};

} // namespace rbltest
