#pragma once

#include "imap/imapsettings.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace vtest {

// A private D-Bus session bus with a GNOME Keyring answering as its Secret Service, its login
// keyring created (and unlocked) under the test's XDG_DATA_HOME. Start() points
// DBUS_SESSION_BUS_ADDRESS at the bus, so it must come before anything in the process first
// asks for the session bus; children started later inherit it. Both are stopped by the
// destructor.
class PrivateKeyring {
public:
    PrivateKeyring() = default;
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    bool Start();
    // Stores the account's password through the program's own code, and waits for the
    // answer: empty, or what failed.
    static QString Store(const ImapSettings& account, const QByteArray& secret);

private:
    QProcess m_bus;
    QProcess m_keyring;
};

} // namespace vtest
