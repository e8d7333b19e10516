/*
 * Runs an IMAP connection to one account through libetpan and turns its C structures into Qt
 * types. Connect() opens the channel and judges the server's certificate, Login() then
 * authenticates, and Select() opens the folder that fetching, flagging and moving act on. Two
 * members carry that order: m_security stays empty until the channel has been accepted, and
 * m_loggedIn gates the folder and message commands. Failures come back as text, mostly built by
 * Fail(), and an empty string means success. Folder names cross the wire in IMAP's modified UTF-7
 * and are converted on the way in and out.
 */
#include "imapsession.h"

#include "certificatecheck.h"

#include <QHostAddress>
#include <QSslCertificate>

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstring>
#include <iconv.h>
#include <optional>

namespace {

// Given to the libetpan session in Connect(). The wait inside Idle() is bounded by its own
// argument instead.
constexpr time_t kNetworkTimeoutSeconds = 30;

// SNI names the host the certificate is expected for; an address literal is never sent
// as a name (RFC 6066).
void SetServerName(mailstream_ssl_context* context, void* data)
{
    // The host bytes come in through the untyped data pointer; Connect() keeps them alive for as
    // long as this callback can run.
    mailstream_ssl_set_server_name(context, static_cast<char*>(data));
}

// Codes without a text of their own, such as a refused SELECT, keep their number in the message;
// Fail() adds the server's explanation where there is one.
QString CodeText(int code)
{
    switch (code) {
    case MAILIMAP_ERROR_CONNECTION_REFUSED:
        return QStringLiteral("the connection could not be made (refused, unreachable or no such host)");
    case MAILIMAP_ERROR_STREAM:
        return QStringLiteral("the connection broke off or timed out");
    case MAILIMAP_ERROR_SSL:
        return QStringLiteral("the TLS handshake failed");
    case MAILIMAP_ERROR_PARSE:
        return QStringLiteral("the server's answer could not be understood");
    case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
        return QStringLiteral("the server does not accept the connection");
    case MAILIMAP_ERROR_STARTTLS:
        return QStringLiteral("the server refused STARTTLS");
    // The two ways of authenticating in Login() report a refusal under different codes, which mean
    // the same to the user.
    case MAILIMAP_ERROR_LOGIN:
    case MAILIMAP_ERROR_SASL:
        return QStringLiteral("the server refused the login");
    case MAILIMAP_ERROR_MEMORY:
        return QStringLiteral("out of memory");
    default:
        return QStringLiteral("libetpan error %1").arg(code);
    }
}

// Gives the certificates in the order libetpan returns them. A missing stream or chain gives an
// empty list, which is then left to CheckServerCertificate() to judge.
QList<QSslCertificate> PeerChain(mailstream* stream)
{
    QList<QSslCertificate> chain;
    carray* certs = stream ? mailstream_get_certificate_chain(stream) : nullptr;
    if (!certs)
        return chain;
    for (unsigned i = 0; i < carray_count(certs); ++i) {
        const auto* der = static_cast<const MMAPString*>(carray_get(certs, i));
        // The QByteArray copies the DER bytes, so the chain can be freed below while the
        // certificates live on.
        chain << QSslCertificate(QByteArray(der->str, qsizetype(der->len)), QSsl::Der);
    }
    mailstream_certificate_chain_free(certs);
    return chain;
}

} // namespace

namespace {

// The bytes converted by iconv; nullopt when they are not valid in `from`.
std::optional<QByteArray> Convert(const char* to, const char* from, const QByteArray& in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1))
        return std::nullopt;
    QByteArray input = in;
    // Room for the growth of a name in UTF-7: a 9-byte "Entwürfe" gets 52 bytes and needs 12 for
    // "Entw&APw-rfe". Should the room ever run out, iconv reports an error and the result is
    // nullopt, not a cut name.
    QByteArray out(in.size() * 4 + 16, '\0');
    char* inp = input.data();
    size_t inLeft = size_t(input.size());
    char* outp = out.data();
    size_t outLeft = size_t(out.size());
    // The second call, without input, writes what the encoding still owes at the end of the text.
    // In modified UTF-7 that closes an open base64 run, so a name that ends in a non-ASCII letter
    // depends on it.
    const bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != size_t(-1) &&
                    iconv(cd, nullptr, nullptr, &outp, &outLeft) != size_t(-1);
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    // outp has moved past the last byte written, so this cuts off the unused zero bytes.
    out.truncate(outp - out.constData());
    return out;
}

