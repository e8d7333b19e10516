/*
 * Turns the stored texts of the account into a checked ImapSettings, or into an error that names
 * the key at fault. ParseImapSettings asks for one value at a time through the function it is
 * given and returns at the first one it cannot use; ReadImapSettings supplies a function that
 * reads the real settings. The order of the checks matters: the host is needed to judge the
 * security, and the security to choose the default port.
 */
#include "imapsettings.h"

#include "settings/settings.h"
#include "settings/settingskeys.h"

#include <QHostAddress>

namespace {

QString Key(const char* key) { return QString::fromLatin1(key); }

QString Problem(const char* key, const QString& what)
{
    // Both places are filled in one call, so a "%1" inside a value the user typed stays as text.
    return QStringLiteral("[IMAP] %1 %2").arg(Key(key), what);
}

// 64 hex digits, optionally in pairs separated by colons; empty when the text is not one.
QByteArray ParseSha256(QString text)
{
    text.remove(QLatin1Char(':'));
    if (text.size() != 64)
        return {};
    // QByteArray::fromHex skips characters that are not hex digits, so without this check a
    // mistyped pin would become a shorter digest instead of an error. A character outside Latin-1
    // turns into 0 here and is refused too.
    for (const QChar c : text) {
        const char l = c.toLower().toLatin1();
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f')))
            return {};
    }
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

QString FormatSha256(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

ImapSettingsResult ParseImapSettings(const std::function<QString(const char* key)>& stored)
{
    using namespace Settings;
    ImapSettingsResult r;
    ImapSettings& s = r.settings;
    // Gives back a copy of the result as filled so far, so after an error the settings are only
    // partly read: check `error` first.
    auto fail = [&r](const QString& why) {
        r.error = why;
        return r;
    };

    s.host = stored(kHost);
    if (s.host.isEmpty())
        return fail(Problem(kHost, QStringLiteral("is not set")));
    s.user = stored(kUser);
    if (s.user.isEmpty())
        return fail(Problem(kUser, QStringLiteral("is not set")));

    const QString security = stored(kSecurity);
    if (security.isEmpty() || security.compare(QLatin1String("tls"), Qt::CaseInsensitive) == 0)
        s.security = ImapSettings::Security::Tls;
    else if (security.compare(QLatin1String("starttls"), Qt::CaseInsensitive) == 0)
        s.security = ImapSettings::Security::StartTls;
    else if (security.compare(QLatin1String("plain"), Qt::CaseInsensitive) == 0)
        s.security = ImapSettings::Security::Plain;
    else
        return fail(Problem(kSecurity, QStringLiteral("must be tls or starttls, not \"%1\"").arg(security)));
    // Unencrypted, the password crosses the network readable: only a server on this machine
    // (a local Dovecot, a tunnel's end) may be spoken to that way.
    if (s.security == ImapSettings::Security::Plain && !QHostAddress(s.host).isLoopback())
        return fail(Problem(kSecurity, QStringLiteral("plain is allowed only towards 127.0.0.1 (or ::1): it would "
                                                      "send the password to %1 unencrypted")
                                           .arg(s.host)));

    const QString port = stored(kPort);
    if (port.isEmpty()) {
        s.port = s.security == ImapSettings::Security::Tls ? 993 : 143;
    } else {
        bool ok = false;
        s.port = port.toInt(&ok);
        // "abc" fails the conversion, while 70000 converts and is stopped by the range.
        if (!ok || s.port < 1 || s.port > 65535)
            return fail(Problem(kPort, QStringLiteral("must be a number from 1 to 65535, not \"%1\"").arg(port)));
    }

    const QStringList folders = SplitSettingList(stored(kFolders));
    // A list without entries keeps the default, so `folders` holds at least one name.
    if (!folders.isEmpty())
        s.folders = folders;
    s.spamFolder = stored(kSpamFolder);
    s.caFile = stored(kCAFile);
    s.passwordCommand = stored(kPasswordCommand);

    const QString auth = stored(kAuth);
    if (auth.isEmpty() || auth.compare(QLatin1String("plain"), Qt::CaseInsensitive) == 0)
        s.auth = ImapSettings::Auth::Plain;
    else if (auth.compare(QLatin1String("xoauth2"), Qt::CaseInsensitive) == 0)
        s.auth = ImapSettings::Auth::XOAuth2;
    else
        return fail(Problem(kAuth, QStringLiteral("must be plain or xoauth2, not \"%1\"").arg(auth)));

    const QString keywords = stored(kKeywords);
    // Only the exact texts count: "true" or "yes" is an error, not a way to say 1.
    if (keywords == QLatin1String("0"))
        s.keywords = false;
    else if (!keywords.isEmpty() && keywords != QLatin1String("1"))
        return fail(Problem(kKeywords, QStringLiteral("must be 0 or 1, not \"%1\"").arg(keywords)));

    const QString pin = stored(kCertificateSha256);
    // A malformed pin must be an error, because an empty digest means that none is pinned.
    if (!pin.isEmpty()) {
        s.certificateSha256 = ParseSha256(pin);
        if (s.certificateSha256.isEmpty())
            return fail(Problem(kCertificateSha256,
                                QStringLiteral("must be a SHA-256 as 64 hex digits (colons allowed), not \"%1\"").arg(pin)));
    }
    return r;
}

ImapSettingsResult ReadImapSettings()
{
    SettingsSnapshot snapshot;
    return ParseImapSettings([](const char* key) { return ReadSettingText(Key(Settings::kIMAP), Key(key), QString()); });
}
