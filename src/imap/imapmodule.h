#pragma once

class QString;

// What passes between the executable and its IMAP module, "libvelloryimap.so" (the IMAP
// store's modes with the libraries behind them: libetpan, QtKeychain, libcrypto, libacl). The
// executable loads it only when [Store] Backend is imap, or to start the tray program (whose
// windows show the account), so that the Maildir's modes never map those libraries; it is
// loaded and called by name only.
inline constexpr char kImapModuleFile[] = "libvelloryimap.so";
inline constexpr char kImapModesExport[] = "VelloryImapModes";

// The IMAP store's modes, as imapscanmode.h, imapcheckmode.h, testconnectionmode.h and
// imapwatch.h describe them.
struct ImapModes {
    int (*scan)(int& argc, char** argv);
    int (*check)(int& argc, char** argv, const QString& target);
    int (*testConnection)(int argc, char** argv);
    int (*watch)();
};
using ImapModesFunction = const ImapModes* (*)();
