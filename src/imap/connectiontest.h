#pragma once

#include "imapconnection.h"
#include "imapsettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

// What a login that worked found, as lines: "Logged in to HOST:PORT as USER (SECURITY).", one
// line per folder (its name, then its attributes after two blanks), then "Spam goes to: NAME"
// (spamfolder.h), with " (to be created)" after it when the server has no such folder. Pure.
QStringList ConnectionReport(const ImapSettings& settings, const QString& security, const QList<ImapFolder>& folders);

// Logs in to an account and lists its folders, for `vellory --test-connection` and the Mail
// page's "Test connection": every network step on the connection's own thread
// (imapconnection.h), so the caller's event loop goes on; the answer comes as a signal on the
// caller's thread. The connection is closed again after each test.
class ConnectionTest : public QObject {
    Q_OBJECT
public:
    explicit ConnectionTest(QObject* parent = nullptr);

    // Starts a test; false (and nothing happens) while one is running. `typedSecret`: as
    // ImapConnection::Open takes it.
    bool Start(const ImapSettings& settings, const QByteArray& typedSecret = QByteArray());
    bool Running() const { return m_running; }

Q_SIGNALS:
    // ConnectionReport of the login.
    void Succeeded(const QStringList& lines);
    // What failed, in the connection's words.
    void Failed(const QString& reason);

private:
    void End();

    ImapConnection m_connection;
    ImapSettings m_settings;
    QString m_security;
    bool m_running = false;
};
