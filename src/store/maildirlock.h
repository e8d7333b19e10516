#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// One screening process per Maildir: a QLockFile in $XDG_RUNTIME_DIR/vellory (else a 0700
// folder in the user's cache directory) named after the Maildir's canonical path. A lock
// left by a process that died is taken over, also one it left before it could write its
// process into it (an empty lock file, a few seconds old). Released when the object goes.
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
    QString m_strPath;
    std::unique_ptr<QLockFile> m_pLock;
};