// Gives a flag as it is written in the protocol, so that system flags, with their backslash, and
// keywords can be compared as plain strings. A type not listed gives an empty string.
QString FlagText(const mailimap_flag* f)
{
    switch (f->fl_type) {
    case MAILIMAP_FLAG_ANSWERED: return QStringLiteral("\\Answered");
    case MAILIMAP_FLAG_FLAGGED: return QStringLiteral("\\Flagged");
    case MAILIMAP_FLAG_DELETED: return QStringLiteral("\\Deleted");
    case MAILIMAP_FLAG_SEEN: return QStringLiteral("\\Seen");
    case MAILIMAP_FLAG_DRAFT: return QStringLiteral("\\Draft");
    case MAILIMAP_FLAG_KEYWORD: return QString::fromUtf8(f->fl_data.fl_keyword);
    // libetpan holds the name of an extension flag without its backslash, so it is put back here.
    case MAILIMAP_FLAG_EXTENSION: return QLatin1Char('\\') + QString::fromUtf8(f->fl_data.fl_extension);
    default: return {};
    }
}

// The reverse of FlagText() for flags to be stored. System flags are matched without regard to
// case, since IMAP treats them so; other text is sent as a keyword.
mailimap_flag* NewFlag(const QString& text)
{
    const struct { const char* name; mailimap_flag* (*make)(); } system[] = {
        {"\\Answered", mailimap_flag_new_answered}, {"\\Flagged", mailimap_flag_new_flagged},
        {"\\Deleted", mailimap_flag_new_deleted},   {"\\Seen", mailimap_flag_new_seen},
        {"\\Draft", mailimap_flag_new_draft},
    };
    for (const auto& f : system) {
        if (text.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0)
            return f.make();
    }
    // The flag takes ownership of the string and releases it with free(), hence strdup and not a
    // pointer into the temporary QByteArray.
    return mailimap_flag_new_flag_keyword(strdup(text.toUtf8().constData()));
}

// A UID set of runs of consecutive UIDs; the libetpan call that takes it frees nothing, so it
// is freed here.
struct UidSet {
    explicit UidSet(const QList<quint32>& uids)
        : set(mailimap_set_new_empty())
    {
        QList<quint32> sorted = uids;
        std::sort(sorted.begin(), sorted.end());
        for (qsizetype i = 0; i < sorted.size();) {
            qsizetype last = i;
            // Comparing with <= lets duplicates join the run as well: 9, 3, 4, 4, 5 is sorted to
            // 3, 4, 4, 5, 9 and becomes 3:5 and 9. This keeps the command line short for large
            // batches.
            while (last + 1 < sorted.size() && sorted[last + 1] <= sorted[last] + 1)
                ++last;
            mailimap_set_add_interval(set, sorted[i], sorted[last]);
            i = last + 1;
        }
    }
    ~UidSet() { mailimap_set_free(set); }
    // A copy would free the same set twice.
    UidSet(const UidSet&) = delete;
    UidSet& operator=(const UidSet&) = delete;
    mailimap_set* set;
};

// "UID 7", or "UIDs 3, 5, 9" for the messages of one command, in failures.
QString UidsText(const QList<quint32>& uids)
{
    QStringList numbers;
    for (const quint32 uid : uids)
        numbers << QString::number(uid);
    return (uids.size() == 1 ? QStringLiteral("UID ") : QStringLiteral("UIDs ")) + numbers.join(QStringLiteral(", "));
}

} // namespace

// Where the bytes are not valid modified UTF-7, or iconv does not know that encoding, they are
// read as UTF-8, so the folder still gets a name.
QString DecodeFolderName(const QByteArray& wire)
{
    const std::optional<QByteArray> utf8 = Convert("UTF-8", "UTF-7-IMAP", wire);
    return QString::fromUtf8(utf8 ? *utf8 : wire);
}

