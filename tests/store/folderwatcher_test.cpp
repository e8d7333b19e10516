#include "store/istore.h"
#include "store/folderwatcher.h"
#include "store/maildirnamespace.h"
#include "store/storenotifyevent.h"
#include "store/watchingsteps.h"
#include "support/maildir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

const QString kNew = QStringLiteral("new");
const QString kCur = QStringLiteral("cur");

struct Notice {
    IStoreFolder* folder;
    StoreMessageId id;
    QString subject;
};

// Stands where the main window stands: receives the relays' notifications and screens, here
// by marking the message as screening would.
class Owner : public QObject {
public:
    bool m_bMark = true;
    std::function<void()> m_onNotice;
    QList<Notice> m_notices;

    bool event(QEvent* e) override
    {
        if (!StoreNotifyEvent::IsStoreNotify(e))
            return QObject::event(e);
        const auto* n = static_cast<StoreNotifyEvent*>(e);
        Notice notice{n->Folder(), n->MessageId(), {}};
        if (auto message = n->Folder()->OpenMessage(n->MessageId())) {
            IMimePropertySet* props = message->BindToObject(kRootBody);
            notice.subject = props->GetProp(QStringLiteral("subject"), 0).value_or(QString());
            if (m_bMark && !props->GetProp(QLatin1String(kMarkHeader), 0)) {
                props->AppendProp(QLatin1String(kMarkHeader), 0, QStringLiteral("OK"));
                message->Commit(2);
            }
        }
        m_notices.append(notice);
        if (m_onNotice)
            m_onNotice();
        return true;
    }

    QStringList Subjects() const
    {
        QStringList s;
        for (const Notice& n : m_notices)
            s << n.subject;
        return s;
    }
};

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Runs the event loop for that long, for what must not happen within it.
void RunEventsFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, int(deadline.remainingTime()));
}

QStringList Names(const std::vector<IStoreFolder*>& folders)
{
    QStringList names;
    for (IStoreFolder* f : folders)
        names << f->Props().name;
    return names;
}

QStringList Numbered(const char* prefix, int from, int to)
{
    QStringList names;
    for (int i = from; i <= to; ++i)
        names << QString::asprintf("%s%02d", prefix, i);
    return names;
}

struct EnumerationCase {
    const char* what;
    QStringList folders;    // top-level folders made (dots make subfolders)
    QStringList watched;    // expected, after "Inbox"
    QString spam;           // expected Spam folder name
    bool spamCreated;       // ".Spam" made by the watcher
};

TEST(FolderWatcher, ChoosesTheFoldersToWatchAndTheSpamFolder)
{
    const EnumerationCase cases[] = {
        {"20 user folders", Numbered("F", 1, 20), Numbered("F", 1, 13), "Spam", true},
        {"spam in capitals", {"A", "SPAM", "B"}, {"A", "B"}, "SPAM", false},
        {"spam beyond the limit", Numbered("a", 1, 20) << "spam", Numbered("a", 1, 13), "Spam", true},
        {"a name that only begins with spam", {"spam list", "x"}, {"spam list", "x"}, "Spam", true},
        {"subfolders", {"W", "W.Sub", "W.Sub.Deeper", "Z"}, {"W", "Z"}, "Spam", true},
        {"special folders", {"Sent", "trash", "Drafts", "JUNK", "Outbox", "Sent Items", "Deleted Items", "U"}, {"U"},
         "Spam", true},
        {"several spam folders: the last one", {"Spam", "spam"}, {}, "spam", false},
    };
    for (const EnumerationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString root = QDir::current().absoluteFilePath(QString::fromUtf8(c.what));
        vtest::Maildir maildir(root);
        for (const QString& f : c.folders)
            maildir.MakeFolder(f);
        Owner owner;
        FolderWatcher watcher(&owner, nullptr, root);
        watcher.StartWatching();
        ASSERT_TRUE(watcher.IsWatching());
        EXPECT_EQ(Names(watcher.Folders()), QStringList{QStringLiteral("Inbox")} + c.watched);
        ASSERT_TRUE(watcher.SpamFolder());
        EXPECT_EQ(watcher.SpamFolder()->Props().name, c.spam);
        EXPECT_EQ(QFileInfo(root + QStringLiteral("/.Spam/new")).isDir(), c.spamCreated || c.folders.contains(QStringLiteral("Spam")));
        EXPECT_EQ(watcher.Folders().size(), size_t(1 + c.watched.size()));
        watcher.StopWatching();
    }
}

