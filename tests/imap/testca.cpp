/*
 * Drives the openssl command to build a small certificate authority on disk and to sign server
 * certificates with it. The constructor writes ca.key and ca.pem, which Issue reads back for each
 * signing, so Issue can succeed only after the constructor has. A failed command is logged with
 * its error output and reaches the caller as Ok() being false or as empty paths.
 */
#include "testca.h"

#include "support/process.h"
#include "support/testenv.h"

#include <QDir>

namespace vtest {
namespace {
bool Openssl(const QStringList& args)
{
    const ProcessResult r = RunProcess(QStringLiteral("openssl"), args, 60000);
    if (r.exitCode != 0)
        qWarning("openssl %s failed: %s", qPrintable(args.join(QLatin1Char(' '))), r.err.constData());
    // openssl may write to its error output even when it succeeds, so the exit code alone decides.
    return r.exitCode == 0;
}
} // namespace

TestCa::TestCa(const QString& folder, const QString& commonName)
    : m_folder(folder)
{
    // openssl does not create missing folders.
    QDir().mkpath(folder);
    // -nodes leaves the key unencrypted, so signing in Issue never stops to ask for a passphrase.
    m_ok = Openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), folder + QStringLiteral("/ca.key"),
                    QStringLiteral("-out"), CaPath(), QStringLiteral("-days"), QStringLiteral("30"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName});
}

TestCa::Issued TestCa::Issue(const QString& fileStem, const QStringList& names, int validDays) const
{
    const QString stem = m_folder + QLatin1Char('/') + fileStem;
    // Takes all that follows the first colon, so "DNS:a.test" gives "a.test" and "IP:::1" gives
    // "::1".
    const QString cn = names.value(0).section(QLatin1Char(':'), 1);
    const QString ext = stem + QStringLiteral(".ext");
    if (!WriteFile(ext, QStringLiteral("subjectAltName=%1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
                            .arg(names.join(QLatin1Char(',')))
                            .toUtf8()))
        return {};
    // openssl takes a negative number of days as an end before the start: expired at once.
    if (!Openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                  QStringLiteral("-keyout"), stem + QStringLiteral(".key"), QStringLiteral("-out"), stem + QStringLiteral(".csr"),
                  QStringLiteral("-subj"), QStringLiteral("/CN=") + cn}) ||
        !Openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), stem + QStringLiteral(".csr"),
                  QStringLiteral("-CA"), CaPath(), QStringLiteral("-CAkey"), m_folder + QStringLiteral("/ca.key"),
                  QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), stem + QStringLiteral(".pem"),
                  QStringLiteral("-days"), QString::number(validDays), QStringLiteral("-extfile"), ext}))
        return {};
    return {stem + QStringLiteral(".pem"), stem + QStringLiteral(".key")};
}

} // namespace vtest