// Falls back to the UTF-8 bytes when the conversion fails. If iconv lacks the encoding, this and
// DecodeFolderName() both pass names through unchanged, so a listed name still selects its folder.
QByteArray EncodeFolderName(const QString& name)
{
    return Convert("UTF-7-IMAP", "UTF-8", name.toUtf8()).value_or(name.toUtf8());
}

ImapSession::ImapSession(ImapSettings settings)
    : m_settings(std::move(settings))
{
}

ImapSession::~ImapSession()
{
    Disconnect();
    // Sessions run on worker threads, which would otherwise free this state only as they exit.
    ReleaseCertificateCheckThreadState();
}

// Builds texts such as "connecting to HOST:993: the TLS handshake failed"; the step therefore ends
// in a preposition that fits the host. It reads the last response out of m_imap, so it has to be
// called before Disconnect() frees that. It does not close the connection itself.
QString ImapSession::Fail(const QString& step, int code)
{
    QString text = QStringLiteral("%1 %2:%3: %4").arg(step, m_settings.host).arg(m_settings.port).arg(CodeText(code));
    // The server's own words, where it gave some (a NO or BAD text, the reason of a BYE).
    if (m_imap && m_imap->imap_response && *m_imap->imap_response)
        text += QStringLiteral(" (the server said: %1)").arg(QString::fromUtf8(m_imap->imap_response).trimmed());
    return text;
}

