#pragma once

#include <QByteArray>
#include <QList>

// The header block of a message file as bytes: where it ends, its fields, and the splice
// that adds lines to it. Pure functions; nothing here re-serialises a message.

// Screening reads at most this much of a message: a longer header block cannot make a scan
// hold a whole large file in memory. A block that does not end within it is taken to end
// after its last complete field there; the fields beyond are not read.
inline constexpr qsizetype kMaxHeadBytes = qsizetype(1) << 20;

struct HeaderEnd {
    qsizetype insertAt = 0;   // where new lines go: the start of the blank line ending the
                              // block, or the end of the file when there is none; when the
                              // block runs on past kMaxHeadBytes, just after its last field
                              // complete within them: the start of the last line there that is
                              // no continuation (0 when there is none)
    QByteArray lineEnd;       // the message's own line end ("\r\n" or "\n")
    bool needsLineEndFirst = false; // the file ends inside its last header line
};

// `message`: the whole file, or its first bytes as long as they hold the blank line ending the
// header block or at least kMaxHeadBytes (ReadMessageHead); both give the same answer.
HeaderEnd LocateHeaderEnd(const QByteArray& message);

// Every byte of `message`, with `lines` (no line ends) inserted at the end of its header
// block, each ended with the message's line end.
QByteArray InsertHeaderLines(const QByteArray& message, const QList<QByteArray>& lines);

// Whether `copy` is `original` with one or more lines whose field name is `fieldName`
// inserted at the end of its header block (as InsertHeaderLines makes them).
bool IsMarkedCopyOf(const QByteArray& copy, const QByteArray& original, const QByteArray& fieldName);

struct RawHeaderField {
    QByteArray name;     // as written
    QByteArray rawValue; // after the colon; each fold kept as "\n", the final line end dropped
};

// The fields of a header block, top first. Lines that are neither a field nor its
// continuation are skipped.
QList<RawHeaderField> SplitHeaderFields(const QByteArray& headerBlock);

// Removes the line breaks of folding (CR LF or LF before a blank or tab), keeps the blanks.
QByteArray UnfoldHeaderValue(const QByteArray& rawValue);

// Whether a field of that name (any letter case) is in the block.
bool HasHeaderField(const QByteArray& headerBlock, const QByteArray& fieldName);
