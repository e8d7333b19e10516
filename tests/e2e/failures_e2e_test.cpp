// Failures while watching are retried and logged: on a file system that fills up no message is
// lost or damaged, each failure is logged once with its reason, and every message is screened
// once space is back, without a restart (the Maildir is a small tmpfs of its own; mounting
// needs root, without it the test is skipped and says why); a file that cannot be read is
// screened once it can.

#include "e2esupport.h"

#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace e2e;

// A tmpfs mounted on the Maildir's place for the test's lifetime.
class SmallFileSystem {
public:
    SmallFileSystem(const QString& where, const char* size) : m_where(where)
    {
        QDir().mkpath(where);
        const vtest::ProcessResult r = vtest::RunProcess(
            QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                      QStringLiteral("size=%1,mode=0700").arg(QLatin1String(size)),
                                      QStringLiteral("tmpfs"), where});
        m_mounted = r.exitCode == 0;
        m_why = QString::fromUtf8(r.err).trimmed();
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            vtest::RunProcess(QStringLiteral("umount"), {QStringLiteral("-l"), m_where});
    }
    bool Mounted() const { return m_mounted; }
    QString Why() const { return m_why; }

    // Fills what is left with one file; gives its path.
    QString Fill() const
    {
        const QString path = m_where + QStringLiteral("/filler");
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const QByteArray block(4096, 'f');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        // The last pages, smaller than a block.
        while (::write(fd, block.constData(), 1) > 0) {
        }
        ::close(fd);
        return path;
    }

private:
    QString m_where;
    bool m_mounted = false;
    QString m_why;
};

int CountStarting(const QStringList& lines, const QString& start)
{
    int n = 0;
    for (const QString& l : lines)
        n += l.startsWith(start);
    return n;
}

// Every message file of the folder's new/ and cur/.
QStringList MessageFiles(const QString& folder)
{
    QStringList files;
    for (const char* sub : {"new", "cur"}) {
        const QDir dir(folder + QLatin1Char('/') + QLatin1String(sub));
        for (const QString& name : dir.entryList(QDir::Files))
            files << dir.filePath(name);
    }
    return files;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

} // namespace

TEST(FullFileSystem, TheWatcherLosesNothingLogsEachFailureOnceAndScreensAllOnceSpaceIsBack)
{
    const SmallFileSystem fs(Inbox(), "2m");
    if (!fs.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs for the Maildir: " << fs.Why().toStdString();
    const auto dns = StartBlacklistWithSettings(QStringLiteral("RetryMinutes=0.02;\n"));
    ASSERT_TRUE(dns);
    MakeMaildir(Inbox());
    MakeMaildir(SpamFolder());

    // Half of them listed: both the marking and the move into Spam meet the full disk.
    QMap<QString, QByteArray> originals;
    for (int i = 0; i < 20; ++i) {
        const QString name = QStringLiteral("17000000%1.m%1.host").arg(i, 2, 10, QLatin1Char('0'));
        originals.insert(name, Fixture(i % 2 ? QStringLiteral("listed.eml") : QStringLiteral("clean.eml")));
        Deliver(Inbox(), name, originals[name]);
    }
    const QString filler = fs.Fill();

    Headless headless;
    ASSERT_TRUE(headless.Start());
    // Each message fails, is logged once with its file and reason, and is tried again.
    ASSERT_TRUE(WaitFor([] { return CountStarting(LogLines(), QStringLiteral("[Failed] ")) >= 20; }, 30000))
        << LogLines().join(QLatin1Char('\n')).toStdString();
    QThread::msleep(3000); // a few more tries
    QStringList lines = LogLines();
    EXPECT_EQ(CountStarting(lines, QStringLiteral("[Failed] ")), 20) << lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("[Failed] "))) {
            EXPECT_TRUE(line.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))) && line.contains(Inbox()))
                << line.toStdString();
        }
    }
    for (auto it = originals.cbegin(); it != originals.cend(); ++it)
        EXPECT_EQ(vtest::ReadFile(Inbox() + QStringLiteral("/new/") + it.key()), it.value()) << it.key().toStdString();

    // Space is back: every message is screened, without a restart.
    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
                const QString path = FindMessage(it.value() == Fixture(QStringLiteral("listed.eml")) ? SpamFolder() : Inbox(),
                                                 it.key());
                if (path.isEmpty() || Marks(vtest::ReadFile(path)).isEmpty())
                    return false;
            }
            return true;
        },
        30000));
    EXPECT_EQ(headless.Stop(), 0);
    // Each message's lines once, when its screening ended: the failed tries logged only their
    // failure, once.
    lines = LogLines();
    EXPECT_EQ(lines.count(QStringLiteral("[MsgID] <clean@e2e.test>")), 10);
    EXPECT_EQ(lines.count(QStringLiteral("[MsgID] <listed@e2e.test>")), 10);
    EXPECT_EQ(CountStarting(lines, QStringLiteral("[Failed] ")), 20);

    // Nothing lost, nothing twice, every byte kept beside the one mark.
    EXPECT_EQ(MessageFiles(Inbox()).size() + MessageFiles(SpamFolder()).size(), 20u);
    for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
        const bool listed = it.value() == Fixture(QStringLiteral("listed.eml"));
        const QByteArray now = vtest::ReadFile(FindMessage(listed ? SpamFolder() : Inbox(), it.key()));
        EXPECT_EQ(WithoutMarks(now), it.value()) << it.key().toStdString();
        EXPECT_EQ(Marks(now).size(), 1) << it.key().toStdString();
    }
}

