#pragma once

#include "imapsession.h"
#include "imapsettings.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

// The IMAP account's one connection, run on a thread of its own so that no network step ever
// blocks the caller's event loop. The caller talks to it by calls that return at once and hears
// back through signals, delivered on the caller's thread (queued). Requests are carried out one
// after the other in the order they were made.
class ImapConnection : public QObject {
    Q_OBJECT
public:
    explicit ImapConnection(QObject* parent = nullptr);
    // Waits for the step in progress to end (at most a network time-out), then logs out;
    // requests not yet begun are dropped.
    ~ImapConnection() override;

    // Fetches the secret (passwordsource.h; from the Secret Service on this thread, else on
    // the connection's), connects, checks the certificate and logs in: LoggedIn or Failed
    // follows. A `typedSecret` (one the user has just typed and not yet stored) is used
    // instead of the sources.
    void Open(const ImapSettings& settings, const QByteArray& typedSecret = QByteArray());
    // FoldersListed or Failed follows.
    void ListFolders();
    // Logs out and closes on the connection's thread, so the caller never waits for the
    // server; a later Open connects afresh.
    void Close();

Q_SIGNALS:
    // `security` as ImapSession::Security() says it.
    void LoggedIn(const QString& security);
    void FoldersListed(const QList<ImapFolder>& folders);
    void Failed(const QString& reason);

private:
    class Worker;
    QThread m_thread;
    Worker* m_worker; // lives on m_thread; deleted when the thread finishes
};

Q_DECLARE_METATYPE(ImapFolder)
