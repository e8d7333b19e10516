#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

namespace vtest {

struct ProcessResult {
    int exitCode = -1;   // -1 when the process did not start, crashed or timed out
    bool timedOut = false;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (killed after timeoutMs) in the current environment plus `extraEnv`.
ProcessResult RunProcess(const QString& program, const QStringList& args, int timeoutMs = 30000,
                         const QProcessEnvironment& extraEnv = {}, const QByteArray& input = {});

// Runs the built vellory executable.
ProcessResult RunVellory(const QStringList& args, int timeoutMs = 30000,
                         const QProcessEnvironment& extraEnv = {});

// The arguments of setpriv that run `program` with `args` as the unprivileged test user.
QStringList AsUnprivilegedArgs(const QString& program, const QStringList& args);

// The same, as the unprivileged test user (setpriv), with HOME and the XDG variables kept.
ProcessResult RunAsUnprivileged(const QString& program, const QStringList& args, int timeoutMs = 30000);

QString VelloryBinary();
// The vellory executable for a run as the unprivileged test user: the built one, or, as root, a
// copy of it and of the modules beside it in a folder of the test root that user can read. A
// build folder under root's home is not, and the program loads its modules from beside itself.
QString UnprivilegedVelloryBinary();

// Runs the built vellory executable and, when it still runs after `delayMs`, kills it with
// SIGKILL; waits for its end. 1 when it was killed, 0 when it ended before, -1 when it did not
// start or end.
int RunVelloryKilledAfter(const QStringList& args, int delayMs);

} // namespace vtest
