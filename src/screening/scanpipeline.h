#pragma once

#include "screenmessage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <map>
#include <vector>

// The tally of a one-off scan.
struct ScanTally {
    int screened = 0; // every message looked at
    int spam = 0;
    int alreadyMarked = 0;
    int failed = 0;
    int waiting = 0;       // left unmarked for want of DNS answers: neither spam nor failed
    QStringList failures;  // FailureText of each failed message, in scan order

    void Count(ScreeningVerdict::Outcome outcome);
    // "Screened N messages: S spam, M already marked, F failed."
    QString Summary() const;
    // "N messages wait for DNS and will be screened again."; empty when none waits.
    QString WaitingLine() const;
};

// Messages' log blocks, numbered in scan order, handed to the log file in that order whatever
// order they come in: a block waits until every earlier one is written, then each run of
// blocks ready goes out in one write (AppendToLogFile), so no block is ever split.
class OrderedLogBlocks {
public:
    void Put(std::size_t number, QByteArray block);
    // As Put, but the blocks it lets out wait for the next Put or Flush: the blocks of the many
    // messages that end in one step of a scan go out in one write, not one each.
    void Hold(std::size_t number, QByteArray block);
    void Flush();
    // How many blocks from number 0 on are written.
    std::size_t Written() const { return m_written; }

private:
    std::map<std::size_t, QByteArray> m_waiting;
    QByteArray m_ready; // let out by Hold, not yet written
    std::size_t m_readyCount = 0;
    std::size_t m_written = 0;
};

struct ScanItem {
    IStoreFolder* folder = nullptr;
    StoreMessageId id = 0;
};

// How many messages of a scan may be open at once between their reading and their log block
// written: their RBL checks run side by side on one channel.
inline constexpr int kDefaultScanWindow = 2048;

// Screens `work` by the re-screening rule of --scan (Rescreen::UnmarkedToo), up to `window`
// messages at once: each message is read and judged up to its RBL check on a reading thread,
// its check is started, and the rest of its screening (the language block, the mark) runs when
// the check ends; the commits and moves of judged messages are made in batches
// (CompleteScreenings) while the scan goes on. The reading and the commits run on the threads
// of WorkerPool::Shared(), raised for a Maildir on a disk (PoolThreads), so `storeNamespace`,
// the folders and the settings are used from those threads too. Every result,
// and the log, are those of screening the messages one after the other in `work`'s order;
// only the order of the file changes differs. A message is let into the window only when the
// RBL checker admits its check (RBLChecker::Admits), so its questions go out soon and no
// check's time runs while its questions wait behind others'. `progress` is told of each
// message counted.
ScanTally ScanMessages(const std::vector<ScanItem>& work, IStoreNamespace* storeNamespace, IStoreFolder* spamFolder,
                       RBLChecker& rbl, int window, const std::function<void(const ScanTally&)>& progress = {});
