/*
 * Holds one message's header fields in memory and writes added ones to its maildir file on commit.
 * An appended field is readable at once through m_fields, while its line waits in m_pendingLines.
 * CommitAll groups messages by folder and hands each group to WriteMarkedMessages; a success moves
 * the lines to m_committedLines and records where the file now lies.
 */
#include "store/maildirmessage.h"

#include "store/headerblock.h"
#include "store/maildirsave.h"

#include <map>
#include <utility>

namespace {

bool IsValidFieldName(const QByteArray& name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        // Where char is signed, bytes from 128 up are negative and fail the first test; where it
        // is unsigned, the second catches them.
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

StoreStatus MaildirMessage::Commit(quint32 /*flags*/)
{
    return CommitAll({this}).front();
}

void MaildirMessage::Committed(const QByteArray& dir, const MessageLocation& at)
{
    m_committedLines.append(std::exchange(m_pendingLines, {}));
    const bool left = dir != m_dir;
    m_dir = dir;
    m_loc = at;
    if (m_relocated)
        m_relocated(left ? std::nullopt : std::optional(m_loc));
    if (left)
        m_relocated = {}; // the folder that opened it knows this message no more
}

std::vector<StoreStatus> MaildirMessage::CommitAll(const std::vector<MaildirMessage*>& messages,
                                                   const QByteArray& targetDir)
{
    // A message without pending lines keeps this default status and stays in its folder, even when
    // targetDir is given.
    std::vector<StoreStatus> done(messages.size());
    std::map<QByteArray, std::vector<std::size_t>> byDir; // those with lines to write
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!messages[i]->m_pendingLines.isEmpty())
            byDir[messages[i]->m_dir].push_back(i);
    }
    for (const auto& [dir, which] : byDir) {
        std::vector<MarkRequest> requests;
        for (const std::size_t i : which) {
            MaildirMessage& m = *messages[i];
            // Lines of earlier commits are folded into m_bytes only now, and the exchange keeps a
            // retry from inserting them twice.
            for (const QList<QByteArray>& lines : std::exchange(m.m_committedLines, {}))
                m.m_bytes = InsertHeaderLines(m.m_bytes, lines);
            requests.push_back({m.m_loc, m.m_bytes, m.m_pendingLines, targetDir});
        }
        const std::vector<StoreResult<MessageLocation>> marked = WriteMarkedMessages(dir, requests);
        for (std::size_t k = 0; k < which.size(); ++k) {
            // After a failure the pending lines stay, so the next commit tries them again.
            if (marked[k].value)
                messages[which[k]]->Committed(targetDir.isEmpty() ? dir : targetDir, *marked[k].value);
            done[which[k]] = marked[k].status;
        }
    }
    return done;
}

std::optional<QString> MaildirMessage::GetProp(const QString& name, quint32 flags) const
{
    return m_fields.Get(name, flags);
}

bool MaildirMessage::AppendProp(const QString& name, quint32 /*flags*/, const QString& value)
{
    const QByteArray field = name.toLatin1();
    // toLatin1 turns a character outside Latin-1 into '?', which is valid in a name: "X-Ω" would
    // pass as "X-?" without the UTF-8 comparison.
    if (!IsValidFieldName(field) || name.toLatin1() != name.toUtf8())
        return false;
    QByteArray text = value.toUtf8();
    // A line break in the value would end the field early; "a\r\nb" becomes "a", two spaces, "b".
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
    m_fields.Append(field, text);
    m_pendingLines.append(field + ": " + text);
    return true;
}