// Can be called again on a used session, as it drops the old connection first. The certificate is
// judged before m_security is set, and Login() sends nothing while that is empty.
QString ImapSession::Connect()
{
    Disconnect();
    m_imap = mailimap_new(0, nullptr);
    if (!m_imap)
        return QStringLiteral("out of memory");
    mailimap_set_timeout(m_imap, kNetworkTimeoutSeconds);
    const QByteArray host = m_settings.host.toUtf8();
    const auto port = uint16_t(m_settings.port);
    // For an address literal the callback stays null and no server name is sent.
    const bool isAddress = !QHostAddress(m_settings.host).isNull();
    auto callback = isAddress ? nullptr : &SetServerName;
    // Points into host, which is declared at function level because both the TLS connect and the
    // later STARTTLS call may read it.
    void* data = const_cast<char*>(host.constData());

    int r = MAILIMAP_NO_ERROR;
    switch (m_settings.security) {
    case ImapSettings::Security::Tls:
        r = mailimap_ssl_connect_with_callback(m_imap, host.constData(), port, callback, data);
        break;
    case ImapSettings::Security::StartTls:
    case ImapSettings::Security::Plain:
        // STARTTLS begins on an unencrypted socket as well and is upgraded further down.
        r = mailimap_socket_connect(m_imap, host.constData(), port);
        break;
    }
    // A successful connect is reported by one of these two codes, not by MAILIMAP_NO_ERROR,
    // depending on whether the greeting was already authenticated. Even then m_loggedIn stays
    // false, so Login() is still required.
    if (r != MAILIMAP_NO_ERROR_AUTHENTICATED && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED)
        return Fail(QStringLiteral("connecting to"), r);

    if (m_settings.security == ImapSettings::Security::StartTls) {
        r = mailimap_socket_starttls_with_callback(m_imap, callback, data);
        if (r != MAILIMAP_NO_ERROR)
            return Fail(QStringLiteral("STARTTLS with"), r);
    }

    // There is no certificate to judge on this path. The non-empty m_security is what lets Login()
    // proceed.
    if (m_settings.security == ImapSettings::Security::Plain) {
        m_security = QStringLiteral("unencrypted");
        return {};
    }
    QList<QSslCertificate> authorities;
    if (!m_settings.caFile.isEmpty()) {
        // FixedString takes the path literally, so characters such as * or [ in it are not read as
        // a pattern.
        authorities = QSslCertificate::fromPath(m_settings.caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        // An empty list is also what is passed when no CAFile is set, so going on would quietly
        // ignore the configured file.
        if (authorities.isEmpty())
            return QStringLiteral("[IMAP] CAFile %1 holds no PEM certificate (or cannot be read)").arg(m_settings.caFile);
    }
    // The check covers both the direct TLS connection and the upgraded one, since it reads the
    // chain from the stream as it is now.
    const CertificateVerdict verdict =
        CheckServerCertificate(PeerChain(m_imap->imap_stream), m_settings.host, authorities, m_settings.certificateSha256);
    if (!verdict.trusted) {
        const QString why = QStringLiteral("%1:%2: %3").arg(m_settings.host).arg(m_settings.port).arg(verdict.reason);
        // m_loggedIn is still false here, so the connection is closed without a LOGOUT.
        Disconnect();
        return why;
    }
    m_security = verdict.pinned ? QStringLiteral("TLS, certificate pinned") : QStringLiteral("TLS, certificate verified");
    // The capabilities of the greeting before STARTTLS may have been forged; ask again now
    // that the channel is known to be the server's.
    if (m_settings.security == ImapSettings::Security::StartTls) {
        mailimap_capability_data* caps = nullptr;
        r = mailimap_capability(m_imap, &caps);
        if (r != MAILIMAP_NO_ERROR)
            return Fail(QStringLiteral("CAPABILITY at"), r);
        // The returned list is not read here; later questions go through the session, as in
        // HasCapability().
        mailimap_capability_data_free(caps);
    }
    return {};
}

// Needs a successful Connect(). The test of m_security keeps the secret from being sent over a
// connection whose certificate was not accepted, even though m_imap may still exist after a failed
// step.
QString ImapSession::Login(const QByteArray& secret)
{
    if (!m_imap || m_security.isEmpty())
        return QStringLiteral("not connected");
    const QByteArray user = m_settings.user.toUtf8();
    int r = MAILIMAP_NO_ERROR;
    switch (m_settings.auth) {
    case ImapSettings::Auth::Plain:
        r = mailimap_login(m_imap, user.constData(), secret.constData());
        break;
    case ImapSettings::Auth::XOAuth2:
        // Asked beforehand so that the message points to the Auth setting and does not look like a
        // refused login.
        if (!mailimap_has_xoauth2(m_imap))
            return QStringLiteral("%1:%2 does not offer AUTH=XOAUTH2 ([IMAP] Auth)").arg(m_settings.host).arg(m_settings.port);
        r = mailimap_oauth2_authenticate(m_imap, user.constData(), secret.constData());
        break;
    }
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("logging in as %1 at").arg(m_settings.user), r);
    // Set before the CAPABILITY request: if that fails, an error is returned, but Disconnect()
    // still ends the session with LOGOUT.
    m_loggedIn = true;
    // Servers offer more once a user is logged in (MOVE, UIDPLUS...).
    mailimap_capability_data* caps = nullptr;
    r = mailimap_capability(m_imap, &caps);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("CAPABILITY at"), r);
    mailimap_capability_data_free(caps);
    return {};
}

// Replaces the contents of *folders on success and leaves them alone when the command fails.
QString ImapSession::ListFolders(QList<ImapFolder>* folders)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    clist* list = nullptr;
    // With an empty reference, "*" matches names at all levels of the hierarchy, where "%" would
    // stop at the first delimiter.
    const int r = mailimap_list(m_imap, "", "*", &list);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("listing the folders of"), r);
    folders->clear();
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
        const auto* mb = static_cast<const mailimap_mailbox_list*>(clist_content(it));
        ImapFolder f;
        f.name = DecodeFolderName(QByteArray(mb->mb_name));
        // Zero means that the server named no delimiter; the field then keeps its default.
        if (mb->mb_delimiter)
            f.delimiter = QChar::fromLatin1(mb->mb_delimiter);
        if (const mailimap_mbx_list_flags* flags = mb->mb_flag) {
            // libetpan keeps \Marked, \Noselect and \Unmarked in a single value apart from the
            // other attributes. Both sources end up in the one attribute list.
            if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
                switch (flags->mbf_sflag) {
                case MAILIMAP_MBX_LIST_SFLAG_MARKED: f.attributes << QStringLiteral("\\Marked"); break;
                case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: f.attributes << QStringLiteral("\\Noselect"); break;
                case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: f.attributes << QStringLiteral("\\Unmarked"); break;
                default: break;
                }
            }
            // Special-use attributes such as \Junk arrive here as extension flags, without their
            // backslash.
            for (clistiter* o = clist_begin(flags->mbf_oflags); o; o = clist_next(o)) {
                const auto* of = static_cast<const mailimap_mbx_list_oflag*>(clist_content(o));
                if (of->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS)
                    f.attributes << QStringLiteral("\\Noinferiors");
                else if (of->of_flag_ext)
                    f.attributes << QLatin1Char('\\') + QString::fromUtf8(of->of_flag_ext);
            }
        }
        folders->append(f);
    }
    mailimap_list_result_free(list);
    return {};
}

