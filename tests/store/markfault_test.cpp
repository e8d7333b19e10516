#include "store/headerblock.h"
#include "store/mailfilename.h"
#include "support/maildir.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <signal.h>

namespace {

struct Original {
    QString sub;
    QString fileName;
    QByteArray bytes;
    bool spam;
};

QString Suffix(const QString& fileName)
{
    const qsizetype colon = fileName.indexOf(QLatin1Char(':'));
    return colon < 0 ? QString() : fileName.mid(colon);
}

// A child marks and moves 500 messages while it is killed with SIGKILL at random moments
// and started again; at the end every message is there exactly once, byte for byte the
// original plus the one mark line, in its sub-folder with its flags, spam in Spam. One message
// committed at a time, and many committed together.
struct Committing {
    const char* mode;    // store_child's
    const char* name;
    int longestDelayMs;  // before a kill: within the time a run takes
};

void PrintTo(const Committing& c, std::ostream* os) { *os << c.name; }

class MarkFault : public ::testing::TestWithParam<Committing> {};

TEST_P(MarkFault, KilledAtRandomMomentsNoMessageIsLostDuplicatedOrDamaged)
{
    vtest::Maildir maildir;
    QHash<QByteArray, Original> originals; // by message identity
    for (int i = 0; i < 500; ++i) {
        const bool spam = i % 3 == 0;
        const QString subject = QStringLiteral("%1 %2").arg(spam ? "spam" : "ham").arg(i);
        QByteArray bytes = vtest::Maildir::Message(subject, i % 4 == 1 ? "\r\n" : "\n");
        QString sub = QStringLiteral("cur");
        QString flags = i % 4 == 1 ? QStringLiteral(":2,RS") : QStringLiteral(":2,S");
        if (i % 4 >= 2) {
            sub = QStringLiteral("new");
            flags.clear();
        }
        if (i % 4 == 3)
            bytes = bytes.left(bytes.indexOf("\n\n") + 1); // headers only, no blank line
        const QString base = vtest::Maildir::UniqueBase() + QStringLiteral(",S=%1").arg(bytes.size());
        ASSERT_FALSE(maildir.Place({}, sub, base + flags, bytes).isEmpty());
        originals.insert(MessageIdentity(QFile::encodeName(base)), Original{sub, base + flags, bytes, spam});
    }

    // VELLORY_TEST_SEED replays a run; every failure names the seed it ran with.
    const QByteArray given = qgetenv("VELLORY_TEST_SEED");
    const unsigned seed = given.isEmpty() ? std::random_device()() : given.toUInt();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VELLORY_TEST_SEED replays it)");
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delayMs(2, GetParam().longestDelayMs);
    int kills = 0;
    bool finished = false;
    for (int round = 0; round < 60 && !finished; ++round) {
        QProcess child;
        child.start(QStringLiteral(STORE_CHILD), {QString::fromLatin1(GetParam().mode), maildir.Root()});
        ASSERT_TRUE(child.waitForStarted());
        const bool lastRound = round >= 40;
        if (!lastRound)
            QThread::msleep(delayMs(rng));
        if (!lastRound && child.state() == QProcess::Running) {
            ::kill(pid_t(child.processId()), SIGKILL);
            ++kills;
        }
        ASSERT_TRUE(child.waitForFinished(120000));
        finished = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        if (finished) {
            // How much the last run still had to do: the killed runs did the rest.
            ::testing::Test::RecordProperty("kills", kills);
            ::testing::Test::RecordProperty("last run", child.readAllStandardOutput().trimmed().toStdString());
        }
    }
    ASSERT_TRUE(finished);
    // How many runs a kill caught midway depends on the machine's speed; without one the
    // test would show nothing.
    EXPECT_GE(kills, 1);

    QHash<QByteArray, QStringList> found; // identity -> "folder/sub/name"
    for (const QString& folder : {QString(), QStringLiteral("Spam")}) {
        for (const QString& sub : {QStringLiteral("new"), QStringLiteral("cur")}) {
            for (const QString& name : maildir.Files(folder, sub))
                found[MessageIdentity(QFile::encodeName(name))] << folder + QLatin1Char('/') + sub + QLatin1Char('/') + name;
        }
    }
    EXPECT_EQ(found.size(), originals.size());
    for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
        const Original& o = *it;
        SCOPED_TRACE(o.fileName.toStdString());
        const QStringList places = found.value(it.key());
        ASSERT_EQ(places.size(), 1) << places.join(QLatin1Char(' ')).toStdString();
        const QStringList parts = places[0].split(QLatin1Char('/'));
        EXPECT_EQ(parts[0], o.spam ? QStringLiteral("Spam") : QString());
        EXPECT_EQ(parts[1], o.sub);
        EXPECT_EQ(Suffix(parts[2]), Suffix(o.fileName));
        const QByteArray now = maildir.Read(parts[0], parts[1], parts[2]);
        EXPECT_TRUE(now == InsertHeaderLines(o.bytes, {"X-Quenmark-Spam: OK"}));
    }
    // What a kill left in tmp/ is only ever a copy the program named.
    for (const QString& folder : {QString(), QStringLiteral("Spam")}) {
        for (const QString& name : maildir.Files(folder, QStringLiteral("tmp")))
            EXPECT_TRUE(IsOwnFileName(QFile::encodeName(name))) << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Commits, MarkFault,
                         ::testing::Values(Committing{"mark", "OneByOne", 150}, Committing{"mark-batch", "Batched", 40}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
