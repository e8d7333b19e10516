// A separate process over a Maildir for the store's tests: it holds the per-Maildir lock, or
// marks and moves every message of the Inbox the way screening does, so that a test can
// kill it at any moment or run it as another user.
//
//   store_child lock DIR          exit 0 when the lock was free, else 2 with the holder on stdout
//   store_child lock-and-die DIR  takes the lock and ends without releasing it
//   store_child mark DIR          heals, then marks every unmarked message in the Inbox's new/
//                                 and cur/ with "OK", those whose subject begins with "spam"
//                                 marked into Spam (one step); prints "marked N moved M"
//   store_child mark-batch DIR   the same with the messages committed 32 at a time
//                                 (CommitMessages)
//   store_child folders DIR       starts and stops a folder watcher; prints the watched
//                                 folders and the Spam folder, one per line
//   store_child probe FILE        prints whether FILE is complete: "complete", "writing" or
//                                 "unknown" (no lease can be had)
//   store_child head FILE         ReadMessageHead, IsMarkedCopyFile, FindByBase, BaseTaken,
//   store_child copy COPY ORIGINAL  OpenFolder of the folder NAME of the Maildir DIR:
//   store_child find DIR BASE       prints "<answer> <errno> <path>", the answer "-" when
//   store_child taken DIR BASE      there is none ("bytes", "true"/"false", the location
//   store_child open DIR NAME       "sub/name" or "none", "folder"), the errno 0 when done

#include "store/istore.h"
#include "store/folderwatcher.h"
#include "store/maildirheal.h"
#include "store/maildirlock.h"
#include "store/maildirlookup.h"
#include "store/maildirread.h"
#include "store/maildirstore.h"
#include "store/writecompletion.h"

#include <QFile>

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <vector>
#include <unistd.h>

namespace {

int Mark(const QString& root, std::size_t batch)
{
    HealMaildir(root);
    auto ns = CreateMaildirNamespace(root);
    if (!ns)
        return 1;
    auto inbox = ns->OpenSpecialFolder(kSpecialInbox);
    std::unique_ptr<IStoreFolder> spam;
    for (const FolderProps& p : ns->EnumerateSubFolders(kRootFolderId)) {
        if (p.name.compare(QLatin1String("spam"), Qt::CaseInsensitive) == 0)
            spam = ns->OpenFolder(p.id);
    }
    if (!spam) {
        if (const auto id = ns->CreateFolder(kRootFolderId, QStringLiteral("Spam")).value)
            spam = ns->OpenFolder(*id);
    }
    if (!inbox)
        return 1;
    int marked = 0;
    int moved = 0;
    // Marked in place, and marked into Spam (the mark and the move in one step).
    std::vector<std::unique_ptr<IMimeMessage>> toCommit[2];
    const auto commit = [&] {
        for (const int intoSpam : {0, 1}) {
            QList<IMimeMessage*> messages;
            for (const auto& m : toCommit[intoSpam])
                messages.append(m.get());
            QList<StoreStatus> stored;
            if (batch == 1 && !intoSpam) {
                for (IMimeMessage* m : messages)
                    stored.append(m->Commit(2));
            } else {
                stored = ns->CommitMessages(messages, 2, intoSpam ? spam.get() : nullptr);
            }
            for (const StoreStatus& s : stored)
                (intoSpam ? moved : marked) += s ? 1 : 0;
            toCommit[intoSpam].clear();
        }
    };
    for (const MaildirSub sub : {MaildirSub::New, MaildirSub::Cur}) {
        for (const StoreMessageId id : inbox->MessageIds(sub)) {
            auto message = inbox->OpenMessage(id);
            if (!message)
                continue;
            IMimePropertySet* props = message->BindToObject(kRootBody);
            const QString subject = props->GetProp(QStringLiteral("subject"), 0).value_or(QString());
            props->GetProp(QStringLiteral("received"), 0x20);
            props->GetProp(QStringLiteral("par:content-type:charset"), 0);
            if (props->GetProp(QLatin1String(kMarkHeader), 0))
                continue;
            props->AppendProp(QLatin1String(kMarkHeader), 0, QStringLiteral("OK"));
            const bool intoSpam = spam && subject.startsWith(QLatin1String("spam"));
            toCommit[intoSpam ? 1 : 0].push_back(std::move(message));
            if (toCommit[0].size() + toCommit[1].size() >= batch)
                commit();
        }
        commit();
    }
    std::printf("marked %d moved %d\n", marked + moved, moved);
    return 0;
}

int Folders(const QString& root)
{
    QObject owner;
    FolderWatcher watcher(&owner, nullptr, root);
    watcher.StartWatching();
    for (IStoreFolder* folder : watcher.Folders())
        std::printf("watched %s\n", qPrintable(folder->Props().name));
    if (watcher.SpamFolder())
        std::printf("spam %s\n", qPrintable(watcher.SpamFolder()->Props().name));
    watcher.StopWatching();
    return 0;
}

// The answer and the status of one store call, for `store_child head|copy|find|taken`.
int Reason(const QString& op, const QByteArray& first, const QByteArray& second)
{
    QByteArray answer = "-";
    StoreStatus status;
    if (op == QLatin1String("head")) {
        const StoreResult<QByteArray> head = ReadMessageHead(first);
        answer = head.value ? "bytes" : "-";
        status = head.status;
    } else if (op == QLatin1String("copy")) {
        const StoreResult<bool> copy = IsMarkedCopyFile(first, second);
        answer = copy.value ? (*copy.value ? "true" : "false") : "-";
        status = copy.status;
    } else if (op == QLatin1String("find")) {
        const StoreResult<MessageLocation> found = FindByBase(first, second);
        answer = found.value ? found.value->sub + '/' + found.value->fileName : QByteArray(found.status ? "none" : "-");
        status = found.status;
    } else if (op == QLatin1String("taken")) {
        const StoreResult<bool> taken = BaseTaken(first, second);
        answer = taken.value ? (*taken.value ? "true" : "false") : "-";
        status = taken.status;
    } else if (op == QLatin1String("open")) {
        const auto ns = CreateMaildirNamespace(QFile::decodeName(first));
        for (const FolderProps& p : ns ? ns->EnumerateSubFolders(kRootFolderId) : QList<FolderProps>()) {
            if (p.name == QFile::decodeName(second))
                answer = ns->OpenFolder(p.id, &status) ? "folder" : "-";
        }
    } else {
        return 64;
    }
    std::printf("%s %d %s\n", answer.constData(), status.Error(), status.Path().constData());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4)
        return 64;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    for (const char* op : {"head", "copy", "find", "taken", "open"}) {
        if (mode == QLatin1String(op))
            return Reason(mode, argv[2], argc == 4 ? QByteArray(argv[3]) : QByteArray());
    }
    if (argc != 3)
        return 64;
    if (mode == QLatin1String("mark"))
        return Mark(dir, 1);
    if (mode == QLatin1String("mark-batch"))
        return Mark(dir, 32);
    if (mode == QLatin1String("folders"))
        return Folders(dir);
    if (mode == QLatin1String("probe")) {
        const WriteState state = ProbeWriteState(QFile::encodeName(dir));
        std::printf("%s\n", state == WriteState::Complete ? "complete" : state == WriteState::Writing ? "writing" : "unknown");
        return 0;
    }
    MaildirLock lock(dir);
    const bool locked = lock.TryLock();
    if (mode == QLatin1String("lock-and-die"))
        ::_exit(locked ? 3 : 4);
    if (!locked) {
        std::printf("%s\n", qPrintable(lock.HolderText()));
        return 2;
    }
    return 0;
}
