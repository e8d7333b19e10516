// The modes around screening: one process per Maildir, restarts and re-scans that leave
// screened mail alone, bad input through --scan, --check's errors, --scan --all.

#include "e2esupport.h"

#include "support/process.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

// Whether `now` is `original` with nothing but one mark line (and the line end a header
// block without one needs before it) inserted somewhere: what marking any input may do.
bool IsOneMarkInserted(const QByteArray& now, const QByteArray& original)
{
    // The bound adds up to 2 + 18 + 511 + 2 = 533 bytes; sizeof counts the literal's terminating
    // NUL, hence 18 for 17 characters. Rejecting added <= 0 also keeps the loops below in range,
    // as `now` is then longer than `original`.
    const qsizetype added = now.size() - original.size();
    if (added <= 0 || added > 2 + qsizetype(sizeof "X-Quenmark-Spam: ") + 511 + 2)
        return false;
    // The longest common start is taken first, then the longest common end of what is left. If
    // `now` is `original` with one block inserted, the two together cover `original` exactly. For
    // "\n" turned into "X-Quenmark-Spam: OK\n\n", prefix is 0 and suffix is 1, which adds up to
    // the original size of 1.
    qsizetype prefix = 0;
    while (prefix < original.size() && now[prefix] == original[prefix])
        ++prefix;
    qsizetype suffix = 0;
    // Stopping at original.size() - prefix keeps the end from overlapping the start; otherwise
    // repeated bytes, as in "\r\r\r", could be counted twice.
    while (suffix < original.size() - prefix && now[now.size() - 1 - suffix] == original[original.size() - 1 - suffix])
        ++suffix;
    // The count makes sure that the inserted bytes are a mark and not some other text. It is
    // relative, because the input may already contain the field.
    return prefix + suffix == original.size() && now.count("X-Quenmark-Spam:") == original.count("X-Quenmark-Spam:") + 1;
}

// The first process has to be running and holding the Maildir before the others start. Its mark on
// the first message is the sign of that, so the wait must come before the loop.
TEST(OneProcessPerMaildir, ASecondScanOrHeadlessSaysWhoHoldsItAndExits2)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    Deliver(Inbox(), QStringLiteral("1766000000.M1P1.first"), Fixture(QStringLiteral("clean.eml")));
    Headless first;
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(WaitForMarks(QStringLiteral("1766000000.M1P1.first"), 1, 10000));

    // A message waiting in new/ that the second process must not touch.
    Deliver(Inbox(), QStringLiteral("1766000000.M2P1.waiting"), Fixture(QStringLiteral("marked.eml")));
    const QByteArray pid = QByteArray::number(first.Pid());
    for (const char* mode : {"--scan", "--headless"}) {
        const vtest::ProcessResult r = vtest::RunVellory({QLatin1String(mode)}, 10000);
        EXPECT_EQ(r.exitCode, 2) << mode;
        // Standard error is compared as bytes, so the path goes through encodeName, the form in
        // which the file system sees it.
        EXPECT_TRUE(r.err.startsWith("vellory: " + QFile::encodeName(Inbox()) + ": in use by ")) << r.err.constData();
        EXPECT_TRUE(r.err.contains(pid)) << r.err.constData();
        // Not even a summary line: the second process gives up before it screens anything.
        EXPECT_TRUE(r.out.isEmpty());
    }
    // Must come before the last scan, which would otherwise be turned away with exit code 2 as
    // well.
    EXPECT_EQ(first.Stop(), 0);

    // Once the first is gone the Maildir is free again.
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
}

