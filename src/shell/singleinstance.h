#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

// The folder of the user's private run-time files: $XDG_RUNTIME_DIR/vellory, else
// "vellory" in the user's cache directory. Made with mode 0700 when missing; an existing one
// must be a real folder owned by the user and closed to everyone else. Empty when it cannot
// be used, with the reason in *error.
QString PrivateRuntimeDirectory(QString* error);

// One tray program per user: the running instance listens on a local socket in the private
// run-time folder (the folder and the socket are the user's alone), and a later start hands
// it a request instead of running itself. A lock file serialises starts made at the same
// moment, so that exactly one of them becomes the running instance. A live socket is never
// removed; a socket nobody listens on any more is.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Request { Show, Close };
    enum class Claim {
        Delivered,    // an instance runs and has handled the request
        NoneRunning,  // none runs and this one did not take over
        Listening,    // none ran; this one is now the running instance
        Failed,       // the folder or the socket could not be used (ErrorText says why)
    };

    // `directory` empty: PrivateRuntimeDirectory().
    explicit SingleInstance(QString directory = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Looks for the running instance; when there is one, hands it `request` and waits until
    // it has been handled (the socket's reply). Otherwise listens when `takeOver` is set.
    Claim ClaimInstance(Request request, bool takeOver);
    QString ErrorText() const { return m_strError; }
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
    QLocalServer* m_pServer = nullptr;   // child of this
};