// Answers from what the session holds, without asking the server. The result can change across
// Login(), which requests the capabilities anew; without a connection it is false.
bool ImapSession::HasCapability(const char* name) const
{
    return m_imap && mailimap_has_extension(m_imap, name);
}

// With examine set, the folder is opened by EXAMINE, which is read-only. On failure *state is not
// touched.
QString ImapSession::Select(const QString& folder, ImapFolderState* state, bool examine)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    const int r = (examine ? mailimap_examine : mailimap_select)(m_imap, EncodeFolderName(folder).constData());
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("selecting %1 at").arg(folder), r);
    // Owned by the libetpan session and replaced by a later selection, so the values are copied
    // out.
    const mailimap_selection_info* info = m_imap->imap_selection_info;
    *state = ImapFolderState();
    state->uidValidity = info->sel_uidvalidity;
    state->uidNext = info->sel_uidnext;
    state->exists = info->sel_exists;
    state->readOnly = info->sel_perm == MAILIMAP_MAILBOX_READONLY;
    if (info->sel_perm_flags) {
        for (clistiter* it = clist_begin(info->sel_perm_flags); it; it = clist_next(it)) {
            // This is the \* entry of PERMANENTFLAGS, by which a server permits new keywords.
            // Keywords that are merely listed by name do not set keywordsAllowed.
            if (static_cast<const mailimap_flag_perm*>(clist_content(it))->fl_type == MAILIMAP_FLAG_PERM_ALL)
                state->keywordsAllowed = true;
        }
    }
    return {};
}

// Asks about a folder without selecting it, so the current selection stays. Only uidNext and
// uidValidity are filled in; the other fields hold their defaults.
QString ImapSession::Status(const QString& folder, ImapFolderState* state)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    mailimap_status_att_list* atts = mailimap_status_att_list_new_empty();
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UIDNEXT);
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UIDVALIDITY);
    mailimap_mailbox_data_status* status = nullptr;
    const int r = mailimap_status(m_imap, EncodeFolderName(folder).constData(), atts, &status);
    mailimap_status_att_list_free(atts);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("STATUS of %1 at").arg(folder), r);
    *state = ImapFolderState();
    // The items are matched by kind, as a server need not return them in the order requested.
    for (clistiter* it = clist_begin(status->st_info_list); it; it = clist_next(it)) {
        const auto* info = static_cast<const mailimap_status_info*>(clist_content(it));
        if (info->st_att == MAILIMAP_STATUS_ATT_UIDNEXT)
            state->uidNext = info->st_value;
        else if (info->st_att == MAILIMAP_STATUS_ATT_UIDVALIDITY)
            state->uidValidity = info->st_value;
    }
    mailimap_mailbox_data_status_free(status);
    return {};
}

// A folder that already exists is refused by the server, and that comes back as an error like any
// other.
QString ImapSession::Create(const QString& folder)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    const int r = mailimap_create(m_imap, EncodeFolderName(folder).constData());
    return r == MAILIMAP_NO_ERROR ? QString() : Fail(QStringLiteral("creating %1 at").arg(folder), r);
}

QString ImapSession::Noop()
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    const int r = mailimap_noop(m_imap);
    return r == MAILIMAP_NO_ERROR ? QString() : Fail(QStringLiteral("NOOP at"), r);
}