// With the check off, a screened message gets a mark with no text. The test takes a snapshot of
// the Inbox after a first headless run, then expects the same names and contents after a restart
// and after a plain --scan. Only --scan --all may change something: the message in cur/, once.
TEST(Rescreening, RestartsAndScansWithTheCheckOffLeaveEveryFileAsItWas)
{
    WriteSettings(nullptr, QStringLiteral("[RBL]\nEnabled=0\n"));
    for (const char* f : {"clean.eml", "listed.eml", "emptymark.eml", "marked.eml", "noreceived.eml"})
        Deliver(Inbox(), QStringLiteral("1766000000.M1P1.") + QLatin1String(f), Fixture(QString::fromLatin1(f)));
    // Lies in cur/ without a mark, so it shows which modes leave cur/ alone.
    Deliver(Inbox(), QStringLiteral("1766000000.M2P1.cur:2,S"), Fixture(QStringLiteral("clean.eml")), QStringLiteral("cur"));
    {
        Headless headless;
        ASSERT_TRUE(headless.Start());
        // Only the messages that arrive without a mark are waited for. The other two carry one
        // already, so waiting for one mark on them would prove nothing.
        for (const char* f : {"clean.eml", "listed.eml", "noreceived.eml"})
            ASSERT_TRUE(WaitForMarks(QStringLiteral("1766000000.M1P1.") + QLatin1String(f), 1, 10000)) << f;
        EXPECT_EQ(headless.Stop(), 0);
    }
    // Taken after Stop(), when no process is left that could still rename or rewrite a file.
    const auto screened = Snapshot(Inbox());
    const QStringList log = LogLines();
    // The empty mark already there gains no second one while the check is off.
    EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(Inbox(), QStringLiteral("1766000000.M1P1.emptymark.eml")))),
              QStringList{QString()});

    {
        Headless headless;
        ASSERT_TRUE(headless.Start());
        // A delivery after the start shows that the start-up catch-up is behind it.
        Deliver(Inbox(), QStringLiteral("1766000001.M1P1.sentinel"), Fixture(QStringLiteral("clean.eml")));
        ASSERT_TRUE(WaitForMarks(QStringLiteral("1766000001.M1P1.sentinel"), 1, 10000));
        EXPECT_EQ(headless.Stop(), 0);
    }
    auto now = Snapshot(Inbox());
    // The sentinel arrived after the first snapshot, so it has to be dropped before the two can be
    // equal.
    now.removeIf([](const auto& it) { return it.key().contains(QLatin1String("sentinel")); });
    EXPECT_EQ(now, screened);

    // --scan leaves them too; --scan --all screens the unmarked cur/ message once, and a
    // second --scan --all leaves everything.
    ASSERT_EQ(vtest::RunVellory({QStringLiteral("--scan")}).exitCode, 0);
    now = Snapshot(Inbox());
    now.removeIf([](const auto& it) { return it.key().contains(QLatin1String("sentinel")); });
    EXPECT_EQ(now, screened);
    ASSERT_EQ(vtest::RunVellory({QStringLiteral("--scan"), QStringLiteral("--all")}).exitCode, 0);
    // QStringList{QString()} means one mark with an empty value; an unmarked message would give an
    // empty list.
    EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(Inbox(), QStringLiteral("1766000000.M2P1.cur")))),
              QStringList{QString()});
    const auto all = Snapshot(Inbox());
    const vtest::ProcessResult again = vtest::RunVellory({QStringLiteral("--scan"), QStringLiteral("--all")});
    EXPECT_EQ(again.exitCode, 0);
    // Seven are the five fixtures in new/, the cur/ message and the sentinel. The first --scan
    // --all marked the last one still lacking a mark, so this run finds nothing to do.
    EXPECT_EQ(again.out, QByteArray("Screened 7 messages: 0 spam, 7 already marked, 0 failed.\n"));
    EXPECT_EQ(Snapshot(Inbox()), all);
    // Only the sentinel and the cur/ message were screened after the first run.
    EXPECT_EQ(LogLines().size(), log.size() + 2 + 2);
}

// "b" is delivered before "a", so that the order seen in the log cannot simply be the order of
// delivery.
TEST(Scan, AllTakesCurTooInByteOrderOfNames)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    Deliver(Inbox(), QStringLiteral("b"), Fixture(QStringLiteral("listed.eml")), QStringLiteral("cur"));
    Deliver(Inbox(), QStringLiteral("a:2,S"), Fixture(QStringLiteral("clean.eml")), QStringLiteral("cur"));
    Deliver(Inbox(), QStringLiteral("c"), Fixture(QStringLiteral("marked.eml")));

    vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 0);
    // Only "c" lies in new/. Being marked already, it is counted but not screened, and so leaves
    // no log line.
    EXPECT_EQ(r.out, QByteArray("Screened 1 messages: 0 spam, 1 already marked, 0 failed.\n"));
    EXPECT_TRUE(LogLines().isEmpty()) << "cur/ is left to --all";

    r = vtest::RunVellory({QStringLiteral("--scan"), QStringLiteral("--all")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QByteArray("Screened 3 messages: 1 spam, 1 already marked, 0 failed.\n"));
    const QStringList log = LogLines();
    // Five lines for each of the two messages screened; the marked "c" adds none. The second
    // message's block therefore starts at index 5, and the size has to be right before log[5] is
    // read.
    ASSERT_EQ(log.size(), 10);
    EXPECT_EQ(log[0], QStringLiteral("[MsgID] <clean@e2e.test>")); // "a" before "b"
    EXPECT_EQ(log[5], QStringLiteral("[MsgID] <listed@e2e.test>"));
    const QString moved = FindMessage(SpamFolder(), QStringLiteral("b"));
    // A message taken from cur/ goes to the Spam folder's cur/, not to its new/.
    EXPECT_TRUE(moved.contains(QLatin1String("/cur/"))) << moved.toStdString();
    const QString flagged = FindMessage(Inbox(), QStringLiteral("a"));
    // Whatever marking does to the file name, the ":2,S" part must stay at its end, where mail
    // programs read a message's flags.
    EXPECT_TRUE(flagged.endsWith(QLatin1String(":2,S"))) << flagged.toStdString();
}

