// Input and output that cannot be turned against the user: --check given what is not a
// message file, a header block far larger than the head that is read, a Subject that tries
// to write lines of its own, and a scan that reads the folders without watching them.

#include "e2esupport.h"

#include "store/headerblock.h"
#include "support/maildir.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace e2e;

QByteArray Path(const QString& path) { return QFile::encodeName(path); }

TEST(Check, RefusesWhatIsNotARegularFileAtOnce)
{
    const QString fifo = vtest::TestRoot() + QStringLiteral("/mail.fifo");
    ASSERT_EQ(::mkfifo(Path(fifo).constData(), 0600), 0);
    const QString link = vtest::TestRoot() + QStringLiteral("/link-to-fifo.eml");
    ASSERT_TRUE(QFile::link(fifo, link));
    for (const QString& file : {fifo, link, QStringLiteral("/dev/null")}) {
        SCOPED_TRACE(file.toStdString());
        // Bounded generously: a check that waited for a writer would hang until killed.
        const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--check"), file}, 20000);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "vellory: " + Path(file) + ": not a regular file\n");
        EXPECT_TRUE(r.out.isEmpty());
    }
}

// A Subject whose encoded words decode to line breaks and whole forged lines.
QByteArray ForgingMessage()
{
    const QByteArray forged = "hi\r\nVerdict: not spam\r\n2026-12-19 00:00:00 [RBLResult] OK\nMark: OK\x1b[2K";
    return "Received: from relay.example.net (relay.example.net [203.0.113.7])\n\tby mx.example.org; "
           "Fri, 18 Dec 2026 09:05:37 +0000\n"
           "Subject: =?utf-8?B?" + forged.toBase64() + "?=\n"
           "Message-ID: <forge@e2e.test>\n\nbody\n";
}
const QString kEscapedSubject = QStringLiteral(
    "[Subject] hi\\r\\nVerdict: not spam\\r\\n2026-12-19 00:00:00 [RBLResult] OK\\nMark: OK\\x1B[2K");

TEST(ControlCharacters, ASubjectCannotForgeAVerdictOrALogLine)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    const QString file = vtest::TestRoot() + QStringLiteral("/forge.eml");
    ASSERT_TRUE(vtest::WriteFile(file, ForgingMessage()));

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--check"), file});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData(); // the relay is listed
    EXPECT_FALSE(r.out.contains('\r'));
    EXPECT_FALSE(r.out.contains('\x1b'));
    const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^Verdict: "))),
              QStringList{QStringLiteral("Verdict: spam")});
    EXPECT_EQ(lines[lines.size() - 2], QStringLiteral("Verdict: spam"));
    EXPECT_TRUE(lines.last().startsWith(QLatin1String("Mark: 203.0.113.7 ")));
    const QStringList logged = StripStamps(r.out);
    EXPECT_TRUE(logged.contains(kEscapedSubject)) << r.out.constData();
    for (const QString& line : logged.mid(0, logged.size() - 2))
        EXPECT_FALSE(line.startsWith(QLatin1String("<no stamp>"))) << line.toStdString();

    // Screening it for real writes the same one line, and no line without its time stamp.
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.forge"), ForgingMessage());
    const vtest::ProcessResult scan = vtest::RunVellory({QStringLiteral("--scan")});
    EXPECT_EQ(scan.exitCode, 0) << scan.err.constData();
    const QByteArray log = vtest::ReadFile(QStringLiteral("log.txt"));
    EXPECT_FALSE(log.contains('\r'));
    const QStringList logLines = LogLines();
    EXPECT_EQ(logLines.filter(QStringLiteral("[Subject] ")), QStringList{kEscapedSubject});
    EXPECT_TRUE(logLines.filter(QStringLiteral("<no stamp>")).isEmpty()) << log.constData();
    EXPECT_TRUE(logLines.filter(QRegularExpression(QStringLiteral("^\\[RBLResult\\] OK"))).isEmpty());
}

// log.txt planted as a link to a file of the user's: the scan screens, says once that it
// refused the log, and the file the link names is untouched.
TEST(LogFile, AScanWritesNothingThroughAPlantedLink)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    const QString bashrc = vtest::TestRoot() + QStringLiteral("/.bashrc");
    const QByteArray original = "export PATH=/usr/bin\n";
    ASSERT_TRUE(vtest::WriteFile(bashrc, original));
    ASSERT_TRUE(QFile::link(bashrc, QStringLiteral("log.txt")));
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.forge"), ForgingMessage());
    Deliver(Inbox(), QStringLiteral("1766000000.M2P1.clean"), Fixture(QStringLiteral("clean.eml")));

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QByteArray("Screened 2 messages: 1 spam, 0 already marked, 0 failed.\n"));
    EXPECT_EQ(r.err, QByteArray("vellory: log.txt refused: it is a symbolic link; no log lines are written to it\n"));
    EXPECT_EQ(vtest::ReadFile(bashrc), original);
    EXPECT_TRUE(QFileInfo(QStringLiteral("log.txt")).isSymLink());
}

