/*
 * Checks storing and reading the account's password through the Secret Service, once against a
 * private keyring and once with no bus to reach. Both tests end by searching the test's folder for
 * the password in clear. Read turns the callback of ReadSecretServicePassword into a plain return
 * value, as PrivateKeyring::Store does for storing.
 */
#include "imap/secretservice.h"
#include "keyring.h"
#include "support/testenv.h"

#include <QDirIterator>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

ImapSettings Account()
{
    ImapSettings s;
    s.host = S("imap.example.org");
    s.user = S("alice");
    return s;
}

Secret Read(const ImapSettings& account)
{
    QEventLoop loop;
    Secret secret;
    // Remains the error if the timer ends the loop before the callback has run, so a missing
    // answer fails the test instead of hanging it.
    secret.error = S("no answer");
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    ReadSecretServicePassword(account, &loop, [&](Secret s) {
        secret = s;
        loop.quit();
    });
    loop.exec();
    return secret;
}

// Every file under `folder` that holds `bytes`.
QStringList FilesHolding(const QString& folder, const QByteArray& bytes)
{
    QStringList found;
    // Hidden entries are included, or a password written to a dot file or below a dot folder would
    // be missed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (vtest::ReadFile(path).contains(bytes))
            found << path;
    }
    return found;
}

} // namespace

TEST(SecretService, KeepsThePasswordPerUserAndHostInTheKeyringOnly)
{
    vtest::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.Start());
    const ImapSettings alice = Account();
    ImapSettings other = Account();
    // The same user on another host, so finding nothing shows that the host is part of the lookup.
    other.host = S("imap.example.net");

    EXPECT_EQ(vtest::PrivateKeyring::Store(alice, "Pa55-w0rd"), QString());
    const Secret read = Read(alice);
    EXPECT_EQ(read.error, QString());
    EXPECT_EQ(read.value, QByteArray("Pa55-w0rd"));
    EXPECT_EQ(read.source, S("the Secret Service"));

    const Secret none = Read(other);
    EXPECT_TRUE(none.value.isEmpty());
    EXPECT_EQ(none.error, S("no password: the Secret Service holds none for alice@imap.example.net; store it there, or set "
                            "[IMAP] PasswordCommand, or hand the password over as the systemd credential vellory-imap"));

    // The keyring encrypts what it keeps: the password is in no file of the test's.
    EXPECT_EQ(FilesHolding(vtest::TestRoot(), "Pa55-w0rd"), QStringList());
}

TEST(SecretService, WithoutOneNothingIsStoredAnywhere)
{
    // Nothing listens at this path, so the connection fails instead of reaching the session bus of
    // whoever runs the tests.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + (vtest::TestRoot() + S("/no-bus")).toUtf8());
    const QString stored = vtest::PrivateKeyring::Store(Account(), "Pa55-w0rd");
    // Storing reports the failure for the same user and host, with the cause in the parentheses.
    EXPECT_TRUE(stored.startsWith(S("no password from the Secret Service for alice@imap.example.org ("))) << stored.toStdString();
    const Secret read = Read(Account());
    EXPECT_TRUE(read.value.isEmpty());
    EXPECT_FALSE(read.error.isEmpty());
    // No insecure fallback: no file holds the password.
    EXPECT_EQ(FilesHolding(vtest::TestRoot(), "Pa55-w0rd"), QStringList());
}