// Each input is delivered under its label, then looked up under the same label and compared with
// the original bytes. Which verdict it gets is left open: it may stay as it was or gain one mark,
// but nothing else may change.
TEST(Scan, BadInputNeverCrashesAndNeverDamagesAFile)
{
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    // The store's hostile files, whole through the pipeline this time (RBL lookups included).
    QRandomGenerator rng(42);
    // The generator's seed is fixed, so every run screens the same 70000 bytes and a failure can
    // be repeated.
    QByteArray junk(70000, '\0');
    for (char& b : junk)
        b = char(rng.bounded(256));
    // One header block of 100000 Received fields, with i % 250 keeping the last part of the
    // address between 0 and 249.
    QByteArray manyReceived;
    for (int i = 0; i < 100000; ++i)
        manyReceived += "Received: from h" + QByteArray::number(i) + " ([192.0.2." + QByteArray::number(i % 250) + "]) by x\n";
    // An array rather than a pointer, because its size is needed: a conversion from const char*
    // would stop at the first NUL, after "Subject: a". Taking sizeof minus 1 drops only the
    // terminator and keeps the NUL written after "body".
    static const char nulBytes[] = "Subject: a\0b\nMessage-ID: <\0>\nX-Quenmark-Spam\0: OK\n\nbody\0";
    const QList<std::pair<const char*, QByteArray>> bad = {
        {"empty", QByteArray()},
        {"binary", junk},
        {"nul-bytes", QByteArray(nulBytes, sizeof nulBytes - 1)},
        {"long-line", "Subject: " + QByteArray(10 * 1024 * 1024, 'x') + "\n\nbody\n"},
        {"many-received", manyReceived + "Subject: many\n\nbody\n"},
        {"only-a-line-end", "\n"},
        {"cr-alone", "\r\r\r"},
        {"broken-encoded-words", "Subject: =?utf-8?B?////?= =?x-unknown?Q?=FF?= =?utf-8?Q?\n\nb"},
        {"unknown-charset", "Subject: \xc4\xe3\nContent-Type: text/plain; charset=\"x-none\"\n\nb"},
        {"no-blank-line", QByteArray("Subject: only headers\nFrom: a@b")},
        {"crlf-8bit", QByteArray("Subject: \xc4\xe3\r\nContent-Type: text/plain; charset=gb2312\r\n\r\nx\r\n")},
    };
    for (const auto& [name, bytes] : bad)
        Deliver(Inbox(), QLatin1String(name), bytes);

    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--scan")}, 60000);
    // A failed message makes the scan exit with 1, which is acceptable for such input. Any other
    // code, such as that of a crash, is not.
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << r.err.constData();
    // The number is the count of entries in `bad`, so it has to change when one is added or
    // removed.
    ASSERT_TRUE(r.out.startsWith("Screened 11 messages: ")) << r.out.constData();
    for (const auto& [name, bytes] : bad) {
        const QString path = FindMessage(Inbox(), QLatin1String(name));
        // The lookup covers the Inbox only, so a message that vanished or was moved to Spam fails
        // here.
        ASSERT_FALSE(path.isEmpty()) << name;
        const QByteArray now = vtest::ReadFile(path);
        EXPECT_TRUE(now == bytes || IsOneMarkInserted(now, bytes)) << name;
    }
}

