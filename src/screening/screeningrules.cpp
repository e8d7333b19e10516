/*
 * Plain functions on strings: they fill the popup text, match charsets, clean the mark value and
 * decide whether a mark calls for another screening. They read no settings and keep no state, so
 * the caller passes in whatever the answer depends on.
 */
#include "screeningrules.h"

QString FillNotificationText(const QString& templ, const QString& subject, const QString& sender,
                             const QString& charset)
{
    QString text = templ;
    text.replace(QStringLiteral("%Subject%"), subject, Qt::CaseSensitive);
    text.replace(QStringLiteral("%MailFrom%"), sender, Qt::CaseSensitive);
    text.replace(QStringLiteral("%Charset%"), charset, Qt::CaseSensitive);
    return text;
}

bool CharsetBlocked(const QString& charset, const QStringList& blocked)
{
    if (charset.isEmpty())
        return false;
    for (const QString& entry : blocked)
        if (entry.compare(charset, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString MarkHeaderValue(const QString& resultText)
{
    QString clean = resultText;
    for (QChar& c : clean) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            c = QLatin1Char(' ');
    }
    QByteArray bytes = clean.toUtf8();
    if (bytes.size() > kMarkValueLimit) {
        // 510 letters "a" and one "é" make 512 bytes: byte 511 is the second half of "é", so the
        // end moves to 510 and the whole character goes.
        qsizetype end = kMarkValueLimit;
        // Back off to the first byte of the character that would be split.
        while (end > 0 && (uchar(bytes[end]) & 0xC0) == 0x80)
            --end;
        bytes.truncate(end);
    }
    return QString::fromUtf8(bytes);
}

bool ScanTakes(const std::optional<QString>& mark, bool rblEnabled)
{
    if (!mark)
        return true;
    return mark->isEmpty() && rblEnabled;
}