// Fetches UID, flags and header block for firstUid to lastUid, both included, from the selected
// folder; a lastUid of 0 leaves the range open. *messages is replaced on success, sorted by UID,
// and may end up empty.
QString ImapSession::FetchHeaders(quint32 firstUid, QList<ImapMessageHeader>* messages, quint32 lastUid)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
    // The lower bound is raised to 1 because 0 is not a valid UID and stands for "*" in a libetpan
    // set. With 40 as the highest UID, asking for 41:* still returns message 40, as a range has no
    // direction in IMAP; the filter below drops it.
    mailimap_set* set = mailimap_set_new_interval(std::max<quint32>(firstUid, 1), lastUid); // 0: first:*
    clist* result = nullptr;
    const int r = mailimap_uid_fetch(m_imap, set, type, &result);
    // The request structures remain the caller's, and are freed before the result is looked at so
    // that the error return does not leak them.
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("fetching headers at"), r);
    messages->clear();
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        const auto* att = static_cast<const mailimap_msg_att*>(clist_content(it));
        ImapMessageHeader m;
        // The parts of one message come in whatever order the server chose: UID and header as
        // static items, flags as a dynamic one.
        for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
            const auto* item = static_cast<const mailimap_msg_att_item*>(clist_content(i));
            if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC) {
                const mailimap_msg_att_static* st = item->att_data.att_static;
                if (st->att_type == MAILIMAP_MSG_ATT_UID)
                    m.uid = st->att_data.att_uid;
                else if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section->sec_body_part)
                    m.header = QByteArray(st->att_data.att_body_section->sec_body_part,
                                          qsizetype(st->att_data.att_body_section->sec_length));
            } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC && item->att_data.att_dyn->att_list) {
                for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
                    const auto* flag = static_cast<const mailimap_flag_fetch*>(clist_content(f));
                    // The other kind is \Recent, which belongs to the session and not to the
                    // message, so it is left out.
                    if (flag->fl_type == MAILIMAP_FLAG_FETCH_OTHER && flag->fl_flag)
                        m.flags << FlagText(flag->fl_flag);
                }
            }
        }
        // "first:*" names the last message even when its UID is below `first`.
        if (m.uid >= firstUid && (lastUid == 0 || m.uid <= lastUid))
            messages->append(m);
    }
    // Uid, header and flags were copied into the messages above, so nothing points into the result
    // any more.
    mailimap_fetch_list_free(result);
    // Servers may answer out of order, while callers work through the messages by UID.
    std::sort(messages->begin(), messages->end(),
              [](const ImapMessageHeader& a, const ImapMessageHeader& b) { return a.uid < b.uid; });
    return {};
}

// Adds to the flags the messages already have, in the selected folder, with one command for the
// whole set.
QString ImapSession::AddFlags(const QList<quint32>& uids, const QStringList& flags)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    mailimap_flag_list* list = mailimap_flag_list_new_empty();
    for (const QString& f : flags)
        mailimap_flag_list_add(list, NewFlag(f));
    // The silent form spares the server's echo of the new flags. The store structure takes over
    // the list, so freeing it below frees the list and its flags too.
    mailimap_store_att_flags* store = mailimap_store_att_flags_new_add_flags_silent(list);
    const UidSet set(uids);
    const int r = mailimap_uid_store(m_imap, set.set, store);
    mailimap_store_att_flags_free(store);
    return r == MAILIMAP_NO_ERROR ? QString() : Fail(QStringLiteral("storing flags on %1 at").arg(UidsText(uids)), r);
}

