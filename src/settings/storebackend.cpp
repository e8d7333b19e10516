/*
 * Maps the stored backend text to the enum; the empty default for a missing key fails the "imap"
 * comparison like any other text.
 */
#include "storebackend.h"

#include "settings.h"
#include "settingskeys.h"

StoreBackend ParseStoreBackend(const QString& text)
{
    return text.compare(QLatin1String("imap"), Qt::CaseInsensitive) == 0 ? StoreBackend::Imap : StoreBackend::Maildir;
}

StoreBackend ReadStoreBackend()
{
    return ParseStoreBackend(
        ReadSettingText(QString::fromLatin1(Settings::kStore), QString::fromLatin1(Settings::kBackend), QString()));
}
