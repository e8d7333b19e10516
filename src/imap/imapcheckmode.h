#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// `vellory --check UID` with [Store] Backend=imap.

// The message the argument names: "UID" in the first folder of [IMAP] Folders, or "FOLDER:UID"
// (split at the last colon, so a folder's name may hold colons). A UID is a decimal number from
// 1 to 4294967295. Pure.
struct ImapCheckTarget {
    QString folder;
    quint32 uid = 0;
};
std::optional<ImapCheckTarget> ParseImapCheckTarget(const QString& text, const QStringList& folders);

// The fetched header block as the check of a Maildir file reads it: with the mark header
// (istore.h: kMarkHeader) the message would carry had it been a file, when the account's state
// (or the program's keyword) says it was screened. A server's message carries no mark in its
// bytes, so this is how --check tells "already screened" and prints its "Mark: ". Pure.
QByteArray HeaderWithKnownMark(const QByteArray& header, const std::optional<QString>& mark);

// Logs in to the [IMAP] account, opens the folder read-only (EXAMINE), fetches the message's
// header with BODY.PEEK (never setting \Seen) and prints what checkmode.h's RunCheck prints for
// a file, with the same exit status; nothing on the server or in the state file changes.
// "vellory: IMAP: <reason>" (exit 2) when the settings or the state cannot be used or the
// server cannot be reached; "vellory: FOLDER UID N: no such message" (exit 2) for a UID the
// folder lacks.
int RunImapCheck(int& argc, char** argv, const QString& target);
