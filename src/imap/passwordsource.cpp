/*
 * Turns the IMAP settings into one login secret, read from a credentials file or from the output
 * of a shell command. FetchSecret asks ChooseSecretSource which source applies and hands back the
 * matching reader's result as it is, so a refused file does not fall through to the command. Both
 * readers report failure through `error` and leave `value` empty, and nothing is cached between
 * calls. The file check is split in two: ReadCredentialsFile and ReadAclGrants gather the facts
 * from the open descriptor, and CredentialsFileProblem judges them from its arguments alone.
 */
#include "passwordsource.h"

#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Secret Failure(const QString& source, const QString& why)
{
    Secret s;
    s.source = source;
    s.error = why;
    return s;
}

// Takes off one LF, then one CR: "pw\r\n" and "pw\n" both become "pw", while "pw\n\n" keeps its
// first LF. A lone CR at the end goes too.
void DropLineEnd(QByteArray& bytes)
{
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
}

// The mask drops the file type, so a regular file's 0100640 is shown as "0640".
QString ModeText(mode_t mode) { return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0')); }

// The grants of the open file's access ACL beyond its mode bits; nullopt when it has none (or
// the file system keeps no ACLs). An ACL that cannot be read counts as granting others access.
std::optional<AclGrants> ReadAclGrants(int fd)
{
    acl_t acl = acl_get_fd(fd);
    if (!acl)
        return std::nullopt;
    std::optional<AclGrants> grants;
    // 0 means that the mode bits express the whole ACL: `grants` stays unset and the mode alone is
    // judged. Any other result, an error included, has the entries walked.
    if (acl_equiv_mode(acl, nullptr) != 0) {
        grants.emplace();
        acl_entry_t entry;
        for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            acl_permset_t perms;
            // An entry that cannot be examined counts as a grant to others, so the file is refused
            // rather than judged on half its ACL.
            if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) {
                grants->othersMay = true;
                continue;
            }
            const bool reads = acl_get_perm(perms, ACL_READ) == 1;
            const bool writes = acl_get_perm(perms, ACL_WRITE) == 1;
            // Named readers are listed by id, because the caller may accept one of them. Write
            // permission for a named user is held against the file whoever that user is, even the
            // one running this program.
            if (tag == ACL_USER) {
                auto* uid = static_cast<uid_t*>(acl_get_qualifier(entry));
                if (!uid)
                    grants->othersMay = true;
                else if (reads)
                    grants->readers << *uid;
                // acl_get_qualifier hands out an allocated copy, which is the caller's to free.
                acl_free(uid);
                grants->othersMay = grants->othersMay || writes;
            } else if (tag == ACL_GROUP_OBJ || tag == ACL_GROUP) {
                // The entry's own bits count, without the mask applied. Entries for the owner and
                // for all others need no branch here, as the mode bits still show those two.
                grants->othersMay = grants->othersMay || reads || writes;
            }
        }
    }
    acl_free(acl);
    return grants;
}

} // namespace

