#include "screening/log.h"
#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

TEST(WriteLog, LineFeedsInsideTheValueStayLineFeeds)
{
    WriteLog(S("[Subject] %s\n"), S("one\ntwo"));
    const QByteArray log = vtest::ReadFile(S("log.txt"));
    EXPECT_TRUE(log.endsWith(" [Subject] one\ntwo\n")) << log.constData();
    EXPECT_FALSE(log.contains('\r'));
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
