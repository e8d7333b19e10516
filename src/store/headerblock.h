#pragma once

#include <QByteArray>
#include <QList>

// The header block of a message file as bytes: where it ends, its fields, and the splice
// that adds lines to it. Pure functions; nothing here re-serialises a message.

struct HeaderEnd {
    qsizetype insertAt = 0;   // where new lines go: the start of the blank line ending the
                              // block, or the end of the file when there is none
    QByteArray lineEnd;       // the message's own line end ("\r\n" or "\n")
    bool needsLineEndFirst = false; // the file ends inside its last header line
};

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
