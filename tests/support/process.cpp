/*
 * Runs programs for the tests and waits for them, blocking the caller. RunProcess does the general
 * work, and RunVellory and RunAsUnprivileged only choose the command line for it.
 * RunVelloryKilledAfter drives a QProcess itself, because it has to step in during the run.
 */
#include "process.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace vtest {

QString VelloryBinary() { return QStringLiteral(VELLORY_BINARY); }

QString UnprivilegedVelloryBinary()
{
    if (::geteuid() != 0)
        return VelloryBinary();
    const QFileInfo built(VelloryBinary());
    const QString folder = TestRoot() + QStringLiteral("/program");
    const QString copy = folder + u'/' + built.fileName();
    // The copy is made once per test root; later calls find it and reuse it.
    if (QFileInfo::exists(copy))
        return copy;
    QDir().mkpath(folder);
    QStringList files{built.fileName()};
    files += QDir(built.absolutePath()).entryList({QStringLiteral("lib*.so")}, QDir::Files);
    for (const QString& file : files) {
        if (!QFile::copy(built.absolutePath() + u'/' + file, folder + u'/' + file))
            return {};
    }
    return GiveToUnprivilegedUser(folder) ? copy : QString();
}

ProcessResult RunProcess(const QString& program, const QStringList& args, int timeoutMs,
                         const QProcessEnvironment& extraEnv, const QByteArray& input)
{
    ProcessResult r;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inserted over the inherited environment, so a variable set in both takes the value from
    // extraEnv.
    for (const QString& k : extraEnv.keys())
        env.insert(k, extraEnv.value(k));
    p.setProcessEnvironment(env);
    p.start(program, args);
    // A program that does not start leaves the defaults: exitCode -1, timedOut false. This wait is
    // separate from timeoutMs.
    if (!p.waitForStarted(10000))
        return r;
    if (!input.isEmpty())
        p.write(input);
    // Gives the child end of file on its standard input; one that reads to the end would otherwise
    // wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        r.timedOut = true;
        p.kill();
        // Lets the killed process end, so that the output it wrote before the timeout can still be
        // collected below.
        p.waitForFinished(5000);
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    if (!r.timedOut && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    return r;
}

ProcessResult RunVellory(const QStringList& args, int timeoutMs, const QProcessEnvironment& extraEnv)
{
    return RunProcess(VelloryBinary(), args, timeoutMs, extraEnv);
}

QStringList AsUnprivilegedArgs(const QString& program, const QStringList& args)
{
    // setpriv itself is not in the list, so callers put it in front, as Dovecot::Start does. The
    // "--" keeps setpriv from taking the program's arguments as its own options.
    return QStringList{QStringLiteral("--reuid=") + UnprivilegedUser(), QStringLiteral("--regid=nogroup"),
                       QStringLiteral("--clear-groups"), QStringLiteral("--"), program}
        + args;
}

ProcessResult RunAsUnprivileged(const QString& program, const QStringList& args, int timeoutMs)
{
    return RunProcess(QStringLiteral("setpriv"), AsUnprivilegedArgs(program, args), timeoutMs);
}

int RunVelloryKilledAfter(const QStringList& args, int delayMs)
{
    QProcess run;
    run.start(VelloryBinary(), args);
    if (!run.waitForStarted(10000))
        return -1;
    // The delay counts from the confirmed start, not from the call.
    QThread::msleep(delayMs);
    const bool killed = run.state() == QProcess::Running;
    if (killed)
        ::kill(pid_t(run.processId()), SIGKILL);
    return run.waitForFinished(30000) ? int(killed) : -1;
}

} // namespace vtest
