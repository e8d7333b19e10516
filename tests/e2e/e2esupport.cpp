/*
 * Sets up and inspects the surroundings of a vellory run: a blacklist server, a settings file and
 * Maildir folders before it, then marks, file states and log lines after it. A test usually starts
 * the DNS server first, because the settings written for the program take their server entry from
 * that object. Messages are then delivered, Headless runs the program, and the polling helpers
 * watch the Maildir until the expected result shows. The two sides share no memory, only files,
 * the environment variable for the Inbox and the process's signals and exit status.
 */
#include "e2esupport.h"

#include "settings/settings.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

namespace {
std::unique_ptr<vtest::Dnsmasq> StartBlacklist()
{
    auto dns = std::make_unique<vtest::Dnsmasq>();
    const QString zone = QString::fromLatin1(kZone);
    dns->Zone(zone)
        .A(QStringLiteral("7.113.0.203.") + zone, QStringLiteral("127.0.0.2"))
        .A(QStringLiteral("2.0.0.127.") + zone, QStringLiteral("127.0.0.2"))
        // TXT strings given raw: dnsmasq keeps quotes of its command line in the answer.
        .Option(QStringLiteral("--txt-record=7.113.0.203.%1,%2").arg(zone, QString::fromLatin1(kReason)))
        .Option(QStringLiteral("--txt-record=2.0.0.127.%1,test point").arg(zone));
    if (!dns->Start())
        return nullptr;
    return dns;
}
} // namespace

std::unique_ptr<vtest::Dnsmasq> StartBlacklistWithSettings(const QString& extra)
{
    auto dns = StartBlacklist();
    // With no server running, the settings file stays as it was and the caller gets null.
    if (dns)
        WriteSettings(dns.get(), extra);
    return dns;
}

QString Inbox() { return qEnvironmentVariable("MAILDIR"); }
QString SpamFolder() { return Inbox() + QStringLiteral("/.Spam"); }

void MakeMaildir(const QString& folder)
{
    // mkpath creates missing parents and accepts existing directories, so repeated calls for one
    // folder do no harm.
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(folder + QLatin1Char('/') + QLatin1String(sub));
}

QByteArray Fixture(const QString& name)
{
    const QByteArray bytes = vtest::ReadFile(QStringLiteral(VELLORY_FIXTURES_DIR "/e2e/") + name);
    Q_ASSERT(!bytes.isEmpty());
    return bytes;
}

QString Deliver(const QString& folder, const QString& name, const QByteArray& bytes, const QString& sub)
{
    MakeMaildir(folder);
    const QString tmp = folder + QStringLiteral("/tmp/") + name;
    vtest::WriteFile(tmp, bytes);
    // The rename stays inside one Maildir, so a watcher sees the message appear complete, never
    // half written. QFile::rename does not replace an existing file, so each name must be new in
    // `sub`.
    QFile::rename(tmp, folder + QLatin1Char('/') + sub + QLatin1Char('/') + name);
    return name;
}

void WriteSettings(const vtest::Dnsmasq* dns, const QString& extra)
{
    QString text;
    if (dns)
        text += QStringLiteral("[RBL]\nServerList=%1;\nDnsServers=%2\n")
                    .arg(QString::fromLatin1(kZone), dns->ServerSetting());
    // `extra` follows the [RBL] keys directly, so a bare line such as "RetryMinutes=0.02;" still
    // belongs to [RBL]. Without `dns` it must bring its own section header.
    text += extra;
    vtest::WriteFile(SettingsPath(), text.toUtf8());
}

QString FindMessage(const QString& folder, const QString& base)
{
    for (const char* sub : {"new", "cur"}) {
        const QDir dir(folder + QLatin1Char('/') + QLatin1String(sub));
        // The trailing wildcard also matches names that gained a suffix, such as the flags ":2,S".
        // `base` is part of a glob pattern, so it should hold no *, ? or [.
        const QStringList hits = dir.entryList({base + QLatin1Char('*')}, QDir::Files);
        if (!hits.isEmpty())
            return dir.filePath(hits.first());
    }
    return {};
}

namespace {
// Where the empty line that ends the header block begins (the size when there is none).
qsizetype HeaderEnd(const QByteArray& m)
{
    // `i` stands at the start of a line on every round, so a line break found there means an empty
    // line. For "A: b\n\nbody" the result is 5, which keeps the newline of the last header inside
    // the header block.
    qsizetype i = 0;
    while (i < m.size()) {
        if (m[i] == '\n' || (m[i] == '\r' && i + 1 < m.size() && m[i + 1] == '\n'))
            return i;
        const qsizetype nl = m.indexOf('\n', i);
        if (nl < 0)
            return m.size();
        i = nl + 1;
    }
    return m.size();
}

bool IsMarkLine(const QByteArray& line)
{
    // Header names are case-insensitive, so the line is lowered before comparing.
    return line.toLower().startsWith("x-quenmark-spam:");
}
} // namespace

