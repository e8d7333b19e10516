#pragma once

#include "store/istore.h"
#include "store/messagelocation.h"
#include "store/storestatus.h"
#include "store/mimeheaders.h"

#include <functional>
#include <vector>

// One message file of a maildir, its header block read when opened (the rest only when a
// Commit needs it); it is its own root body's header set.
class MaildirMessage : public IMimeMessage, public IMimePropertySet {
public:
    // Told where the marked message lies after each Commit that moved it: in the folder at
    // the location given, or (no value) in another folder, so that this one holds it no more.
    using Relocated = std::function<void(const std::optional<MessageLocation>&)>;

    // `head`: the file's first bytes, at least its header block (ReadMessageHead).
    MaildirMessage(QByteArray dir, MessageLocation loc, QByteArray head, Relocated relocated = {});

    std::optional<MimeBodyHandle> GetBody(int location) override;
    IMimePropertySet* BindToObject(MimeBodyHandle body) override;
    StoreStatus Commit(quint32 flags) override;

    std::optional<QString> GetProp(const QString& name, quint32 flags) const override;
    bool AppendProp(const QString& name, quint32 flags, const QString& value) override;

    const MessageLocation& Location() const { return m_loc; }

    // Commit of every message, the writes of those in one maildir made together
    // (WriteMarkedMessages); the marked copies go into `targetDir` when it is given (see
    // IStoreNamespace::CommitMessages), else into each message's own folder. Element i tells
    // messages[i].
    static std::vector<StoreStatus> CommitAll(const std::vector<MaildirMessage*>& messages,
                                              const QByteArray& targetDir = {});

private:
    void Committed(const QByteArray& dir, const MessageLocation& at);

    QByteArray m_dir;
    MessageLocation m_loc;
    QByteArray m_bytes; // the start of the file as read (or as last committed)
    MimeHeaderFields m_fields;
    Relocated m_relocated;
    QList<QByteArray> m_pendingLines;
    // The lines of each Commit since m_bytes was brought up to date, spliced in only when a
    // later Commit needs the bytes: most messages are closed as soon as they are committed.
    QList<QList<QByteArray>> m_committedLines;
};