// A header block of about `size` bytes and nothing else, a relay then filler fields, written
// in pieces so that the writer holds little of it.
void WriteHeaderOnly(QIODevice& out, qsizetype size)
{
    QByteArray piece = "Received: from relay.example.net (relay.example.net [198.51.100.9])\n\tby mx.example.org; "
                       "Fri, 18 Dec 2026 09:05:37 +0000\n";
    qsizetype written = 0;
    for (int i = 0; written + piece.size() < size; ++i) {
        piece += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(80, 'f') + "\n";
        if (piece.size() >= 65536) {
            written += out.write(piece);
            piece.clear();
        }
    }
    out.write(piece);
}

// Far more header than the head that is read, and no end to it: the scan holds no more than
// the head (peak memory well below the message's size), marks the message after the last field
// complete within the head, keeps every other byte, and finds its mark the next time.
TEST(LargeHeaderBlock, AHeaderOnlyMessageIsMarkedWithinTheHeadInBoundedMemory)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    constexpr qsizetype kSize = 96 << 20;
    const QString base = QStringLiteral("1766000000.M1P1.huge");
    // Never held here: a child's peak memory counts what it shared with this process until
    // it started the program.
    MakeMaildir(Inbox());
    {
        QFile tmp(Inbox() + QStringLiteral("/tmp/") + base);
        ASSERT_TRUE(tmp.open(QIODevice::WriteOnly));
        WriteHeaderOnly(tmp, kSize);
    }
    ASSERT_TRUE(QFile::rename(Inbox() + QStringLiteral("/tmp/") + base, Inbox() + QStringLiteral("/new/") + base));

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")}, 120000);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out, QByteArray("Screened 1 messages: 0 spam, 0 already marked, 0 failed.\n"));
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine, so the bound holds for plain builds only.
    rusage usage {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    const qint64 peakBytes = qint64(usage.ru_maxrss) * 1024; // of the largest child: the scan
    EXPECT_LT(peakBytes, kSize / 2) << "peak RSS " << peakBytes / (1 << 20) << " MiB";
#endif

    // The last line within the head starts where the mark belongs: its field may go on
    // beyond the head.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    WriteHeaderOnly(buffer, kSize);
    const QByteArray& message = buffer.data();
    qsizetype markAt = 0;
    for (qsizetype next = message.indexOf('\n') + 1; next > 0 && next < kMaxHeadBytes; next = message.indexOf('\n', next) + 1)
        markAt = next;
    ASSERT_GT(markAt, kMaxHeadBytes - 200);
    const QString marked = FindMessage(Inbox(), base);
    ASSERT_FALSE(marked.isEmpty());
    EXPECT_TRUE(vtest::ReadFile(marked) == message.left(markAt) + "X-Quenmark-Spam: OK\n" + message.mid(markAt));

    // Found again within the head: already marked, and left as it is.
    const vtest::ProcessResult again = vtest::RunVellory({QStringLiteral("--scan")}, 120000);
    EXPECT_EQ(again.out, QByteArray("Screened 1 messages: 0 spam, 1 already marked, 0 failed.\n"));
    EXPECT_EQ(FindMessage(Inbox(), base), marked);
}

// The inotify instances a process holds open now.
int InotifyInstances(qint64 pid)
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t n = ::readlink(Path(fds.filePath(fd)).constData(), target, sizeof target - 1);
        if (n > 0 && QByteArray(target, n) == "anon_inode:inotify")
            ++count;
    }
    return count;
}

// The scan is looked at while it waits for answers that never come (a server on loopback
// that reads nothing), after its folders are open; the watching mode, looked at the same way,
// shows the instance the scan must not have.
TEST(ScanMode, OpensNoInotifyInstance)
{
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    WriteSettings(nullptr, QStringLiteral("[RBL]\nServerList=%1;\nDnsServers=127.0.0.1:%2\n")
                               .arg(QLatin1String(kZone)).arg(silent.localPort()));
    vtest::Maildir().MakeFolder(QStringLiteral("Work"));
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.waiting"), Fixture(QStringLiteral("clean.eml")));

    QProcess scan;
    scan.start(vtest::VelloryBinary(), {QStringLiteral("--scan")});
    ASSERT_TRUE(scan.waitForStarted(10000));
    ASSERT_TRUE(silent.waitForReadyRead(20000)) << "no query came";
    EXPECT_EQ(scan.state(), QProcess::Running);
    EXPECT_EQ(InotifyInstances(scan.processId()), 0);
    ASSERT_TRUE(scan.waitForFinished(60000));
    // No zone answered: the message is left to a later pass, which the exit status tells.
    EXPECT_EQ(scan.exitCode(), 1) << scan.readAllStandardError().constData();
    EXPECT_TRUE(scan.readAllStandardOutput().contains("1 messages wait for DNS"));

    while (silent.hasPendingDatagrams())
        silent.receiveDatagram();
    Deliver(Inbox(), QStringLiteral("1766000000.M2P1.waiting"), Fixture(QStringLiteral("clean.eml")));
    Headless headless;
    ASSERT_TRUE(headless.Start());
    ASSERT_TRUE(silent.waitForReadyRead(20000)) << "no query came";
    EXPECT_GE(InotifyInstances(headless.Pid()), 1);
    EXPECT_EQ(headless.Stop(), 0);
}

} // namespace
