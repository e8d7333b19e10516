/*
 * Checks zone names and returns a message for the first rule broken, or an empty string when all
 * hold. AddZoneRefusal puts its list-specific checks around ZoneNameProblem: the separator before
 * it, the clash with existing entries after it.
 */
#include "zonename.h"

namespace {

constexpr qsizetype kMaxNameLength = 253;
constexpr qsizetype kMaxLabelLength = 63;

// Compares with ASCII ranges, so a letter such as "ä" fails although Unicode counts it as one.
bool LabelCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
}

} // namespace

QString ZoneNameProblem(const QString& name)
{
    QString body = name;
    // Only one dot goes: "a.b." is checked as "a.b", but "a.b.." leaves "a.b.", whose last label
    // is empty and refused. The length limit below therefore doesn't count the one allowed
    // trailing dot.
    if (body.endsWith(u'.'))
        body.chop(1);
    if (body.isEmpty())
        return QStringLiteral("A zone name needs at least one label.");
    if (body.size() > kMaxNameLength)
        return QStringLiteral("A zone name is at most %1 characters long; this one has %2.")
            .arg(kMaxNameLength)
            .arg(body.size());
    for (const QString& label : body.split(u'.')) {
        if (label.isEmpty())
            return QStringLiteral("A zone name has no empty label (two dots in a row, or a dot first).");
        if (label.size() > kMaxLabelLength)
            return QStringLiteral("A label of a zone name is at most %1 characters long; \"%2…\" has %3.")
                .arg(kMaxLabelLength)
                .arg(label.left(12))
                .arg(label.size());
        for (const QChar c : label)
            if (!LabelCharacter(c))
                return c.isSpace() ? QStringLiteral("A zone name holds no blanks.")
                                   : QStringLiteral("A zone name holds only letters, digits, hyphens and dots, not \"%1\".").arg(c);
    }
    return {};
}

QString AddZoneRefusal(const QStringList& entries, const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("Type a zone name to add.");
    if (name.contains(u';'))
        return QStringLiteral("A zone name cannot hold \";\": it separates the zones of the list.");
    if (const QString problem = ZoneNameProblem(name); !problem.isEmpty())
        return problem;
    // The first match in list order decides the message: adding "zen.ex" is refused by an entry
    // "zen.example.org".
    for (const QString& entry : entries)
        if (entry.startsWith(name, Qt::CaseInsensitive))
            return entry.compare(name, Qt::CaseInsensitive) == 0
                       ? QStringLiteral("\"%1\" is in the list already.").arg(entry)
                       : QStringLiteral("\"%1\" in the list begins with this name.").arg(entry);
    return {};
}
