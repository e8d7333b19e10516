#pragma once

#include "imapsettings.h"
#include "passwordsource.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// The account's password in the desktop's Secret Service (GNOME Keyring, KWallet's secrets
// service...), through QtKeychain with its insecure fallback (a plain file) off: where no
// Secret Service answers, there is no password, never a copy on disk. The entry is "USER@HOST"
// of the service "vellory-imap".
//
// Both calls return at once; `done` runs later on the calling thread, whose event loop must
// run, unless `context` has been deleted by then.
void ReadSecretServicePassword(const ImapSettings& settings, QObject* context, std::function<void(Secret)> done);
// The secret from its source (passwordsource.h), blocking: the Secret Service's answer is
// waited for in a local event loop of the calling thread.
Secret ObtainSecret(const ImapSettings& settings);
// `done` receives what failed, empty when the password was stored.
void StoreSecretServicePassword(const ImapSettings& settings, const QByteArray& secret, QObject* context,
                                std::function<void(QString)> done);