// One message that fails must not stop the rest: the other is still screened and marked, and the
// failure shows in the summary, on standard error and in the exit code.
TEST(Scan, AMessageItCannotReadCountsAsFailedIsNamedAndExits1)
{
    VTEST_SKIP_UNLESS_ROOT();
    const auto dns = StartBlacklistWithSettings();
    ASSERT_TRUE(dns);
    Deliver(Inbox(), QStringLiteral("readable"), Fixture(QStringLiteral("clean.eml")));
    Deliver(Inbox(), QStringLiteral("unreadable"), Fixture(QStringLiteral("listed.eml")));
    // Root reads any file: the scan runs as a user that owns the Maildir but may not read one file.
    for (const QString& dir : {Inbox(), qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::currentPath()})
        ASSERT_EQ(vtest::RunProcess(QStringLiteral("chown"), {QStringLiteral("-R"), vtest::UnprivilegedUser(), dir}).exitCode, 0);
    const QString unreadable = Inbox() + QStringLiteral("/new/unreadable");
    // The test itself runs as root, whom the mode bits do not stop, so it can read the file both
    // now and after the scan.
    const QByteArray before = vtest::ReadFile(unreadable);
    // No bits at all, not even for the owner: the chown above made the scanning user the owner, so
    // an owner's read bit would let it in.
    QFile::setPermissions(unreadable, {});

    const vtest::ProcessResult r = vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {QStringLiteral("--scan")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    // The failed message is included in the two screened.
    EXPECT_EQ(r.out, QByteArray("Screened 2 messages: 0 spam, 0 already marked, 1 failed.\n"));
    // The file it failed on, with the reason.
    EXPECT_EQ(r.err, "vellory: " + QFile::encodeName(unreadable) + ": Permission denied\n");
    EXPECT_EQ(vtest::ReadFile(unreadable), before);
    EXPECT_EQ(Marks(vtest::ReadFile(FindMessage(Inbox(), QStringLiteral("readable")))), QStringList{QStringLiteral("OK")});
}

// Three ways to fail, each with its own system error text: a path that does not exist, a directory
// and a file without read permission. All of them end with exit code 2, unlike a scan, which exits
// with 1 when a message fails.
TEST(Check, ReportsAFileItCannotReadAndExits2)
{
    VTEST_SKIP_UNLESS_ROOT();
    const QString missing = vtest::TestRoot() + QStringLiteral("/nothing.eml");
    vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--check"), missing});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "vellory: " + QFile::encodeName(missing) + ": No such file or directory\n");
    EXPECT_TRUE(r.out.isEmpty());

    r = vtest::RunVellory({QStringLiteral("--check"), vtest::TestRoot()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "vellory: " + QFile::encodeName(vtest::TestRoot()) + ": Is a directory\n");

    // Root reads any file: the unreadable case needs a user the mode bits apply to.
    const QString secret = vtest::TestRoot() + QStringLiteral("/secret.eml");
    ASSERT_TRUE(vtest::WriteFile(secret, Fixture(QStringLiteral("clean.eml"))));
    // Leaves access to the owner alone. That is root, who wrote the file, so the other user is
    // refused.
    QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner);
    r = vtest::RunAsUnprivileged(vtest::UnprivilegedVelloryBinary(), {QStringLiteral("--check"), secret});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "vellory: " + QFile::encodeName(secret) + ": Permission denied\n");
    // The path is relative to the test's current directory: a check that fails must not start a
    // log there.
    EXPECT_FALSE(QFile::exists(QStringLiteral("log.txt")));
}

TEST(CommandLine, AWrongCommandLineIsNamedInOneLineWithAPointerToTheHelp)
{
    const struct {
        QStringList args;
        // Just the part that differs; the loop puts the program's name before it and the pointer
        // to the help after it.
        QByteArray problem;
    } cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--check"}, "option '--check' needs a FILE"},
        {{"--all"}, "option '--all' goes with '--scan' only"},
        {{"--headless", "--scan"}, "option '--scan' goes with no other mode"},
    };
    for (const auto& c : cases) {
        const vtest::ProcessResult r = vtest::RunVellory(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString();
        // Standard error is compared as a whole, so a second complaint or a full usage text would
        // fail.
        EXPECT_EQ(r.err, "vellory: " + c.problem + "\nTry 'vellory --help'.\n");
        EXPECT_TRUE(r.out.isEmpty());
    }
    const vtest::ProcessResult v = vtest::RunVellory({QStringLiteral("--version")});
    EXPECT_EQ(v.out, QByteArray("Vellory 1.2\n"));
}

TEST(CommandLine, HelpFitsEightyColumnsAndSaysWhereTheLogIs)
{
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--help")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.isEmpty());
    // Decoded before measuring, because a character outside ASCII takes several bytes in UTF-8 and
    // would count more than once.
    for (const QByteArray& line : r.out.split('\n'))
        EXPECT_LE(QString::fromUtf8(line).size(), 80) << line.constData();
    EXPECT_TRUE(r.out.contains("log.txt in the current directory")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("~/.local/state/vellory")) << r.out.constData();
}

} // namespace

