#pragma once

#include "settings/storebackend.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Which store is screened, and the IMAP account when it is a server: the [Store] "Backend" key
// and the [IMAP] section. The password is never part of the settings file (passwordsource.h
// says where it comes from).

namespace Settings {

inline constexpr char kIMAP[] = "IMAP";
inline constexpr char kHost[] = "Host";
inline constexpr char kPort[] = "Port";                         // default 993 (tls), 143 otherwise
inline constexpr char kSecurity[] = "Security";                 // tls (default) | starttls | plain
inline constexpr char kUser[] = "User";
inline constexpr char kFolders[] = "Folders";                   // ";"-list, default INBOX
inline constexpr char kSpamFolder[] = "SpamFolder";             // empty: found on the server
inline constexpr char kCAFile[] = "CAFile";                     // PEM file of further CAs to trust
inline constexpr char kPasswordCommand[] = "PasswordCommand";   // run with sh -c before each login
inline constexpr char kAuth[] = "Auth";                         // plain (default) | xoauth2
inline constexpr char kCertificateSha256[] = "CertificateSha256"; // pin: the server certificate's SHA-256
inline constexpr char kKeywords[] = "Keywords";                 // 1 (default): screened messages get keywords

} // namespace Settings

// The account as the [IMAP] section describes it, every value checked.
struct ImapSettings {
    enum class Security {
        Tls,      // TLS from the first byte (IMAPS)
        StartTls, // a plain connection raised to TLS with STARTTLS before anything else is said
        Plain,    // no encryption: accepted only towards a loopback address
    };
    enum class Auth { Plain, XOAuth2 };

    QString host;
    int port = 993;
    Security security = Security::Tls;
    QString user;
    QStringList folders{QStringLiteral("INBOX")};
    QString spamFolder;
    QString caFile;
    QString passwordCommand;
    Auth auth = Auth::Plain;
    // The SHA-256 of the server certificate (DER) that is trusted even when its chain does not
    // verify; empty when none is pinned. 32 bytes.
    QByteArray certificateSha256;
    // Whether screened messages get the program's keywords where the folder allows them; off,
    // the local state alone tells what was screened.
    bool keywords = true;
};

// The settings, or why they cannot be used (then `error` names the key and what is wrong).
struct ImapSettingsResult {
    ImapSettings settings;
    QString error;
};

// The account from the stored texts: `stored(key)` gives the [IMAP] value of a key (empty when
// absent, which takes the default). Pure: no file is read.
ImapSettingsResult ParseImapSettings(const std::function<QString(const char* key)>& stored);
ImapSettingsResult ReadImapSettings();

// "AB:CD:..." of a digest, as the settings accept it and as messages show it.
QString FormatSha256(const QByteArray& digest);
