#include "store/maildirmessage.h"

#include "store/headerblock.h"

namespace {

bool IsValidFieldName(const QByteArray& name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        if (c <= 32 || c >= 127 || c == ':')
            return false;
    }
    return true;
}

} // namespace

MaildirMessage::MaildirMessage(QByteArray dir, MessageLocation loc, QByteArray head, Relocated relocated)
    : m_dir(std::move(dir)),
      m_loc(std::move(loc)),
      m_bytes(std::move(head)),
      m_fields(m_bytes.left(LocateHeaderEnd(m_bytes).insertAt)),
      m_relocated(std::move(relocated))
{
}

std::optional<MimeBodyHandle> MaildirMessage::GetBody(int location)
{
    if (location != kRootBody)
        return std::nullopt;
    return kRootBody;
}

IMimePropertySet* MaildirMessage::BindToObject(MimeBodyHandle body)
{
    return body == kRootBody ? this : nullptr;
}

bool MaildirMessage::Commit(quint32 /*flags*/)
{
    if (m_pendingLines.isEmpty())
        return true;
    const auto marked = WriteMarkedMessage(m_dir, m_loc, m_bytes, m_pendingLines);
    if (!marked)
        return false;
    m_bytes = InsertHeaderLines(m_bytes, m_pendingLines);
    m_pendingLines.clear();
    m_loc = *marked;
    if (m_relocated)
        m_relocated(m_loc);
    return true;
}

std::optional<QString> MaildirMessage::GetProp(const QString& name, quint32 flags) const
{
    return m_fields.Get(name, flags);
}

bool MaildirMessage::AppendProp(const QString& name, quint32 /*flags*/, const QString& value)
{
    const QByteArray field = name.toLatin1();
    if (!IsValidFieldName(field) || name.toLatin1() != name.toUtf8())
        return false;
    QByteArray text = value.toUtf8();
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
    m_fields.Append(field, text);
    m_pendingLines.append(field + ": " + text);
    return true;
}
