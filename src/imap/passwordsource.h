#pragma once

#include "imapsettings.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include <sys/types.h>

// Where the secret for an IMAP login (a password, or an OAuth2 access token) comes from. It is
// fetched afresh before every login, because tokens expire, and it is never logged, never put
// into a message and never written to the settings file.
//
// The sources, in this order:
// 1. $CREDENTIALS_DIRECTORY/vellory-imap, when that file exists: the credential a systemd unit
//    hands over with LoadCredential=vellory-imap:... . It must be a regular file owned by this
//    user that nobody else may read or write; any other file is refused, and the refusal says
//    why, rather than passing on to the next source.
// 2. [IMAP] PasswordCommand, run with `sh -c` (so the user writes it as in a shell); its
//    standard output is the secret. It must exit with status 0 within a minute and print
//    something.
// 3. Else the desktop's Secret Service (secretservice.h), asked without blocking.
// In the first two, one line end at the end (LF or CR LF) is not part of the secret.

struct Secret {
    QByteArray value; // empty when `error` is set
    QString error;    // why there is none
    QString source;   // where it came from, for messages: the file's path, or "PasswordCommand"
};

inline constexpr char kCredentialName[] = "vellory-imap";

enum class SecretSource { CredentialsFile, PasswordCommand, SecretService };
SecretSource ChooseSecretSource(const ImapSettings& settings);

// The secret from the credentials file or PasswordCommand, blocking while the command runs.
// With neither of them, an error that lists the sources.
Secret FetchSecret(const ImapSettings& settings);

// The sources one by one.
Secret ReadCredentialsFile(const QString& path);
Secret RunPasswordCommand(const QString& command, int timeoutMs = 60000);

// What a file's POSIX access ACL grants beyond its mode bits, when it has entries the mode
// cannot show (the mode's group bits are then the ACL's mask).
struct AclGrants {
    QList<uid_t> readers;   // named users who may read it
    bool othersMay = false; // a group (the owning one or a named one) may read or write, or a named user write
};

// Why a credentials file of this owner, mode and ACL may not hold a secret for user `self`;
// empty when it may. A file of root's is taken only when its ACL lets `self` alone read it:
// that is how systemd hands the credential to a service that runs as another user
// (User=, DynamicUser=): root's, mode 0400, with an ACL entry that lets the service's user read
// it (so the mode shows the mask as 0440). Pure.
QString CredentialsFileProblem(uid_t owner, mode_t mode, uid_t self, const std::optional<AclGrants>& acl = std::nullopt);

// Overwrites the secret's bytes before they are let go.
void Forget(Secret& secret);
