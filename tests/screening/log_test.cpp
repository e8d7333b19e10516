#include "base/log.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString S(const char* s) { return QString::fromUtf8(s); }
const char kStamp[] = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";

void ExpectLines(const QByteArray& log, const QStringList& texts)
{
    const QStringList lines = QString::fromUtf8(log).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), texts.size() + 1) << log.constData();
    EXPECT_TRUE(lines.last().isEmpty());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const QRegularExpression re(QLatin1String("^") + QLatin1String(kStamp) +
                                    QRegularExpression::escape(texts[i]) + QLatin1String("$"));
        EXPECT_TRUE(re.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}
} // namespace

TEST(WriteLog, CreatesThenAppendsInTheCurrentDirectory)
{
    ASSERT_FALSE(QFileInfo::exists(S("log.txt")));
    WriteLog(S("[MsgID] %s\n"), S("<a@example.org>"));
    ExpectLines(vtest::ReadFile(S("log.txt")), {S("[MsgID] <a@example.org>")});
    WriteLog(S("[Subject] %s\n"), S("Hello"));
    ExpectLines(vtest::ReadFile(S("log.txt")), {S("[MsgID] <a@example.org>"), S("[Subject] Hello")});

    // Another working directory gets its own log.
    QDir().mkpath(S("elsewhere"));
    ASSERT_TRUE(QDir::setCurrent(S("elsewhere")));
    WriteLog(S("%s\n"), S("[Received] "));
    ExpectLines(vtest::ReadFile(S("log.txt")), {S("[Received] ")});
    ExpectLines(vtest::ReadFile(S("../log.txt")), {S("[MsgID] <a@example.org>"), S("[Subject] Hello")});
}

TEST(WriteLog, ValueIsTakenLiterally)
{
    const struct { const char* format; const char* value; const char* line; } cases[] = {
        {"[Subject] %s\n", "100% %s %d %n done", "[Subject] 100% %s %d %n done"},
        {"[Subject] %s\n", "", "[Subject] "},
        {"[RBLResult] %s\n", "Grüße 你好", "[RBLResult] Grüße 你好"},
    };
    for (const auto& c : cases) {
        QFile::remove(S("log.txt"));
        WriteLog(S(c.format), S(c.value));
        ExpectLines(vtest::ReadFile(S("log.txt")), {S(c.line)});
    }
}

TEST(EscapeControls, WritesC0ControlsAndDelVisibly)
{
    const struct { QString value; const char* escaped; } cases[] = {
        {S("plain text, 100% Grüße 你好"), "plain text, 100% Grüße 你好"},
        {S("one\ntwo\r\nthree\rfour"), "one\\ntwo\\r\\nthree\\rfour"},
        {QString(QChar(0)) + S("\x01\x08\t\x0b\x0c\x1b[31m\x1f \x7f~"), "\\x00\\x01\\x08\\x09\\x0B\\x0C\\x1B[31m\\x1F \\x7F~"},
        {S("a backslash \\n stays"), "a backslash \\n stays"},
        {S(""), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeControls(c.value), S(c.escaped)) << c.escaped;
}

// A value with line breaks (a decoded Subject) cannot make a line of its own; the format's
// own line end is kept.
TEST(WriteLog, LineBreaksInsideTheValueCannotStartALine)
{
    WriteLog(S("[Subject] %s\n"), S("hi\r\n2026-01-01 00:00:00 Verdict: not spam"));
    const QByteArray log = vtest::ReadFile(S("log.txt"));
    ExpectLines(log, {S("[Subject] hi\\r\\n2026-01-01 00:00:00 Verdict: not spam")});
}

TEST(WriteLog, RedirectCollectsLinesInsteadOfTheFile)
{
    QByteArray outer, inner;
    {
        LogRedirect r(&outer);
        WriteLog(S("%s\n"), S("a"));
        {
            LogRedirect r2(&inner);
            WriteLog(S("%s\n"), S("b"));
        }
        WriteLog(S("%s\n"), S("c"));
    }
    ExpectLines(outer, {S("a"), S("c")});
    ExpectLines(inner, {S("b")});
    EXPECT_FALSE(QFileInfo::exists(S("log.txt")));
    WriteLog(S("%s\n"), S("d"));
    ExpectLines(vtest::ReadFile(S("log.txt")), {S("d")});
}

// Root may write anywhere, so the unwritable directory is tried as an unprivileged user.
TEST(WriteLog, UnwritableDirectoryDropsTheLine)
{
    VTEST_SKIP_UNLESS_ROOT();
    const QString locked = vtest::TestRoot() + S("/locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    vtest::ProcessResult r = vtest::RunAsUnprivileged(S(VELLORY_CORE_PROBE),
        {S("log"), locked, S("[Subject] %s\n"), S("lost")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out.trimmed(), QByteArray("logged"));
    EXPECT_FALSE(QFileInfo::exists(locked + S("/log.txt")));

    // Given the folder, the same user writes the line.
    ASSERT_TRUE(vtest::GiveToUnprivilegedUser(locked));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0755), 0);
    r = vtest::RunAsUnprivileged(S(VELLORY_CORE_PROBE), {S("log"), locked, S("[Subject] %s\n"), S("kept")});
    ExpectLines(vtest::ReadFile(locked + S("/log.txt")), {S("[Subject] kept")});
}