// *removed tells whether the messages have left the selected folder, which an empty return alone
// does not say: without MOVE and UIDPLUS they are copied and marked \Deleted but remain there.
QString ImapSession::Move(const QList<quint32>& uids, const QString& folder, bool* removed)
{
    *removed = false;
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    const QByteArray target = EncodeFolderName(folder);
    const UidSet set(uids);
    if (HasCapability("MOVE")) {
        const int r = mailimap_uid_move(m_imap, set.set, target.constData());
        if (r != MAILIMAP_NO_ERROR)
            return Fail(QStringLiteral("moving %1 into %2 at").arg(UidsText(uids), folder), r);
        *removed = true;
        return {};
    }
    // The copy comes first, so that a failure here leaves the originals unmarked in their folder.
    int r = mailimap_uid_copy(m_imap, set.set, target.constData());
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("copying %1 into %2 at").arg(UidsText(uids), folder), r);
    const QString flagged = AddFlags(uids, {QStringLiteral("\\Deleted")});
    if (!flagged.isEmpty())
        return flagged;
    // A plain EXPUNGE would also remove messages that someone else had marked \Deleted, so without
    // UIDPLUS the marked ones are left in place.
    if (!HasCapability("UIDPLUS"))
        return {};
    r = mailimap_uid_expunge(m_imap, set.set);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("expunging %1 at").arg(UidsText(uids)), r);
    *removed = true;
    return {};
}

// Waits up to the given seconds for news of the selected folder. *end is written once the wait is
// over; an early error return leaves it as it was.
QString ImapSession::Idle(int seconds, IdleEnd* end)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    if (!mailimap_has_idle(m_imap))
        return QStringLiteral("%1:%2 does not offer IDLE").arg(m_settings.host).arg(m_settings.port);
    // Done once per connection; Disconnect() undoes it. The flag also tells InterruptIdle() that
    // there is something to interrupt.
    if (!m_idleSetUp) {
        if (mailstream_setup_idle(m_imap->imap_stream) < 0)
            return QStringLiteral("IDLE could not be set up");
        m_idleSetUp = true;
    }
    int r = mailimap_idle(m_imap);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("IDLE at"), r);
    // What the server reported right after its continuation (mail that came since the last
    // command) may already lie in the stream's buffer, where a wait on the socket never sees it.
    const int waited = m_imap->imap_stream->read_buffer_len > 0
                           ? MAILSTREAM_IDLE_HASDATA
                           : mailstream_wait_idle(m_imap->imap_stream, seconds);
    switch (waited) {
    case MAILSTREAM_IDLE_HASDATA: *end = IdleEnd::Changed; break;
    case MAILSTREAM_IDLE_TIMEOUT: *end = IdleEnd::TimedOut; break;
    // Takes in a failed wait too, which is reported as an error further down.
    default: *end = IdleEnd::Interrupted; break;
    }
    // IDLE has to be ended however the wait came out, as the server takes no other command until
    // it has received DONE.
    r = mailimap_idle_done(m_imap);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("ending IDLE at"), r);
    if (waited == MAILSTREAM_IDLE_ERROR)
        return QStringLiteral("%1:%2: the connection failed while idle").arg(m_settings.host).arg(m_settings.port);
    return {};
}

// Wakes a wait in Idle(), which then ends as Interrupted. Before the first Idle() and after
// Disconnect() the flag is false, so m_imap is not touched while it may be null.
void ImapSession::InterruptIdle()
{
    if (m_idleSetUp)
        mailstream_interrupt_idle(m_imap->imap_stream);
}

// Can be called repeatedly; without a connection it does nothing. It puts the session back to its
// unconnected state, from which Connect() can start again.
void ImapSession::Disconnect()
{
    if (!m_imap)
        return;
    // Has to come first, while the stream that holds the idle setup still exists.
    if (m_idleSetUp) {
        mailstream_unsetup_idle(m_imap->imap_stream);
        m_idleSetUp = false;
    }
    if (m_loggedIn) {
        mailimap_logout(m_imap);
    } else if (m_imap->imap_stream) {
        // Before the login the server may be an impostor: the connection is dropped without
        // another word to it (mailimap_free would say LOGOUT).
        mailstream_close(m_imap->imap_stream);
        // Keeps mailimap_free() from using the stream that was just closed.
        m_imap->imap_stream = nullptr;
    }
    mailimap_free(m_imap);
    m_imap = nullptr;
    m_loggedIn = false;
    // Otherwise Login() could take the verdict on this connection for one on the next.
    m_security.clear();
}