// Returns the first problem found. For self 1000, a file of user 0 with mode 0440 and an ACL
// naming reader 1000 passes: the ACL makes it a handed-over file, and with an ACL the group read
// bit is not tested. The same file without an ACL fails at the owner test.
QString CredentialsFileProblem(uid_t owner, mode_t mode, uid_t self, const std::optional<AclGrants>& acl)
{
    if (!S_ISREG(mode))
        return QStringLiteral("it is not a regular file");
    if (acl) {
        if (acl->othersMay)
            return QStringLiteral("its access control list lets other users read or change it; remove those "
                                  "entries (setfacl -b)");
        for (const uid_t reader : acl->readers) {
            if (reader != self)
                return QStringLiteral("its access control list lets user id %1 read it; remove that entry "
                                      "(setfacl -x u:%1)")
                    .arg(reader);
        }
    }
    // Ownership by root alone is not enough; the ACL must name this user as a reader. The loop
    // above has already ruled out other named readers.
    const bool handedOver = acl && owner == 0 && acl->readers.contains(self);
    if (owner != self && !handedOver)
        return QStringLiteral("it belongs to user id %1, not to this user (%2)").arg(owner).arg(self);
    // With an ACL the group bits are its mask, which the entries above have been judged by.
    if (mode & (acl ? S_IROTH : S_IRGRP | S_IROTH))
        return QStringLiteral("its mode %1 lets other users read it; make it readable by its owner only "
                              "(chmod 600)")
            .arg(ModeText(mode));
    // Unlike the read test, this one looks at the group bit even with an ACL, so a mask that
    // includes write (mode 0460) is refused whatever the entries use of it.
    if (mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("its mode %1 lets other users change it; make it writable by its owner only "
                              "(chmod 600)")
            .arg(ModeText(mode));
    return {};
}

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_NONBLOCK
// keeps a FIFO from blocking the open before the file type is checked. The descriptor is closed by
// hand on each failure until QFile takes it over with AutoCloseHandle.
Secret ReadCredentialsFile(const QString& path)
{
    // The checks are made on the open file itself, so the file read is the file checked.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return Failure(path, QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Kept before close(), which may overwrite errno.
        const int e = errno;
        ::close(fd);
        return Failure(path, QStringLiteral("cannot examine %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(e))));
    }
    const QString problem = CredentialsFileProblem(st.st_uid, st.st_mode, ::geteuid(), ReadAclGrants(fd));
    if (!problem.isEmpty()) {
        ::close(fd);
        return Failure(path, QStringLiteral("refusing the credentials file %1: %2").arg(path, problem));
    }
    Secret s;
    s.source = path;
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Failure(path, QStringLiteral("cannot read %1").arg(path));
    }
    s.value = f.readAll();
    // readAll has no failure result of its own, so a read that broke off would otherwise pass for
    // a shorter password.
    if (f.error() != QFileDevice::NoError)
        return Failure(path, QStringLiteral("cannot read %1: %2").arg(path, f.errorString()));
    DropLineEnd(s.value);
    // Tested after the line end is gone, so a file holding just a newline counts as empty.
    if (s.value.isEmpty())
        return Failure(path, QStringLiteral("the credentials file %1 is empty").arg(path));
    return s;
}

Secret RunPasswordCommand(const QString& command, int timeoutMs)
{
    const QString source = QStringLiteral("PasswordCommand");
    QProcess p;
    // The command's own messages (a prompt, a warning) go where this program's go.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Lets the command ask for something on this program's standard input, such as a passphrase.
    p.setInputChannelMode(QProcess::ForwardedInputChannel);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    if (!p.waitForStarted(10000))
        return Failure(source, QStringLiteral("PasswordCommand could not be started: %1").arg(p.errorString()));
    // The time limit starts only once the shell runs; starting it has its own 10 s.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Gives the killed shell time to be reaped before the QProcess is destroyed.
        p.waitForFinished(5000);
        return Failure(source, QStringLiteral("PasswordCommand did not finish within %1 s").arg(timeoutMs / 1000));
    }
    Secret s;
    s.source = source;
    // Taken before the exit is judged, so that the failure branches can overwrite whatever was
    // printed.
    s.value = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit) {
        Forget(s);
        return Failure(source, QStringLiteral("PasswordCommand was killed by a signal"));
    }
    if (p.exitCode() != 0) {
        Forget(s);
        return Failure(source, QStringLiteral("PasswordCommand exited with status %1").arg(p.exitCode()));
    }
    DropLineEnd(s.value);
    if (s.value.isEmpty())
        return Failure(source, QStringLiteral("PasswordCommand printed nothing"));
    return s;
}

namespace {
// The credential's path, or empty when there is none. lstat counts a symbolic link as present,
// even a dangling one: the file source is then chosen and ReadCredentialsFile reports why the link
// cannot be opened.
QString CredentialsPath()
{
    const QString directory = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (directory.isEmpty())
        return {};
    const QString path = directory + QLatin1Char('/') + QLatin1String(kCredentialName);
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? path : QString();
}
} // namespace

SecretSource ChooseSecretSource(const ImapSettings& settings)
{
    if (!CredentialsPath().isEmpty())
        return SecretSource::CredentialsFile;
    if (!settings.passwordCommand.isEmpty())
        return SecretSource::PasswordCommand;
    return SecretSource::SecretService;
}

Secret FetchSecret(const ImapSettings& settings)
{
    switch (ChooseSecretSource(settings)) {
    case SecretSource::CredentialsFile:
        return ReadCredentialsFile(CredentialsPath());
    case SecretSource::PasswordCommand:
        return RunPasswordCommand(settings.passwordCommand);
    // The Secret Service answers through an event loop, which this function does not run.
    // ObtainSecret handles that source itself and does not call here for it.
    case SecretSource::SecretService:
        break;
    }
    return Failure(QString(), QStringLiteral("no password: set [IMAP] PasswordCommand, hand the password over as the "
                                             "systemd credential %1 (LoadCredential=), or store it in the desktop's "
                                             "Secret Service")
                                  .arg(QLatin1String(kCredentialName)));
}

// data() detaches a QByteArray that is shared, so just this object's bytes are overwritten;
// another Secret copied from it keeps its value.
void Forget(Secret& secret)
{
    if (!secret.value.isEmpty())
        std::memset(secret.value.data(), 0, size_t(secret.value.size()));
    secret.value.clear();
}