class RecordingSteps : public WatchingSteps {
public:
    QStringList m_steps;
    void LoadHook() override { m_steps << QStringLiteral("LoadHook"); }
    void RestartMailClient() override { m_steps << QStringLiteral("RestartMailClient"); }
    void StartTimer() override { m_steps << QStringLiteral("StartTimer"); }
    void StopTimer() override { m_steps << QStringLiteral("StopTimer"); }
    void UnloadHook() override { m_steps << QStringLiteral("UnloadHook"); }
};

TEST(FolderWatcher, StepsRunInOrderAndASecondStopOnlyStopsTheTimer)
{
    vtest::Maildir maildir;
    Owner owner;
    RecordingSteps steps;
    FolderWatcher watcher(&owner, &steps);
    EXPECT_EQ(watcher.MaildirPath(), maildir.Root()); // [Store] "Maildir" defaults to $MAILDIR
    watcher.StartWatching();
    EXPECT_EQ(steps.m_steps, (QStringList{"LoadHook", "RestartMailClient", "StartTimer"}));
    EXPECT_TRUE(watcher.Namespace());
    watcher.StopWatching();
    watcher.StopWatching();
    EXPECT_EQ(steps.m_steps, (QStringList{"LoadHook", "RestartMailClient", "StartTimer", "StopTimer", "UnloadHook",
                                          "StopTimer"}));
    EXPECT_FALSE(watcher.Namespace());
    EXPECT_FALSE(watcher.SpamFolder());
    EXPECT_TRUE(watcher.Folders().empty());
    // Nothing arrives once stopped.
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("late")));
    RunEventsFor(200);
    EXPECT_TRUE(owner.m_notices.isEmpty());
}

