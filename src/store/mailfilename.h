#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// Maildir file names: "<base>[:2,<flags>]", the base holding optional ",S=<size>" and
// ",W=<size>" fields after its unique part. Marked copies written by this program are named
// "<base without size fields>.vq<N>[,S=<new size>]": N = 1, or one more than the original's
// own marker (higher when another message holds that name). Pure functions over names.

struct MaildirName {
    QByteArray base;   // before the first ':'
    QByteArray suffix; // from the first ':' on (":2,FS"), kept byte for byte; may be empty
};

MaildirName SplitMaildirName(const QByteArray& fileName);

// The base with its ",S=" and ",W=" fields dropped.
QByteArray StripSizeFields(const QByteArray& base);
// The base with its ",U=" fields dropped: the uid a synchronising client (mbsync) gave the
// message in the folder it lies in, which a move to another folder must not carry along.
QByteArray StripUidField(const QByteArray& base);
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