TEST(UnreadableFile, TheWatcherScreensItOnceItCanBeReadWithoutARestart)
{
    const auto dns = StartBlacklistWithSettings(QStringLiteral("RetryMinutes=0.02;\n"));
    ASSERT_TRUE(dns);
    const QString readable = Deliver(Inbox(), QStringLiteral("1700000100.readable.host"), Fixture(QStringLiteral("clean.eml")));
    const QString locked = Deliver(Inbox(), QStringLiteral("1700000101.locked.host"), Fixture(QStringLiteral("listed.eml")));
    MakeMaildir(SpamFolder());
    // Root reads any file: the watcher runs as a user that owns the Maildir but may not read
    // one file.
    for (const QString& dir : {Inbox(), qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::currentPath()})
        ASSERT_EQ(vtest::RunProcess(QStringLiteral("chown"), {QStringLiteral("-R"), vtest::UnprivilegedUser(), dir}).exitCode, 0);
    const QString lockedPath = Inbox() + QStringLiteral("/new/") + locked;
    QFile::setPermissions(lockedPath, {});

    QProcess headless;
    headless.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=") + vtest::UnprivilegedUser(),
                                               QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                                               QStringLiteral("--"), vtest::VelloryBinary(), QStringLiteral("--headless")});
    ASSERT_TRUE(headless.waitForStarted(10000));
    const QString failure = QStringLiteral("[Failed] ") + lockedPath + QStringLiteral(": Permission denied; ");
    ASSERT_TRUE(WaitFor([&] { return CountStarting(LogLines(), failure) == 1; }, 20000))
        << LogLines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(WaitForMarks(readable, 1, 20000));
    QThread::msleep(2500); // tried again meanwhile, and logged no more
    EXPECT_EQ(CountStarting(LogLines(), QStringLiteral("[Failed] ")), 1);

    QFile::setPermissions(lockedPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    ASSERT_TRUE(WaitFor([&] { return !FindMessage(SpamFolder(), locked).isEmpty(); }, 20000));
    ::kill(pid_t(headless.processId()), SIGTERM);
    ASSERT_TRUE(headless.waitForFinished(10000));
    EXPECT_EQ(headless.exitCode(), 0);
    EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(SpamFolder(), locked))),
              QStringList{QStringLiteral("203.0.113.7 bl.test: Listed for testing")});
}
