#pragma once

// The fixture of the tests that talk to a real server: a Dovecot of the test's own (support/dovecot.h)
// with the user "alice", the account of the settings file pointed at it, and the certificates
// to try, from a CA of the test's own and from a stranger's.

#include "imap/imapsettings.h"
#include "settings/settings.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/testenv.h"
#include "testca.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

inline QString S(const char* s) { return QString::fromUtf8(s); }

inline constexpr char kPassword[] = "Pa55-w0rd";

inline void Set(const char* key, const QString& value)
{
    ASSERT_TRUE(WriteSettingText(QString::fromLatin1(Settings::kIMAP), QString::fromLatin1(key), value));
}

// One Dovecot of the test's own, the account pointed at it, and the certificates to try.
class ImapServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ca = std::make_unique<vtest::TestCa>(vtest::TestRoot() + S("/ca"), S("Vellory Test CA"));
        stranger = std::make_unique<vtest::TestCa>(vtest::TestRoot() + S("/stranger"), S("Stranger CA"));
        ASSERT_TRUE(ca->Ok() && stranger->Ok());
        good = ca->Issue(S("good"), {S("IP:127.0.0.1")});
        otherHost = ca->Issue(S("otherhost"), {S("DNS:imap.example.org")});
        expired = ca->Issue(S("expired"), {S("IP:127.0.0.1")}, -1);
        foreign = stranger->Issue(S("foreign"), {S("IP:127.0.0.1")});
        ASSERT_FALSE(good.key.isEmpty() || otherHost.key.isEmpty() || expired.key.isEmpty() || foreign.key.isEmpty());
    }

    // Starts a fresh server presenting `certificate` (with further lines of its configuration),
    // and points the account at it.
    void StartServer(const vtest::TestCa::Issued& certificate, const QString& config = QString())
    {
        server.reset();
        server = std::make_unique<vtest::TlsDovecot>(vtest::TestRoot() + S("/dovecot%1").arg(++servers));
        server->Certificate(certificate.certificate, certificate.key)
            .User(S("alice"), QString::fromLatin1(kPassword))
            .MaildirFolder(S("alice"), S(".&AMk-t&AOk-")) // "Été"
            .MaildirFolder(S("alice"), S(".Lists"))
            .Config(config);
        ASSERT_TRUE(server->Start());
        Set(Settings::kHost, S("127.0.0.1"));
        Set(Settings::kPort, QString::number(server->Port()));
        Set(Settings::kSecurity, S("tls"));
        Set(Settings::kUser, S("alice"));
        Set(Settings::kCAFile, ca->CaPath());
        Set(Settings::kPasswordCommand, S("printf '%s\\n' '%1'").arg(QString::fromLatin1(kPassword)));
        Set(Settings::kCertificateSha256, QString());
    }

    // Whether the server saw the client's connection, secured (", TLS: ..."; the harness's own
    // probes never finish a handshake), end without any login attempted.
    void ExpectNoAuthAttempt()
    {
        EXPECT_TRUE(server->WaitForLog(QRegularExpression(S(R"(no auth attempts in \d+ secs\): user=<>, .*, TLS: )"))))
            << server->Log().toStdString();
        const QString log = server->Log();
        EXPECT_FALSE(log.contains(S("passwd-file(alice"))) << log.toStdString();
        EXPECT_FALSE(log.contains(S("Login: user=<alice>"))) << log.toStdString();
    }

    // Runs --test-connection, which must log in through `port` secured as `security` says.
    vtest::ProcessResult ExpectLogin(int port, const char* security)
    {
        const vtest::ProcessResult r = vtest::RunVellory({S("--test-connection")});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_TRUE(r.out.startsWith(S("Logged in to 127.0.0.1:%1 as alice (%2).\n").arg(port).arg(S(security)).toUtf8()))
            << r.out.constData();
        ExpectNoPassword(r);
        return r;
    }

    static void ExpectNoPassword(const vtest::ProcessResult& r)
    {
        EXPECT_FALSE(r.out.contains(kPassword));
        EXPECT_FALSE(r.err.contains(kPassword));
    }

    std::unique_ptr<vtest::TestCa> ca, stranger;
    vtest::TestCa::Issued good, otherHost, expired, foreign;
    std::unique_ptr<vtest::TlsDovecot> server;
    int servers = 0;
};

