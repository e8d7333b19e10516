/*
 * Sends the text over the session bus as a desktop notification, after asking the service what it
 * supports, and keeps the returned id so that the next call replaces that notification.
 */
#include "desktopnotifications.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";

} // namespace

void DesktopNotifications::Show(const QString& text)
{
    QDBusInterface service(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService),
                           QDBusConnection::sessionBus());
    if (!service.isValid())
        return;
    QString body = text;
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QDBusReply<QStringList> capabilities = service.call(QStringLiteral("GetCapabilities"));
    // Only a service that names body-markup gets the escaped text: there "a < b" goes out as "a
    // &lt; b".
    if (capabilities.isValid() && capabilities.value().contains(QStringLiteral("body-markup")))
        body = body.toHtmlEscaped();
    const QDBusReply<uint> id = service.call(QStringLiteral("Notify"), QStringLiteral("Vellory"), m_lastId,
                                             QStringLiteral("vellory"), QStringLiteral("Vellory"), body,
                                             QStringList(), QVariantMap(), kExpireMs);
    // A failed call leaves the old id in place for the next one to replace.
    if (id.isValid())
        m_lastId = id.value();
}
