/*
 * Runs the program with --test-connection against a real Dovecot and checks its exit status, its
 * output and what the server logged; one test drives ImapConnection inside the test process
 * instead. Each test starts a server with one of the fixture's certificates and then changes
 * single settings with Set, which the program reads when it starts. The order counts: StartServer
 * sets up a working account again, so a Set made before it does not last. Exit status 0 means
 * logged in, 1 that the connection, the certificate, the password or the login failed, 2 that the
 * settings themselves were refused.
 */
#include "imap/imapconnection.h"
#include "imapserver.h"
#include "keyring.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

TEST_F(ImapServer, TestConnectionLogsInAndListsTheFolders)
{
    StartServer(good);
    const vtest::ProcessResult r = ExpectLogin(server->Port(), "TLS, certificate verified");
    // The output ends with a newline; without SkipEmptyParts the last entry would be an empty
    // string and lines.last() below would not be the spam line.
    const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The accented name also checks that a folder name outside ASCII is printed as readable UTF-8.
    for (const char* folder : {"INBOX  \\HasNoChildren", "Junk  \\HasNoChildren \\Junk", "Sent  \\HasNoChildren \\Sent",
                               "Été  \\HasNoChildren", "Lists  \\HasNoChildren"})
        EXPECT_TRUE(lines.contains(S(folder))) << folder << "\n" << r.out.constData();
    EXPECT_EQ(lines.last(), S("Spam goes to: Junk"));
    // One line for the login, five folders and the spam line make seven, so a folder listed twice
    // or an extra message fails here.
    EXPECT_EQ(lines.size(), 7) << r.out.constData();
    EXPECT_TRUE(server->WaitForLog(S("Login: user=<alice>, method=PLAIN, rip=127.0.0.1, lip=127.0.0.1, mpid=")));
    // Dovecot writes this when the client sends LOGOUT; a program that merely dropped the
    // connection would fail here.
    EXPECT_TRUE(server->WaitForLog(S("Logged out")));

    // A spam folder of the user's own choice, which the server does not have yet.
    Set(Settings::kSpamFolder, S("Quarantine"));
    const vtest::ProcessResult own = ExpectLogin(server->Port(), "TLS, certificate verified");
    // The leading newline in the expected text makes the match cover the whole last line, not just
    // its end.
    EXPECT_TRUE(own.out.endsWith("\nSpam goes to: Quarantine (to be created)\n")) << own.out.constData();
}

// A run of --test-connection ends its connection's thread just before the process ends. Many at
// once keep the machine busy, which is when the thread's exit once overlapped the process's: the
// TLS library's state of the thread was freed by both (in the sanitized build a report, and so
// an exit status other than 0; else now and then a crash).
TEST_F(ImapServer, ManyTestConnectionsAtOnceAllEndCleanly)
{
    StartServer(good);
    constexpr int kRunners = 8; // below Dovecot's 10 connections of one user from one address
    constexpr int kRunsEach = 4;
    // Sized before the threads start and not resized after: each thread appends to its own inner
    // vector, so no lock is needed.
    std::vector<std::vector<vtest::ProcessResult>> results(kRunners);
    {
        std::vector<std::thread> runners;
        for (auto& mine : results)
            runners.emplace_back([&mine] {
                // The runs of one thread follow each other, so at most 8 overlap while 8 * 4 = 32
                // logins are made in all.
                for (int i = 0; i < kRunsEach; ++i)
                    mine.push_back(vtest::RunVellory({S("--test-connection")}, 120000));
            });
        // Joined before the block ends, because destroying a joinable std::thread terminates the
        // process, and before the results are read below.
        for (std::thread& t : runners)
            t.join();
    }
    for (const auto& mine : results) {
        for (const vtest::ProcessResult& r : mine) {
            EXPECT_EQ(r.exitCode, 0) << r.err.constData();
            EXPECT_TRUE(r.out.endsWith("\nSpam goes to: Junk\n")) << r.out.constData();
        }
    }
}