TEST(FolderWatcher, NoMaildirSaysWhereItLookedAndStaysIdle)
{
    const QString missing = QDir::current().absoluteFilePath(QStringLiteral("no-such-maildir"));
    Owner owner;
    RecordingSteps steps;
    FolderWatcher watcher(&owner, &steps, missing);
    watcher.StartWatching();
    EXPECT_FALSE(watcher.IsWatching());
    EXPECT_TRUE(watcher.Folders().empty());
    EXPECT_FALSE(QFileInfo::exists(missing)); // no mailbox is made
    QFile log(QStringLiteral("log.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_EQ(text.count('\n'), 1);
    EXPECT_TRUE(text.contains("No Maildir at " + QFile::encodeName(missing))) << text.constData();
    watcher.StopWatching();
    EXPECT_EQ(steps.m_steps.last(), QStringLiteral("UnloadHook"));
}

TEST(FolderWatcher, NoUsableSpamFolderIsLoggedAndLeavesSpamInPlace)
{
    vtest::Maildir maildir;
    // A plain file where the Spam folder would go: it can be neither found nor made.
    QFile blocker(maildir.Root() + QStringLiteral("/.Spam"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Owner owner;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    EXPECT_TRUE(watcher.IsWatching());
    EXPECT_FALSE(watcher.SpamFolder());
    EXPECT_EQ(watcher.Folders().size(), 1u);
    QFile log(QStringLiteral("log.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    EXPECT_TRUE(lines.contains("No usable Spam folder"));
    // With the reason: the folder's sub-folders cannot be made inside a file.
    EXPECT_TRUE(lines.contains(QFile::encodeName(maildir.Root()) + "/.Spam/tmp: " + std::strerror(ENOTDIR))) << lines.constData();
}

TEST(FolderWatcher, ReportsArrivalsOnly)
{
    vtest::Maildir maildir;
    maildir.MakeFolder(QStringLiteral("Work"));
    maildir.MakeFolder(QStringLiteral("Trash"));
    // Waiting before the start: the unmarked one is reported once, the marked one not.
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("waiting")));
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("screened before"), "\n", "X-Quenmark-Spam: OK\n"));
    maildir.Place(QStringLiteral("Work"), kCur, vtest::Maildir::UniqueBase() + QStringLiteral(":2,S"),
                  vtest::Maildir::Message(QStringLiteral("moved between folders")));
    maildir.Place(QStringLiteral("Trash"), kCur, vtest::Maildir::UniqueBase() + QStringLiteral(":2,ST"),
                  vtest::Maildir::Message(QStringLiteral("restored from trash")));
    Owner owner;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    ASSERT_EQ(Names(watcher.Folders()), (QStringList{"Inbox", "Work"}));
    IStoreFolder* inbox = watcher.Folders()[0];
    IStoreFolder* work = watcher.Folders()[1];
    EXPECT_TRUE(owner.m_notices.isEmpty()); // nothing inside StartWatching
    ASSERT_TRUE(WaitFor([&] { return owner.m_notices.size() == 1; }));
    EXPECT_EQ(owner.m_notices[0].subject, QStringLiteral("waiting"));
    EXPECT_EQ(owner.m_notices[0].folder, inbox);

    // Arrivals: a delivery by rename, one by link, moves in from another folder.
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("by rename")));
    maildir.DeliverByLink(vtest::Maildir::Message(QStringLiteral("by link")), QStringLiteral("Work"));
    const QString workFile = maildir.Files(QStringLiteral("Work"), kCur).value(0);
    ASSERT_TRUE(QFile::rename(maildir.FilePath(QStringLiteral("Work"), kCur, workFile), maildir.FilePath({}, kCur, workFile)));
    const QString trashFile = maildir.Files(QStringLiteral("Trash"), kCur).value(0);
    ASSERT_TRUE(QFile::rename(maildir.FilePath(QStringLiteral("Trash"), kCur, trashFile),
                              maildir.FilePath(QStringLiteral("Work"), kNew, trashFile)));
    ASSERT_TRUE(WaitFor([&] { return owner.m_notices.size() == 5; }));
    EXPECT_EQ(owner.Subjects(), (QStringList{"waiting", "by rename", "by link", "moved between folders",
                                             "restored from trash"}));
    EXPECT_EQ(owner.m_notices[2].folder, work);
    EXPECT_EQ(owner.m_notices[3].folder, inbox);
    EXPECT_EQ(owner.m_notices[4].folder, work);

    // Not arrivals: the mail client reads a message (new/ to cur/ with a flag) and flags one
    // in cur/; the owner's own marking already wrote a copy of each message above. A last
    // delivery shows every earlier event has been seen.
    const QString inNew = maildir.Files({}, kNew).value(0);
    ASSERT_TRUE(QFile::rename(maildir.FilePath({}, kNew, inNew), maildir.FilePath({}, kCur, inNew + QStringLiteral(":2,S"))));
    const QString inCur = maildir.Files({}, kCur).value(0);
    const QString flagged = inCur.left(inCur.indexOf(QLatin1Char(':'))) + QStringLiteral(":2,FS");
    ASSERT_TRUE(QFile::rename(maildir.FilePath({}, kCur, inCur), maildir.FilePath({}, kCur, flagged)));
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("last")));
    ASSERT_TRUE(WaitFor([&] { return owner.m_notices.size() >= 6; }));
    RunEventsFor(100);
    EXPECT_EQ(owner.Subjects().mid(5), QStringList{QStringLiteral("last")});
}

TEST(FolderWatcher, RelaysForwardWithTheirOwnFolder)
{
    vtest::Maildir maildir;
    Owner owner;
    owner.m_bMark = false;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    IStoreFolder* inbox = watcher.Folders().at(0);
    CFolderNotifyWnd relay(&owner, inbox);
    StoreNotifyEvent fromStore(77, nullptr, kStoreNotifyNewMessageRef);
    QCoreApplication::sendEvent(&relay, &fromStore);
    ASSERT_EQ(owner.m_notices.size(), 1);
    EXPECT_EQ(owner.m_notices[0].folder, inbox);
    EXPECT_EQ(owner.m_notices[0].id, 77u);
}

