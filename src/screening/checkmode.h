#pragma once

#include <QByteArray>
#include <QString>

// `vellory --check FILE`: screens the message file as a dry run that changes nothing (no
// file, no log, no lock; only the DNS lookups go out). Prints on stdout the lines screening
// would append to the log, exactly as the log would hold them, then "Verdict: spam",
// "Verdict: not spam" or "Verdict: already screened", then "Mark: <value>". Returns 0 for not
// spam or already screened, 1 for spam, 2 after "vellory: FILE: <reason>" on stderr when the
// file cannot be read or is not a regular file (a FIFO is refused at once, never waited on).
// Only the head is read, as the store reads it. Control characters in the values printed are
// written visibly (EscapeControls), so no value can forge a line.
int RunCheck(int& argc, char** argv, const QString& file);

// The dry run over a message's bytes: what RunCheck prints, and its exit status.
struct CheckReport {
    QByteArray output;
    int status = 0;
};
class RBLChecker;
CheckReport CheckMessageBytes(const QByteArray& message, RBLChecker& rbl);
