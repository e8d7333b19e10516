/*
 * Turns the built-in tab-separated table into the list of character sets, keeping the table's
 * order and duplicate names.
 */
#include "mailcharsets.h"

#include <QFile>

QList<MailCharset> ParseMailCharsets(const QString& table)
{
    QList<MailCharset> charsets;
    for (const QString& line : table.split(u'\n')) {
        // With CR LF line ends the CR would otherwise stay in the description and make blank lines
        // look filled.
        const QString row = line.endsWith(u'\r') ? line.chopped(1) : line;
        if (row.isEmpty() || row.startsWith(u'#'))
            continue;
        const QStringList fields = row.split(u'\t');
        // An empty description is accepted, an empty name is not.
        if (fields.size() < 3 || fields[1].isEmpty())
            continue;
        charsets.append({fields[1], fields[2]});
    }
    return charsets;
}

QList<MailCharset> LoadMailCharsets()
{
    QFile file(QStringLiteral(":/vellory/mail-charsets.tsv"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return ParseMailCharsets(QString::fromUtf8(file.readAll()));
}
