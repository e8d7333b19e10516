#include "imapsession.h"

#include "certificatecheck.h"

#include <QHostAddress>
#include <QSslCertificate>

#include <libetpan/libetpan.h>

#include <cerrno>
#include <iconv.h>

namespace {

constexpr time_t kNetworkTimeoutSeconds = 30;

// SNI names the host the certificate is expected for; an address literal is never sent
// as a name (RFC 6066).
void SetServerName(mailstream_ssl_context* context, void* data)
{
    mailstream_ssl_set_server_name(context, static_cast<char*>(data));
}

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
    case MAILIMAP_ERROR_LOGIN:
    case MAILIMAP_ERROR_SASL:
        return QStringLiteral("the server refused the login");
    case MAILIMAP_ERROR_MEMORY:
        return QStringLiteral("out of memory");
    default:
        return QStringLiteral("libetpan error %1").arg(code);
    }
}

QList<QSslCertificate> PeerChain(mailstream* stream)
{
    QList<QSslCertificate> chain;
    carray* certs = stream ? mailstream_get_certificate_chain(stream) : nullptr;
    if (!certs)
        return chain;
    for (unsigned i = 0; i < carray_count(certs); ++i) {
        const auto* der = static_cast<const MMAPString*>(carray_get(certs, i));
        chain << QSslCertificate(QByteArray(der->str, qsizetype(der->len)), QSsl::Der);
    }
    mailstream_certificate_chain_free(certs);
    return chain;
}

} // namespace

QString DecodeFolderName(const QByteArray& wire)
{
    iconv_t cd = iconv_open("UTF-8", "UTF-7-IMAP");
    if (cd == iconv_t(-1))
        return QString::fromUtf8(wire);
    QByteArray in = wire;
    QByteArray out(wire.size() * 4 + 4, '\0');
    char* inp = in.data();
    size_t inLeft = size_t(in.size());
    char* outp = out.data();
    size_t outLeft = size_t(out.size());
    const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    const bool ok = r != size_t(-1) && iconv(cd, nullptr, nullptr, &outp, &outLeft) != size_t(-1);
    iconv_close(cd);
    if (!ok)
        return QString::fromUtf8(wire);
    return QString::fromUtf8(out.constData(), outp - out.constData());
}

ImapSession::ImapSession(ImapSettings settings)
    : m_settings(std::move(settings))
{
}

ImapSession::~ImapSession() { Disconnect(); }

QString ImapSession::Fail(const QString& step, int code)
{
    QString text = QStringLiteral("%1 %2:%3: %4").arg(step, m_settings.host).arg(m_settings.port).arg(CodeText(code));
    // The server's own words, where it gave some (a NO or BAD text, the reason of a BYE).
    if (m_imap && m_imap->imap_response && *m_imap->imap_response)
        text += QStringLiteral(" (the server said: %1)").arg(QString::fromUtf8(m_imap->imap_response).trimmed());
    return text;
}

QString ImapSession::Connect()
{
    Disconnect();
    m_imap = mailimap_new(0, nullptr);
    if (!m_imap)
        return QStringLiteral("out of memory");
    mailimap_set_timeout(m_imap, kNetworkTimeoutSeconds);
    const QByteArray host = m_settings.host.toUtf8();
    const auto port = uint16_t(m_settings.port);
    const bool isAddress = !QHostAddress(m_settings.host).isNull();
    auto callback = isAddress ? nullptr : &SetServerName;
    void* data = const_cast<char*>(host.constData());

    int r = MAILIMAP_NO_ERROR;
    switch (m_settings.security) {
    case ImapSettings::Security::Tls:
        r = mailimap_ssl_connect_with_callback(m_imap, host.constData(), port, callback, data);
        break;
    case ImapSettings::Security::StartTls:
    case ImapSettings::Security::Plain:
        r = mailimap_socket_connect(m_imap, host.constData(), port);
        break;
    }
    if (r != MAILIMAP_NO_ERROR_AUTHENTICATED && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED)
        return Fail(QStringLiteral("connecting to"), r);

    if (m_settings.security == ImapSettings::Security::StartTls) {
        r = mailimap_socket_starttls_with_callback(m_imap, callback, data);
        if (r != MAILIMAP_NO_ERROR)
            return Fail(QStringLiteral("STARTTLS with"), r);
    }

    if (m_settings.security == ImapSettings::Security::Plain) {
        m_security = QStringLiteral("unencrypted");
        return {};
    }
    QList<QSslCertificate> authorities;
    if (!m_settings.caFile.isEmpty()) {
        authorities = QSslCertificate::fromPath(m_settings.caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (authorities.isEmpty())
            return QStringLiteral("[IMAP] CAFile %1 holds no PEM certificate (or cannot be read)").arg(m_settings.caFile);
    }
    const CertificateVerdict verdict =
        CheckServerCertificate(PeerChain(m_imap->imap_stream), m_settings.host, authorities, m_settings.certificateSha256);
    if (!verdict.trusted) {
        const QString why = QStringLiteral("%1:%2: %3").arg(m_settings.host).arg(m_settings.port).arg(verdict.reason);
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
        mailimap_capability_data_free(caps);
    }
    return {};
}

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
        if (!mailimap_has_xoauth2(m_imap))
            return QStringLiteral("%1:%2 does not offer AUTH=XOAUTH2 ([IMAP] Auth)").arg(m_settings.host).arg(m_settings.port);
        r = mailimap_oauth2_authenticate(m_imap, user.constData(), secret.constData());
        break;
    }
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("logging in as %1 at").arg(m_settings.user), r);
    m_loggedIn = true;
    return {};
}

QString ImapSession::ListFolders(QList<ImapFolder>* folders)
{
    if (!m_loggedIn)
        return QStringLiteral("not logged in");
    clist* list = nullptr;
    const int r = mailimap_list(m_imap, "", "*", &list);
    if (r != MAILIMAP_NO_ERROR)
        return Fail(QStringLiteral("listing the folders of"), r);
    folders->clear();
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
        const auto* mb = static_cast<const mailimap_mailbox_list*>(clist_content(it));
        ImapFolder f;
        f.name = DecodeFolderName(QByteArray(mb->mb_name));
        if (mb->mb_delimiter)
            f.delimiter = QChar::fromLatin1(mb->mb_delimiter);
        if (const mailimap_mbx_list_flags* flags = mb->mb_flag) {
            if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
                switch (flags->mbf_sflag) {
                case MAILIMAP_MBX_LIST_SFLAG_MARKED: f.attributes << QStringLiteral("\\Marked"); break;
                case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: f.attributes << QStringLiteral("\\Noselect"); break;
                case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: f.attributes << QStringLiteral("\\Unmarked"); break;
                default: break;
                }
            }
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

void ImapSession::Disconnect()
{
    if (!m_imap)
        return;
    if (m_loggedIn) {
        mailimap_logout(m_imap);
    } else if (m_imap->imap_stream) {
        // Before the login the server may be an impostor: the connection is dropped without
        // another word to it (mailimap_free would say LOGOUT).
        mailstream_close(m_imap->imap_stream);
        m_imap->imap_stream = nullptr;
    }
    mailimap_free(m_imap);
    m_imap = nullptr;
    m_loggedIn = false;
    m_security.clear();
}