TEST(FolderWatcher, AThousandConcurrentDeliveriesAreEachReportedOnce)
{
    vtest::Maildir maildir;
    maildir.MakeFolder(QStringLiteral("Lists"));
    Owner owner;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    constexpr int kCount = 1000;
    std::thread deliverer([&maildir] {
        for (int i = 0; i < kCount; ++i) {
            const QByteArray m = vtest::Maildir::Message(QStringLiteral("m%1").arg(i));
            if (i % 3 == 0)
                maildir.DeliverByLink(m, QStringLiteral("Lists"));
            else
                maildir.Deliver(m);
        }
    });
    const bool all = WaitFor([&] { return owner.m_notices.size() >= kCount; }, 90000);
    deliverer.join();
    ASSERT_TRUE(all) << owner.m_notices.size();
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("sentinel")));
    ASSERT_TRUE(WaitFor([&] { return owner.Subjects().contains(QStringLiteral("sentinel")); }));
    QSet<QString> subjects;
    for (const Notice& n : owner.m_notices)
        subjects.insert(n.subject);
    EXPECT_EQ(owner.m_notices.size(), kCount + 1);
    EXPECT_EQ(subjects.size(), kCount + 1);
    EXPECT_FALSE(subjects.contains(QString())); // every reported message could be opened
    // Each was marked exactly once, in place.
    EXPECT_EQ(maildir.Files({}, kNew).size() + maildir.Files(QStringLiteral("Lists"), kNew).size(), size_t(kCount + 1));
}

// A burst of deliveries, every other one read by the mail client (renamed from new/ to cur/)
// right after it came, so that the rename's events come while the arrival's look at its file
// may still be out, and the owner's marked copies arriving among them: each message is
// reported once, where it lies now, in the order of delivery, and no copy as a message.
TEST(FolderWatcher, RenamesRightBehindArrivalsKeepTheOrderOfDelivery)
{
    vtest::Maildir maildir;
    Owner owner;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    RunEventsFor(50); // the start scan: nothing there
    constexpr int kCount = 300;
    QStringList delivered;
    for (int i = 0; i < kCount; ++i) {
        const QString subject = QStringLiteral("d%1").arg(i);
        const QString name = maildir.Deliver(vtest::Maildir::Message(subject));
        ASSERT_FALSE(name.isEmpty());
        if (i % 2 == 0)
            ASSERT_TRUE(QFile::rename(maildir.FilePath({}, kNew, name), maildir.FilePath({}, kCur, name + QStringLiteral(":2,S"))));
        delivered << subject;
    }
    ASSERT_TRUE(WaitFor([&] { return owner.m_notices.size() >= kCount; }, 60000)) << owner.m_notices.size();
    RunEventsFor(300);
    EXPECT_EQ(owner.Subjects(), delivered);
    EXPECT_EQ(maildir.Files({}, kNew).size() + maildir.Files({}, kCur).size(), std::size_t(kCount));
}

TEST(FolderWatcher, AQueueOverflowIsCaughtUpByARescanWithoutRepeats)
{
    QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_TRUE(limitFile.open(QIODevice::ReadOnly));
    const int limit = limitFile.readAll().trimmed().toInt();
    if (limit <= 0 || limit > 100000)
        GTEST_SKIP() << "inotify queue too long to overflow quickly: " << limit;
    vtest::Maildir maildir;
    Owner owner;
    owner.m_bMark = false;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    RunEventsFor(50); // the start scan: nothing there
    // Delivered while the loop is busy: more events than the queue holds.
    const int count = limit + 500;
    for (int i = 0; i < count; ++i)
        ASSERT_FALSE(maildir.Deliver("Subject: o" + QByteArray::number(i) + "\n\nb\n").isEmpty());
    ASSERT_TRUE(WaitFor([&] { return owner.m_notices.size() >= count; }, 90000)) << owner.m_notices.size();
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("sentinel")));
    ASSERT_TRUE(WaitFor([&] { return owner.Subjects().contains(QStringLiteral("sentinel")); }));
    EXPECT_EQ(owner.m_notices.size(), count + 1);
    const QStringList subjects = owner.Subjects();
    EXPECT_EQ(QSet<QString>(subjects.cbegin(), subjects.cend()).size(), count + 1);
}

