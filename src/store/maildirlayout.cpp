/*
 * Searches for an undotted maildir inside the root first and then, for a root called INBOX, among
 * its siblings, returning the first match in name order.
 */
#include "store/maildirlayout.h"

#include "store/maildirstore.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The first maildir directly in `dir` whose name has no leading dot, other than `except`
// and the maildir's own sub-folders.
std::optional<QString> UndottedMaildirIn(const QString& dir, const QString& except)
{
    const QStringList names = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QString path = QDir(dir).filePath(name);
        if (name == QLatin1String("cur") || name == QLatin1String("new") || name == QLatin1String("tmp")
            || path == except)
            continue;
        if (IsMaildir(path))
            return path;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> NonMaildirPlusPlusFolder(const QString& root)
{
    // The sibling search skips the root by comparing path text, so the root needs the same
    // absolute form as the paths built there; otherwise INBOX would be reported as its own
    // sibling.
    const QString absolute = QFileInfo(root).absoluteFilePath();
    if (auto inside = UndottedMaildirIn(absolute, {}))
        return inside;
    if (QFileInfo(absolute).fileName().compare(QLatin1String("INBOX"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return UndottedMaildirIn(QFileInfo(absolute).absolutePath(), absolute);
}
