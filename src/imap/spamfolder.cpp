/*
 * Picks the spam folder by going from the strongest evidence to the weakest: the setting, the
 * special-use attribute, the name, a fixed default. Folders that cannot hold messages are dropped
 * first, so each later step searches the same reduced list and takes its first match.
 */
#include "spamfolder.h"

#include <QStringList>

#include <algorithm>

namespace {

bool Selectable(const ImapFolder& f)
{
    for (const QString& a : f.attributes) {
        if (a.compare(QLatin1String("\\Noselect"), Qt::CaseInsensitive) == 0 ||
            a.compare(QLatin1String("\\NonExistent"), Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

bool HasAttribute(const ImapFolder& f, const char* attribute)
{
    return f.attributes.contains(QLatin1String(attribute), Qt::CaseInsensitive);
}

// With delimiter '.', "INBOX.Junk" gives "Junk". A null delimiter means the server has no
// hierarchy, so the whole name counts.
QString LastLevel(const ImapFolder& f)
{
    return f.delimiter.isNull() ? f.name : f.name.section(f.delimiter, -1);
}

bool NamedForSpam(const ImapFolder& f)
{
    static const QStringList names{QStringLiteral("spam"), QStringLiteral("junk"), QStringLiteral("junk email"),
                                   QStringLiteral("junk e-mail")};
    return names.contains(LastLevel(f), Qt::CaseInsensitive);
}

} // namespace

SpamFolderChoice ChooseSpamFolder(const QList<ImapFolder>& folders, const QString& setting)
{
    QList<ImapFolder> usable;
    for (const ImapFolder& f : folders) {
        if (Selectable(f))
            usable << f;
    }
    if (!setting.isEmpty()) {
        // The full name must match in exact letter case. A setting that names an unselectable
        // folder also gives `exists` false.
        const bool exists = std::any_of(usable.cbegin(), usable.cend(), [&](const ImapFolder& f) { return f.name == setting; });
        return {setting, exists};
    }
    for (const ImapFolder& f : usable) {
        if (HasAttribute(f, "\\Junk"))
            return {f.name, true};
    }
    // A separate pass, so that a \Junk folder late in the list still wins over an earlier one
    // merely named "Spam".
    for (const ImapFolder& f : usable) {
        if (NamedForSpam(f))
            return {f.name, true};
    }
    return {QStringLiteral("Spam"), false};
}
