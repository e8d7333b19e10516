#pragma once

#include "base/fd.h"

#include <QLockFile>
#include <QString>

#include <memory>

// One screening process per Maildir: a QLockFile in $XDG_RUNTIME_DIR/vellory (else a 0700
// folder in the user's cache directory) named after the Maildir's canonical path. A lock
// left by a process that died is taken over, also one it left before it could write its
// process into it (an empty lock file, a few seconds old). The holder also keeps an flock(2)
// on a file beside it, which the kernel drops when the holder dies: a lock whose process id
// another process has taken since (ids are reused quickly on a busy machine) is still known
// for a dead one's. Released when the object goes.
class MaildirLock {
public:
    explicit MaildirLock(const QString& maildirPath);
    ~MaildirLock();
    MaildirLock(const MaildirLock&) = delete;
    MaildirLock& operator=(const MaildirLock&) = delete;

    bool TryLock();
    // After a failed TryLock: who holds it, e.g. "process 1234 on host" (or why the lock
    // could not be made), for the message the mode prints before it exits with status 2.
    QString HolderText() const;
    QString LockFilePath() const { return m_strPath; }

private:
    enum class Holder { Ours, Elsewhere, Unknown }; // Unknown: the flock file cannot be made
    // Takes the flock beside the lock file, which a live holder keeps.
    Holder TakeHolderLock();

    QString m_strPath;
    std::unique_ptr<QLockFile> m_pLock;
    Fd m_holderFd;                // the flock beside the lock file, held while the lock is ours
    bool m_heldElsewhere = false; // a live holder has the flock
};
