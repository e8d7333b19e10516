#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// Maildir file names: "<base>[:2,<flags>]", the base holding optional ",S=<size>" and
// ",W=<size>" fields (Dovecot) and ",U=<uid>" (mbsync) after its unique part. The info
// separator is ':'; where ':' is not allowed (offlineimap's Windows-compatible names,
// mbsync's InfoDelimiter) a name without ':' ends in "!2,<flags>" or ";2,<flags>" instead. Marked copies written by this program are named
// "<base without size fields>.vq<N>[,S=<new size>]": N = 1, or one more than the original's
// own marker (higher when another message holds that name). Pure functions over names.

struct MaildirName {
    QByteArray base;   // before the info separator
    QByteArray suffix; // from the separator on (":2,FS", "!2,S"), kept byte for byte; may be empty
};

MaildirName SplitMaildirName(const QByteArray& fileName);

// The flag letters of a suffix "<separator>2,<flags>" (uppercase: standard flags; lowercase:
// keywords, which Dovecot names per folder); empty for any other suffix.
QByteArray InfoFlags(const QByteArray& suffix);
// The suffix with its flag letters replaced; a suffix without "2," is returned unchanged.
QByteArray WithInfoFlags(const QByteArray& suffix, const QByteArray& flags);

// The base with its ",U=" fields dropped: a UID belongs to the folder that gave it, and a
// file moved to another folder must get a new one there.
QByteArray WithoutUidField(const QByteArray& base);

// The base with its ",S=" and ",W=" fields dropped.
QByteArray StripSizeFields(const QByteArray& base);
// The ",S=" value, when the base has one that is a number.
std::optional<qint64> SizeField(const QByteArray& base);
// N of a trailing ".vq<N>" of the stripped base; 0 when there is none.
int OwnMarker(const QByteArray& base);
// True for a file this program wrote (its stripped base ends in ".vq<N>").
bool IsOwnFileName(const QByteArray& fileName);

// What stays the same for one message through flag changes, moves between new/ and cur/
// and marking: the stripped base without the marker. Message ids are tied to it.
QByteArray MessageIdentity(const QByteArray& fileName);

// The base of the marked copy of a message whose base is `base`, the copy being `newSize`
// bytes long; its marker `skip` higher when the name it would have is taken by another message.
QByteArray MarkedCopyBase(const QByteArray& base, qint64 newSize, int skip = 0);

// A fresh unique base, "<seconds>.M<micros>P<pid>Q<counter>.<host>", for a message that
// needs a new name.
QByteArray NewUniqueBase();