QStringList Marks(const QByteArray& message)
{
    QStringList marks;
    // Cutting at the header end keeps a mark quoted in the body from counting. Splitting at \n
    // leaves the \r of CRLF mail on each line, which trimmed() removes; the -1 drops the
    // terminating null that sizeof counts.
    const QByteArray head = message.left(HeaderEnd(message));
    for (const QByteArray& line : head.split('\n'))
        if (IsMarkLine(line))
            marks << QString::fromUtf8(line.mid(qsizetype(sizeof "x-quenmark-spam:") - 1).trimmed());
    return marks;
}

QByteArray WithoutMarks(const QByteArray& message)
{
    const qsizetype end = HeaderEnd(message);
    QByteArray out;
    for (qsizetype i = 0; i < end;) {
        const qsizetype nl = message.indexOf('\n', i);
        // A header line that lacks a newline ends at `end`, so the loop always advances and
        // finishes exactly there. Line endings are copied with their lines, which keeps the result
        // comparable byte for byte.
        const qsizetype next = nl < 0 || nl >= end ? end : nl + 1;
        const QByteArray line = message.mid(i, next - i);
        if (!IsMarkLine(line))
            out += line;
        i = next;
    }
    return out + message.mid(end);
}

QMap<QString, FileState> Snapshot(const QString& folder)
{
    QMap<QString, FileState> files;
    // Hidden is needed to descend into .Spam, whose name begins with a dot.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st{};
        ::stat(QFile::encodeName(path).constData(), &st);
        // Seconds and nanoseconds are joined into one number, so a rewrite with identical content
        // still shows as a changed time.
        files.insert(QDir(folder).relativeFilePath(path),
                     {QCryptographicHash::hash(vtest::ReadFile(path), QCryptographicHash::Sha256),
                      qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    return files;
}

QStringList StripStamps(const QByteArray& text)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    QStringList lines;
    for (const QString& line : QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = stamp.match(line);
        // A line without a stamp is kept and labelled, so a comparison with expected lines fails
        // instead of hiding it. The label also keeps an unstamped "[RBLZone] " line from being
        // filtered out below.
        const QString rest = m.hasMatch() ? line.mid(m.capturedLength()) : QStringLiteral("<no stamp> ") + line;
        if (!rest.startsWith(QLatin1String("[RBLZone] ")))
            lines << rest;
    }
    return lines;
}

QStringList LogLines() { return StripStamps(vtest::ReadFile(QStringLiteral("log.txt"))); }

Headless::Headless() = default;
Headless::~Headless()
{
    // Ends a process that a failed assertion left running, so it cannot go on working on the
    // Maildir during later tests.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool Headless::Start(bool unprivileged)
{
    // Switching user takes root; under any other user the program is started directly, even when
    // `unprivileged` is set.
    if (unprivileged && ::geteuid() == 0)
        m_process.start(QStringLiteral("setpriv"),
                        vtest::AsUnprivilegedArgs(vtest::UnprivilegedVelloryBinary(), {QStringLiteral("--headless")}));
    else
        m_process.start(vtest::VelloryBinary(), {QStringLiteral("--headless")});
    // True means only that the process was launched; WaitUntilWatching tells when its watches are
    // in place.
    return m_process.waitForStarted(10000);
}

int Headless::Stop()
{
    ::kill(pid_t(m_process.processId()), SIGTERM);
    // A timeout and a crash both give -1. After a timeout the process is still running, and the
    // destructor kills it.
    if (!m_process.waitForFinished(10000) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

bool Headless::WaitUntilWatching(int folders, int timeoutMs) const
{
    const QString fds = QStringLiteral("/proc/%1/fdinfo").arg(m_process.processId());
    QElapsedTimer t;
    t.start();
    do {
        int watches = 0;
        // The kernel prints one "inotify wd:" line per watch in the fdinfo of an inotify
        // descriptor. Two folders therefore need at least 4 lines, for new/ and cur/ of each.
        for (const QString& fd : QDir(fds).entryList(QDir::Files))
            watches += int(vtest::ReadFile(fds + QLatin1Char('/') + fd).count("inotify wd:"));
        if (watches >= 2 * folders)
            return true;
        QThread::msleep(20);
    } while (t.elapsed() < timeoutMs && m_process.state() == QProcess::Running);
    return false;
}

qint64 Headless::Pid() const { return m_process.processId(); }
QByteArray Headless::Stderr() { return m_process.readAllStandardError(); }

QString FindAnywhere(const QString& base)
{
    // The two folders are searched one after the other, so a message being moved can be missed in
    // a single call; callers that expect a move should poll.
    const QString inInbox = FindMessage(Inbox(), base);
    return inInbox.isEmpty() ? FindMessage(SpamFolder(), base) : inInbox;
}

bool WaitForMarks(const QString& base, int count, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    do {
        const QString path = FindAnywhere(base);
        // The count is a minimum, so extra marks also pass; a test that needs an exact number must
        // check Marks itself afterwards.
        if (!path.isEmpty() && Marks(vtest::ReadFile(path)).size() >= count)
            return true;
        QThread::msleep(2);
    } while (t.elapsed() < timeoutMs);
    return false;
}

} // namespace e2e