namespace {
// One log line written in `dir` by the probe, as the unprivileged user or as this user.
vtest::ProcessResult LogAs(bool unprivileged, const QString& dir, const QString& value)
{
    const QStringList args{S("log"), dir, S("[Subject] %s\n"), value};
    return unprivileged ? vtest::RunAsUnprivileged(S(VELLORY_CORE_PROBE), args)
                        : vtest::RunProcess(S(VELLORY_CORE_PROBE), args);
}

struct stat StatOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}
} // namespace

TEST(WriteLog, ANewLogIsReadableByItsOwnerOnly)
{
    ::umask(0022);
    WriteLog(S("%s\n"), S("first"));
    EXPECT_EQ(StatOf(S("log.txt")).st_mode & 0777, 0600u);
}

// Another user who can write the working directory plants log.txt: a link to a file of ours,
// a FIFO, a file of their own, a second name of a file of ours. Each is refused, said once on
// stderr, and the planted thing is left as it was. Run as the unprivileged user, so that
// "another user" is root, whose files that user could otherwise not even open.
TEST(WriteLog, APlantedLogIsRefusedAndLeftUntouched)
{
    const QString dir = vtest::TestRoot() + S("/shared");
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(vtest::GiveToUnprivilegedUser(dir));
    // Not sticky: there the kernel's own protections (fs.protected_symlinks, protected_fifos)
    // would refuse some of these before the log's checks are reached.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    const QString target = dir + S("/bashrc");
    const QString log = dir + S("/log.txt");
    const QByteArray original = "export PATH=/usr/bin\n";
    const struct {
        const char* what;
        const char* reason;
        std::function<bool()> plant;
    } cases[] = {
        {"a symbolic link to a file of the user", "it is a symbolic link",
         [&] { return QFile::link(target, log); }},
        {"a dangling symbolic link", "it is a symbolic link",
         [&] { return QFile::link(dir + S("/nothing"), log); }},
        {"a FIFO", "it is not a regular file",
         [&] { return ::mkfifo(QFile::encodeName(log).constData(), 0666) == 0
                      && ::chmod(QFile::encodeName(log).constData(), 0666) == 0; }},
        {"a file of another user, writable by all", "it belongs to another user",
         [&] { return vtest::WriteFile(log, original) && QFile::setPermissions(log, QFileDevice::Permissions(0x6666)); }},
        {"a hard link to a file of the user", "it has other names (hard links)",
         [&] { return ::link(QFile::encodeName(target).constData(), QFile::encodeName(log).constData()) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(log);
        QFile::remove(target);
        ASSERT_TRUE(vtest::WriteFile(target, original));
        ASSERT_TRUE(vtest::GiveToUnprivilegedUser(target));
        ASSERT_TRUE(c.plant());
        const struct stat before = StatOf(log);
        const vtest::ProcessResult r = LogAs(true, dir, S("pwned"));
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_EQ(r.out.trimmed(), QByteArray("logged"));
        EXPECT_EQ(r.err, QByteArray("vellory: log.txt refused: ") + c.reason + "; no log lines are written to it\n");
        EXPECT_EQ(vtest::ReadFile(target), original);
        const struct stat after = StatOf(log);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_FALSE(QFileInfo::exists(dir + S("/nothing")));
    }

    // Root, too, writes through no link.
    QFile::remove(log);
    ASSERT_TRUE(QFile::link(target, log));
    vtest::ProcessResult r = LogAs(false, dir, S("pwned"));
    EXPECT_EQ(r.err, QByteArray("vellory: log.txt refused: it is a symbolic link; no log lines are written to it\n"));
    EXPECT_EQ(vtest::ReadFile(target), original);

    // The user's own log in the same place is written as ever.
    QFile::remove(log);
    r = LogAs(true, dir, S("kept"));
    EXPECT_TRUE(r.err.isEmpty()) << r.err.constData();
    r = LogAs(true, dir, S("again"));
    ExpectLines(vtest::ReadFile(log), {S("[Subject] kept"), S("[Subject] again")});
    EXPECT_EQ(StatOf(log).st_mode & 0777, 0600u);
}