TEST_F(ImapServer, AnUntrustedCertificateStopsTheLoginBeforeAnyCredentialIsSent)
{
    const struct {
        const char* what;
        const vtest::TestCa::Issued* certificate;
        // False empties CAFile, so that nothing vouches for the test CA that issued `good`.
        bool withCa;
        // A fragment looked for in stderr; the one for the expired certificate stops before the
        // date, which is not fixed.
        const char* reason;
    } cases[] = {
        {"wrong host name", &otherHost, true, "it is for imap.example.org, not for 127.0.0.1"},
        {"unknown CA", &good, false,
         "its issuer \"Vellory Test CA\" is not a trusted certificate authority (unknown CA)"},
        {"another CA than CAFile", &foreign, true, "its issuer \"Stranger CA\" is not a trusted certificate authority"},
        {"expired", &expired, true, "it expired on "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case: the second case empties CAFile, and the third relies on
        // StartServer having set it again.
        StartServer(*c.certificate);
        if (!c.withCa)
            Set(Settings::kCAFile, QString());
        const vtest::ProcessResult r = vtest::RunVellory({S("--test-connection")});
        EXPECT_EQ(r.exitCode, 1);
        // Success is reported on stdout and failure on stderr, so a refused certificate must leave
        // stdout empty.
        EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
        const QString err = QString::fromUtf8(r.err);
        EXPECT_TRUE(err.startsWith(S("vellory: IMAP: 127.0.0.1:%1: the server's certificate is not trusted: ").arg(server->Port())))
            << r.err.constData();
        EXPECT_TRUE(err.contains(S(c.reason))) << r.err.constData();
        ExpectNoPassword(r);
        // The error message alone would not prove that the login was held back, so the server's
        // side is checked as well.
        ExpectNoAuthAttempt();
    }
}

TEST_F(ImapServer, APinnedCertificateIsTrustedWithoutItsAuthority)
{
    // This certificate comes from a CA other than the fixture's, and CAFile is emptied too, so
    // only the pin can make the login succeed.
    StartServer(foreign);
    Set(Settings::kCAFile, QString());
    // The digest is taken over the certificate's DER form, not over the text of the PEM file.
    const QByteArray pin = QSslCertificate::fromPath(foreign.certificate).first().digest(QCryptographicHash::Sha256);
    Set(Settings::kCertificateSha256, FormatSha256(pin));
    ExpectLogin(server->Port(), "TLS, certificate pinned");

    // The pin of another certificate trusts nothing.
    Set(Settings::kCertificateSha256, QString::fromLatin1(QByteArray(32, '\x11').toHex()));
    const vtest::ProcessResult other = vtest::RunVellory({S("--test-connection")});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_TRUE(other.err.contains("it is not the one pinned in [IMAP] CertificateSha256")) << other.err.constData();
}

TEST_F(ImapServer, StartTlsChecksTheCertificateBeforeTheLogin)
{
    StartServer(good);
    // Security and port change together, because the server's other port expects TLS from the
    // first byte.
    Set(Settings::kSecurity, S("starttls"));
    Set(Settings::kPort, QString::number(server->StartTlsPort()));
    ExpectLogin(server->StartTlsPort(), "TLS, certificate verified");
    EXPECT_TRUE(server->WaitForLog(S("Login: user=<alice>, method=PLAIN")));
    // Dovecot adds TLS to the login line of an encrypted session. Log() does not wait, so it is
    // asked only after WaitForLog has seen that line.
    EXPECT_TRUE(server->Log().contains(S("TLS")));

    StartServer(otherHost);
    // Both keys are set again, since StartServer has put the account back and the new server has
    // its own ports.
    Set(Settings::kSecurity, S("starttls"));
    Set(Settings::kPort, QString::number(server->StartTlsPort()));
    const vtest::ProcessResult refused = vtest::RunVellory({S("--test-connection")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("it is for imap.example.org, not for 127.0.0.1")) << refused.err.constData();
    ExpectNoAuthAttempt();
}

TEST_F(ImapServer, SaysWhatFailed)
{
    // Each case changes one key of a working account; %1 in the message is the server's port.
    const struct {
        const char* what;
        const char* key;
        // A function and not a string, because the ports are known only once the case's server
        // runs, after this table is built.
        std::function<QString(const vtest::TlsDovecot&)> value;
        int exitCode;
        const char* error; // in stderr
    } cases[] = {
        {"wrong password", Settings::kPasswordCommand, [](const vtest::TlsDovecot&) { return S("echo wrong"); }, 1,
         "vellory: IMAP: logging in as alice at 127.0.0.1:%1: the server refused the login (the server said: "
         "Authentication failed.)"},
        {"failing password command", Settings::kPasswordCommand, [](const vtest::TlsDovecot&) { return S("exit 7"); }, 1,
         "vellory: IMAP: PasswordCommand exited with status 7"},
        {"nothing listens", Settings::kPort, [](const vtest::TlsDovecot&) { return QString::number(vtest::FreeLoopbackPort(SOCK_STREAM)); }, 1,
         "vellory: IMAP: connecting to 127.0.0.1:"},
        {"TLS towards the STARTTLS port", Settings::kPort,
         [](const vtest::TlsDovecot& d) { return QString::number(d.StartTlsPort()); }, 1,
         "vellory: IMAP: connecting to 127.0.0.1:"}, // after libetpan's own line on stderr
        {"settings that cannot be used", Settings::kAuth, [](const vtest::TlsDovecot&) { return S("cram-md5"); }, 2,
         "vellory: IMAP: [IMAP] Auth must be plain or xoauth2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Started anew for each case, so the key changed by the case before does not linger.
        StartServer(good);
        Set(c.key, c.value(*server));
        const vtest::ProcessResult r = vtest::RunVellory({S("--test-connection")});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.constData();
        // Only some messages name the port, and QString::arg warns when the string has no place
        // marker.
        const QString expected = S(c.error).contains(S("%1")) ? S(c.error).arg(server->Port()) : S(c.error);
        // Searched for anywhere in stderr, since a library may have written its own line before
        // the program's.
        EXPECT_TRUE(QString::fromUtf8(r.err).contains(expected)) << r.err.constData();
        ExpectNoPassword(r);
    }
}

TEST_F(ImapServer, PlainIsSpokenTowardsLoopbackOnly)
{
    StartServer(good);
    Set(Settings::kSecurity, S("plain"));
    // The STARTTLS port begins unencrypted, so it also serves a client that never asks for TLS.
    Set(Settings::kPort, QString::number(server->StartTlsPort()));
    ExpectLogin(server->StartTlsPort(), "unencrypted");

    Set(Settings::kHost, S("192.0.2.1"));
    const vtest::ProcessResult refused = vtest::RunVellory({S("--test-connection")});
    // Status 2, not 1: the refusal comes from the settings, not from a failed attempt to connect
    // to that host.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "vellory: IMAP: [IMAP] Security plain is allowed only towards 127.0.0.1 (or ::1): it would send the "
                           "password to 192.0.2.1 unencrypted\n");
}

TEST_F(ImapServer, TheSystemdCredentialIsUsedOnlyWhenNobodyElseCanReadIt)
{
    StartServer(good);
    // With no PasswordCommand the program has to turn to the credentials folder named in the
    // environment.
    Set(Settings::kPasswordCommand, QString());
    const QString dir = vtest::TestRoot() + S("/credentials");
    const QString file = dir + S("/vellory-imap");
    // The newline is not part of the password: the login below succeeds with this same file, so
    // the program must drop it.
    ASSERT_TRUE(vtest::WriteFile(file, QByteArray(kPassword) + '\n'));
    ASSERT_TRUE(vtest::GiveToUnprivilegedUser(file));
    // Set in the test's own environment, from which the program started below inherits it.
    qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(dir));

    ::chmod(QFile::encodeName(file).constData(), 0644);
    const vtest::ProcessResult refused = vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {S("--test-connection")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(S("vellory: IMAP: refusing the credentials file %1: its mode 0644 lets other users read "
                                       "it; make it readable by its owner only (chmod 600)\n")
                                         .arg(file)
                                         .toUtf8()))
        << refused.err.constData();
    ExpectNoPassword(refused);

    ::chmod(QFile::encodeName(file).constData(), 0400);
    // Same file, same content, same user as in the refused run; only the mode differs, so it alone
    // decides.
    const vtest::ProcessResult r = vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {S("--test-connection")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(r.out.startsWith("Logged in to 127.0.0.1:")) << r.out.constData();
    EXPECT_TRUE(server->WaitForLog(S("Login: user=<alice>, method=PLAIN")));
}

TEST_F(ImapServer, TheConnectionRunsOnItsOwnThreadAndAnswersOnTheCallers)
{
    StartServer(good);
    const ImapSettingsResult account = ReadImapSettings();
    ASSERT_EQ(account.error, QString());

    // Declared before the loop, so it is destroyed after it. The slots below have the loop as
    // context and are disconnected when it goes.
    ImapConnection connection;
    QEventLoop loop;
    // One timer bounds all three loop.exec() calls together; its code 2 differs from 0 (folders
    // listed) and 1 (failed).
    QTimer::singleShot(60000, &loop, [&loop] { loop.exit(2); }); // a bound, far beyond any real login
    QString security;
    QList<ImapFolder> folders;
    QString failure;
    // Each slot only ands into this, so a single call on a wrong thread keeps it false to the end.
    bool onCallersThread = true;
    // With the loop as context, a signal emitted on another thread is queued to the loop's thread
    // rather than run where it was emitted.
    QObject::connect(&connection, &ImapConnection::LoggedIn, &loop, [&](const QString& s) {
        onCallersThread = onCallersThread && QThread::currentThread() == loop.thread();
        security = s;
        // Asked for from within the slot, because folders can be listed only after the login.
        connection.ListFolders();
    });
    QObject::connect(&connection, &ImapConnection::FoldersListed, &loop, [&](const QList<ImapFolder>& f) {
        onCallersThread = onCallersThread && QThread::currentThread() == loop.thread();
        folders = f;
        loop.exit(0);
    });
    QObject::connect(&connection, &ImapConnection::Failed, &loop, [&](const QString& reason) {
        onCallersThread = onCallersThread && QThread::currentThread() == loop.thread();
        failure = reason;
        loop.exit(1);
    });
    // An answer that comes before exec() is not lost: it waits in this thread's event queue until
    // the loop runs.
    connection.Open(account.settings);
    EXPECT_EQ(loop.exec(), 0) << failure.toStdString();
    EXPECT_TRUE(onCallersThread);
    EXPECT_EQ(security, S("TLS, certificate verified"));
    // Looked up by name, so the test does not depend on the order in which the server lists its
    // folders.
    const auto junk = std::find_if(folders.cbegin(), folders.cend(), [](const ImapFolder& f) { return f.name == S("Junk"); });
    ASSERT_NE(junk, folders.cend());
    EXPECT_TRUE(junk->attributes.contains(S("\\Junk")));
    EXPECT_EQ(junk->delimiter, QLatin1Char('.'));

    // A request after a failure is answered too: listing without a login.
    ImapSettings wrong = account.settings;
    wrong.passwordCommand = S("echo wrong");
    // The same object is opened a second time, with the slots still connected, so it must be
    // usable again after an earlier login.
    connection.Open(wrong);
    EXPECT_EQ(loop.exec(), 1);
    EXPECT_TRUE(failure.contains(S("the server refused the login"))) << failure.toStdString();
    connection.ListFolders();
    // The loop ends with 1 only if Failed is emitted for this request as well; a request left
    // unanswered would end with 2 through the timer.
    EXPECT_EQ(loop.exec(), 1);
    EXPECT_EQ(failure, S("not logged in"));
    EXPECT_TRUE(onCallersThread);
}

TEST_F(ImapServer, XOAuth2LogsInWithTheTokenWhereTheServerOffersIt)
{
    StartServer(good);
    Set(Settings::kAuth, S("xoauth2"));
    // Dovecot checks an XOAUTH2 token of a passwd-file user as its password.
    ExpectLogin(server->Port(), "TLS, certificate verified");
    EXPECT_TRUE(server->WaitForLog(S("Login: user=<alice>, method=XOAUTH2")));

    // This server advertises PLAIN alone, so the program must stop with an error instead of
    // falling back to another mechanism.
    StartServer(good, S("auth_mechanisms = plain"));
    Set(Settings::kAuth, S("xoauth2"));
    const vtest::ProcessResult r = vtest::RunVellory({S("--test-connection")});
    EXPECT_EQ(r.exitCode, 1);
    // The program's own line first; what a library adds on its way out is not ours to judge.
    EXPECT_EQ(r.err.left(r.err.indexOf('\n') + 1),
              S("vellory: IMAP: 127.0.0.1:%1 does not offer AUTH=XOAUTH2 ([IMAP] Auth)\n").arg(server->Port()).toUtf8())
        << r.err.constData();
}

TEST_F(ImapServer, ThePasswordComesFromTheSecretServiceWhenNoOtherSourceIsSet)
{
    // Started before the first run of the program and kept until the end of the test, since each
    // run asks it for the password.
    vtest::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.Start());
    StartServer(good);
    Set(Settings::kPasswordCommand, QString());
    const ImapSettingsResult account = ReadImapSettings();
    ASSERT_EQ(account.error, QString());

    const vtest::ProcessResult none = vtest::RunVellory({S("--test-connection")});
    EXPECT_EQ(none.exitCode, 1);
    // The message names the account as user@host, which tells the user which entry is missing.
    EXPECT_TRUE(none.err.startsWith("vellory: IMAP: no password: the Secret Service holds none for alice@127.0.0.1;"))
        << none.err.constData();

    // Stored under the settings just read, so that the entry belongs to the account the program
    // looks up. An empty string means success.
    ASSERT_EQ(vtest::PrivateKeyring::Store(account.settings, kPassword), QString());
    ExpectLogin(server->Port(), "TLS, certificate verified");
    EXPECT_TRUE(server->WaitForLog(S("Login: user=<alice>, method=PLAIN")));
    // The password must stay in the keyring: a login must not copy it into the settings file.
    EXPECT_FALSE(vtest::ReadFile(SettingsPath()).contains(kPassword));
}