// The first look at a folder holding many unreported messages reads them off the event loop:
// the loop goes on meanwhile, and then each is reported once, in the order of their names.
TEST(FolderWatcher, TheFirstLookAtAFullFolderReadsItOffTheEventLoop)
{
    vtest::Maildir maildir;
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; ++i)
        ASSERT_FALSE(maildir.Deliver("Subject: f" + QByteArray::number(i) + "\n\nb\n").isEmpty());
    QStringList inNameOrder;
    for (const QString& file : maildir.Files({}, kNew)) {
        QFile f(maildir.FolderPath({}) + QStringLiteral("/new/") + file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        inNameOrder << QString::fromLatin1(f.readLine().trimmed().mid(9));
    }
    Owner owner;
    owner.m_bMark = false;
    FolderWatcher watcher(&owner, nullptr);
    watcher.StartWatching();
    // Due right behind the look that starts the watch: it runs before the first report only
    // when that look does not hold the loop.
    int reportedBeforeTheLoopTurned = -1;
    QTimer::singleShot(0, [&] { reportedBeforeTheLoopTurned = int(owner.m_notices.size()); });
    ASSERT_TRUE(WaitFor([&] { return owner.m_notices.size() >= kCount; }, 120000)) << owner.m_notices.size();
    EXPECT_EQ(reportedBeforeTheLoopTurned, 0);
    RunEventsFor(200);
    EXPECT_EQ(owner.Subjects(), inNameOrder);
}

TEST(FolderWatcher, ThePeriodicRescanFindsWhatNoEventAnnounced)
{
    vtest::Maildir maildir;
    MaildirNamespace ns(maildir.Root(), 200);
    auto inbox = ns.OpenSpecialFolder(kSpecialInbox);
    Owner owner;
    CFolderNotifyWnd relay(&owner, inbox.get());
    ASSERT_TRUE(inbox->RegisterNotification(&relay));
    RunEventsFor(50);
    // new/ replaced under the watch (its watch follows the old directory): deliveries into
    // the new one send no event the store sees.
    const QString newDir = maildir.FolderPath({}) + QStringLiteral("/new");
    ASSERT_TRUE(QFile::rename(newDir, newDir + QStringLiteral(".old")));
    ASSERT_TRUE(QDir().mkdir(newDir));
    maildir.Deliver(vtest::Maildir::Message(QStringLiteral("unannounced")));
    ASSERT_TRUE(WaitFor([&] { return !owner.m_notices.isEmpty(); }, 10000));
    EXPECT_EQ(owner.Subjects(), QStringList{QStringLiteral("unannounced")});
    // Marked by the owner, it is not reported again by the rescans that follow.
    RunEventsFor(700);
    EXPECT_EQ(owner.m_notices.size(), 1);
    inbox->UnregisterNotification(&relay);
}

TEST(FolderWatcher, StoppingFromInsideANotificationIsSafe)
{
    vtest::Maildir maildir;
    Owner owner;
    FolderWatcher watcher(&owner, nullptr);
    owner.m_onNotice = [&watcher] { watcher.StopWatching(); };
    watcher.StartWatching();
    for (int i = 0; i < 20; ++i)
        maildir.Deliver(vtest::Maildir::Message(QStringLiteral("burst %1").arg(i)));
    ASSERT_TRUE(WaitFor([&] { return !owner.m_notices.isEmpty(); }));
    RunEventsFor(200);
    EXPECT_EQ(owner.m_notices.size(), 1);
    EXPECT_FALSE(watcher.IsWatching());
}

} // namespace
