#pragma once

#include "store/istore.h"
#include "store/maildirfiles.h"
#include "store/mimeheaders.h"

// One message file of a maildir, read when opened; it is its own root body's header set.
class MaildirMessage : public IMimeMessage, public IMimePropertySet {
public:
    MaildirMessage(QByteArray dir, MessageLocation loc, QByteArray bytes);

    std::optional<MimeBodyHandle> GetBody(int location) override;
    IMimePropertySet* BindToObject(MimeBodyHandle body) override;
    bool Commit(quint32 flags) override;

    std::optional<QString> GetProp(const QString& name, quint32 flags) const override;
    bool AppendProp(const QString& name, quint32 flags, const QString& value) override;

    const MessageLocation& Location() const { return m_loc; }

private:
    QByteArray m_dir;
    MessageLocation m_loc;
    QByteArray m_bytes;
    MimeHeaderFields m_fields;
    QList<QByteArray> m_pendingLines;
};
