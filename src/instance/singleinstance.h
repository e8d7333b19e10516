#pragma once

#include "base/runtimedir.h"

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

// One running instance per settings file: it listens on a local socket in the private
// run-time folder (the folder and the socket are the user's alone) named after the settings
// file's path, and a later start on the same settings hands it a request instead of running
// itself. A lock file serialises starts made at the same moment, so that exactly one of them
// becomes the running instance. A live socket is never removed; a socket nobody listens on
// any more is. The tray program and the headless mode both listen; the answer says which one
// runs, and a headless one handles only Close.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Probe asks only whether an instance runs; nothing is done about it.
    enum class Request { Show, Close, Probe };
    enum class Role { Tray, Headless };
    enum class Claim {
        Delivered,    // an instance runs and has handled the request
        NoneRunning,  // none runs and this one did not take over
        Listening,    // none ran; this one is now the running instance
        Failed,       // the folder or the socket could not be used (ErrorText says why)
    };

    // `directory` empty: PrivateRuntimeDirectory(). `role`: what this one answers as, once
    // it listens.
    explicit SingleInstance(QString directory = {}, Role role = Role::Tray, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Looks for the running instance; when there is one, hands it `request` and waits until
    // it has been handled (the socket's reply). Otherwise listens when `takeOver` is set.
    Claim ClaimInstance(Request request, bool takeOver);
    QString ErrorText() const { return m_strError; }
    // After Delivered: the running instance is a headless one.
    bool RunningHeadless() const { return m_runningHeadless; }
    // In the folder, named after SettingsPath() as it is at the time of the call.
    QString SocketPath() const;

Q_SIGNALS:
    // Emitted in the running instance for each request; the sender gets its reply once the
    // connected slots have returned.
    void RequestReceived(SingleInstance::Request request);

private:
    void OnNewConnection();
    void OnReadyRead(QLocalSocket* socket);

    QString m_strDir;
    QString m_strError;
    Role m_role;
    bool m_runningHeadless = false;
    QLocalServer* m_pServer = nullptr;   // child of this
};
