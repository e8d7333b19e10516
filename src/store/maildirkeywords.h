#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include "store/storestatus.h"

// Dovecot keywords in maildir file names. The lowercase flag letters after "2," stand for
// keywords that each folder names in its own "dovecot-keywords" file (lines "<index> <name>",
// index 0 for 'a' up to 25 for 'z'), so a letter means something else in another folder: a
// message moved between folders carries its keywords by name, never by letter.

// Keyword names by letter index (0 = 'a' … 25 = 'z').
using KeywordTable = QMap<int, QByteArray>;

inline constexpr int kKeywordLetters = 26;
inline constexpr char kKeywordsFileName[] = "dovecot-keywords";
inline constexpr char kKeywordsLockName[] = "dovecot-keywords.lock";

// Lines that are not "<index> <name>" with an index below 26 are skipped.
KeywordTable ParseDovecotKeywords(const QByteArray& bytes);
// One line per keyword in index order, as Dovecot writes the file.
QByteArray FormatDovecotKeywords(const KeywordTable& table);

struct KeywordMapping {
    QByteArray flags;          // the flag letters in the target folder, in ASCII order
    KeywordTable target;       // the target's table, with the names that needed a letter added
    QList<QByteArray> dropped; // keywords that could not be carried (no free letter, or a letter
                               // the source names no keyword for: "letter x")
};

// The flags `flags` of a message in the folder of `source`, for the folder of `target`:
// uppercase letters kept, each lowercase letter mapped by its name to the target's letter
// for that name, a name the target lacks given the target's lowest free letter.
KeywordMapping MapKeywordLetters(const QByteArray& flags, const KeywordTable& source, const KeywordTable& target);

struct CarriedKeywords {
    QByteArray flags;
    QList<QByteArray> dropped; // as in KeywordMapping, plus names the target's file could not take
    StoreStatus failure;       // why a keywords file could not be read, locked or written
};

// MapKeywordLetters through the dovecot-keywords files of the maildirs sourceDir and
// targetDir. Names new to the target are added to its file first, under Dovecot's dotlock
// (dovecot-keywords.lock created exclusively, the new file written into it, synced and
// renamed over the file); when the lock or the write fails, those keywords are dropped. A
// target file that exists but cannot be read is never rewritten: every keyword is dropped. A
// missing file holds no names. Flags without keyword letters touch no file.
CarriedKeywords CarryKeywords(const QByteArray& sourceDir, const QByteArray& targetDir, const QByteArray& flags);
