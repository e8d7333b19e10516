#pragma once

#include "store/headerblock.h"

#include <QString>

#include <optional>

// Header values as text: RFC 2047 encoded words and RFC 2231 parameters decoded with GMime.
// Raw 8-bit bytes that are not UTF-8 are read in `charset` when iconv knows it, else as
// ISO-8859-1, so no byte is ever dropped. NUL bytes read as blanks.

// An unfolded raw value as text, blanks around it trimmed.
QString DecodeHeaderText(const QByteArray& unfoldedValue, const QByteArray& charset);

// The parameter `name` of a structured field value ("text/plain; charset=\"x\""), decoded;
// std::nullopt when it is not there.
std::optional<QString> HeaderParameter(const QByteArray& unfoldedValue, const QByteArray& name,
                                       const QByteArray& charset);

// The parsed header block of one message, answering the store's property names.
class MimeHeaderFields {
public:
    explicit MimeHeaderFields(const QByteArray& headerBlock);

    // See IMimePropertySet::GetProp.
    std::optional<QString> Get(const QString& name, quint32 flags) const;
    void Append(const QByteArray& name, const QByteArray& value);

private:
    QList<RawHeaderField> m_fields;
    QByteArray m_charset; // the Content-Type charset parameter as bytes, for 8-bit text
    // The field m_charset was read from, and that parameter as Get gives it, when the field is
    // such that reading the parameter with m_charset gives what reading it without did (no
    // 8-bit text): screening asks for it once more, and parsing a parameter list costs more
    // than all else Get does. -1 when not known.
    qsizetype m_charsetField = -1;
    std::optional<QString> m_charsetParameter;
};
