#pragma once

#include <QByteArray>
#include <QString>

// The processing log: "log.txt" in the current directory, one time-stamped UTF-8 line per
// event, opened, appended and closed for every line (O_APPEND, so concurrent writers never
// overwrite each other's lines). Failures are silent: a line that cannot be written is lost.
// The log is never written through a symbolic link, created readable by its owner only, and
// refused unless it is a regular file of this user with no other name (another user who can
// write the directory could plant a link to a file of ours); a refusal is said once on stderr.

// Formats `format` with `value` put in place of its one "%s" (the value is taken literally,
// its control characters written visibly by EscapeControls) and appends the time-stamped line.
void WriteLog(const QString& format, const QString& value);

// The bytes WriteLog would append: the local time as "%Y-%m-%d %H:%M:%S ", then the text.
QByteArray FormatLogLine(const QString& format, const QString& value);

// `value` with every C0 control character and DEL written as "\xHH" (two upper-case hex
// digits), CR and LF as "\r" and "\n": a value from a message (a decoded Subject may hold
// line breaks) can then never start a line of its own in the log or in --check's output.
QString EscapeControls(const QString& value);

// Appends bytes to log.txt in one write.
void AppendToLogFile(const QByteArray& bytes);
// Lines already formatted (FormatLogLine), in one write, or to this thread's redirection as
// WriteLog's lines go.
void WriteLogLines(const QByteArray& lines);

// While an object of this class lives, WriteLog on this thread appends its lines to `into`
// instead of the file: a dry run prints them, and work in flight keeps each message's lines
// together until it hands them to the file at once. Redirections nest.
class LogRedirect {
public:
    explicit LogRedirect(QByteArray* into);
    ~LogRedirect();
    LogRedirect(const LogRedirect&) = delete;
    LogRedirect& operator=(const LogRedirect&) = delete;

private:
    QByteArray* m_previous;
};