namespace {

// The options that --help gives a line of their own.
QStringList HelpOptions()
{
    // The options are returned in the order of the help text, and the manual page test relies on
    // that order.
    const vtest::ProcessResult r = vtest::RunVellory({QStringLiteral("--help")});
    QStringList options;
    // Exactly two spaces and then a hyphen, so lines indented further are skipped. The capture
    // ends at the first character that is neither a lower-case letter nor a hyphen: "  --check
    // FILE" gives "--check".
    static const QRegularExpression line(QStringLiteral("^  (-[a-z-]+)"));
    for (const QString& l : QString::fromUtf8(r.out).split(u'\n')) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            options << m.captured(1);
    }
    return options;
}

TEST(ManualPage, ListsTheOptionsOfTheHelpAndReadsWithoutWarnings)
{
    // The page's source: each option an entry "*-name*" of the OPTIONS section.
    QStringList pageOptions;
    bool inOptions = false;
    static const QRegularExpression entry(QStringLiteral("^\\*(-[a-z-]+)\\*"));
    for (const QString& l : QString::fromUtf8(vtest::ReadFile(QStringLiteral(VELLORY_MANPAGE_SOURCE))).split(u'\n')) {
        // Each top-level heading switches the flag, so entries count from "# OPTIONS" up to the
        // next such heading. A "## " heading does not start with "# " and leaves the flag alone.
        if (l.startsWith(QLatin1String("# ")))
            inOptions = l == QLatin1String("# OPTIONS");
        const QRegularExpressionMatch m = entry.match(l);
        if (inOptions && m.hasMatch())
            pageOptions << m.captured(1);
    }
    const QStringList help = HelpOptions();
    // Without a fixed count, two empty lists would compare equal below, for instance if both
    // patterns stopped matching. It has to change when an option is added.
    EXPECT_EQ(help.size(), 10) << help.join(u' ').toStdString();
    // The order counts too: the page must list the options as the help does.
    EXPECT_EQ(pageOptions, help);

    // The page the build made from it.
    QProcessEnvironment env;
    // Fixes the line width, so the result does not depend on the terminal the tests run in.
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    // -l makes man format the given file instead of searching for a page by name, and --warnings
    // sends the formatter's warnings to standard error, which must stay empty.
    const auto man = vtest::RunProcess(QStringLiteral("man"), {QStringLiteral("--warnings"), QStringLiteral("-l"),
                                                               QStringLiteral(VELLORY_MANPAGE)}, 30000, env);
    EXPECT_EQ(man.exitCode, 0);
    EXPECT_TRUE(man.err.isEmpty()) << man.err.constData();
    // This is a search for bytes, so the hyphens must be rendered as plain ASCII ones for an
    // option to be found.
    for (const QString& option : help)
        EXPECT_TRUE(man.out.contains(option.toUtf8())) << option.toStdString();
    EXPECT_TRUE(man.out.contains("~/.local/state/vellory/log.txt")) << man.out.constData();
}

TEST(BashCompletion, OffersTheOptionsOfTheHelp)
{
    // Runs the completion function outside an interactive shell by filling in the variables that
    // bash would set. COMP_CWORD is the index of the last word: for "vellory --scan --" there are
    // three words, so it is 2. QString::arg replaces only %1 and leaves printf's %s as it is.
    const auto complete = [](const QString& words) {
        const QString script = QStringLiteral("source \"$0\"; COMP_WORDS=(%1); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                                              "_vellory; printf '%s\\n' \"${COMPREPLY[@]}\"").arg(words);
        // With bash -c, the first argument after the script becomes $0, which is how `source "$0"`
        // gets the path of the completion file.
        const auto r = vtest::RunProcess(QStringLiteral("bash"), {QStringLiteral("-c"), script,
                                                                 QStringLiteral(VELLORY_COMPLETION)});
        // With no candidates printf still prints one empty line; skipping empty parts turns that
        // into an empty list.
        QStringList offered = QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts);
        offered.sort();
        return offered;
    };
    QStringList help = HelpOptions();
    // Valid only together with --scan, so it must not be offered as a first word.
    help.removeAll(QStringLiteral("--all"));
    help.sort();
    // The quoted empty word stands for a cursor after the space. Without it the last word would be
    // "vellory" itself.
    EXPECT_EQ(complete(QStringLiteral("vellory ''")), help);
    EXPECT_EQ(complete(QStringLiteral("vellory --scan --")), QStringList{QStringLiteral("--all")});
    // Only options that begin with the typed text are offered. The expected list is in sorted
    // order, because `complete` sorts its result.
    EXPECT_EQ(complete(QStringLiteral("vellory --he")), (QStringList{QStringLiteral("--headless"), QStringLiteral("--help")}));
}

} // namespace
