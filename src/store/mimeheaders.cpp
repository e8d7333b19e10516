#include "store/mimeheaders.h"

#include "store/istore.h"

#include <gmime/gmime.h>

#include <QHash>

#include <iconv.h>
#include <memory>
#include <mutex>

namespace {

void EnsureGMime()
{
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
}

struct GFreeDeleter {
    void operator()(char* p) const { g_free(p); }
};
struct GObjectDeleter {
    void operator()(void* p) const { g_object_unref(p); }
};

// The C library unloads a converter's module when its last descriptor closes, so decoding one
// header after another would load the same module again each time (a dlopen per header). One
// descriptor per charset met stays open for the life of the process, a few dozen at most.
void KeepConverterLoaded(const QByteArray& charset)
{
    constexpr qsizetype kMaxKept = 64;
    static std::mutex mutex;
    // Never destroyed, so the descriptors stay held (and reachable) until the process ends.
    static auto* const kept = new QHash<QByteArray, iconv_t>;
    const QByteArray name = charset.toLower();
    const std::lock_guard lock(mutex);
    if (name.isEmpty() || name.size() > 40 || kept->contains(name) || kept->size() >= kMaxKept)
        return;
    kept->insert(name, iconv_open("UTF-8", g_mime_charset_iconv_name(name.constData())));
}

// The charsets the encoded words of `text` name ("=?charset[*language]?").
void KeepEncodedWordConvertersLoaded(const QByteArray& text)
{
    qsizetype from = 0;
    for (qsizetype at; (at = text.indexOf("=?", from)) >= 0;) {
        const qsizetype end = text.indexOf('?', at + 2);
        if (end < 0)
            return;
        QByteArray charset = text.mid(at + 2, end - at - 2);
        if (const qsizetype star = charset.indexOf('*'); star >= 0)
            charset.truncate(star);
        KeepConverterLoaded(charset);
        from = end + 1;
    }
}

// The bytes as valid UTF-8, NULs as blanks.
QByteArray ToUtf8(QByteArray bytes, const QByteArray& charset)
{
    if (bytes.contains('\0')) // replace() copies shared bytes even when it finds none
        bytes.replace('\0', ' ');
    if (g_utf8_validate(bytes.constData(), bytes.size(), nullptr))
        return bytes;
    if (!charset.isEmpty()) {
        KeepConverterLoaded(charset);
        const char* iconvName = g_mime_charset_iconv_name(charset.constData());
        gsize written = 0;
        std::unique_ptr<char, GFreeDeleter> converted(
            g_convert(bytes.constData(), bytes.size(), "UTF-8", iconvName, nullptr, &written, nullptr));
        if (converted && g_utf8_validate(converted.get(), written, nullptr))
            return QByteArray(converted.get(), written);
    }
    return QString::fromLatin1(bytes).toUtf8();
}

} // namespace

QString DecodeHeaderText(const QByteArray& unfoldedValue, const QByteArray& charset)
{
    EnsureGMime();
    const QByteArray utf8 = ToUtf8(unfoldedValue, charset);
    // GMime gives valid UTF-8 without an encoded word back as it is: most values (every
    // Received field) need no decoder at all.
    if (!utf8.contains("=?"))
        return QString::fromUtf8(utf8).trimmed();
    KeepEncodedWordConvertersLoaded(utf8);
    std::unique_ptr<char, GFreeDeleter> decoded(g_mime_utils_header_decode_text(nullptr, utf8.constData()));
    const QByteArray text = decoded ? ToUtf8(QByteArray(decoded.get()), {}) : utf8;
    return QString::fromUtf8(text).trimmed();
}

std::optional<QString> HeaderParameter(const QByteArray& unfoldedValue, const QByteArray& name,
                                       const QByteArray& charset)
{
    EnsureGMime();
    const qsizetype semicolon = unfoldedValue.indexOf(';');
    if (semicolon < 0)
        return std::nullopt;
    const QByteArray params = ToUtf8(unfoldedValue.mid(semicolon + 1), charset);
    std::unique_ptr<GMimeParamList, GObjectDeleter> list(g_mime_param_list_parse(nullptr, params.constData()));
    if (!list)
        return std::nullopt;
    GMimeParam* param = g_mime_param_list_get_parameter(list.get(), name.constData());
    if (!param)
        return std::nullopt;
    const char* value = g_mime_param_get_value(param);
    return QString::fromUtf8(ToUtf8(QByteArray(value ? value : ""), {})).trimmed();
}

MimeHeaderFields::MimeHeaderFields(const QByteArray& headerBlock)
    : m_fields(SplitHeaderFields(headerBlock))
{
    for (qsizetype i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i].name.compare("Content-Type", Qt::CaseInsensitive) != 0)
            continue;
        // The charset name itself is ASCII; no hint is needed to read it.
        const QByteArray value = UnfoldHeaderValue(m_fields[i].rawValue);
        const std::optional<QString> cs = HeaderParameter(value, "charset", {});
        if (cs)
            m_charset = cs->toLatin1();
        // The hint is used only for bytes that are not UTF-8.
        if (m_charset.isEmpty() || g_utf8_validate(value.constData(), value.size(), nullptr)) {
            m_charsetField = i;
            m_charsetParameter = cs;
        }
        break;
    }
}

std::optional<QString> MimeHeaderFields::Get(const QString& name, quint32 flags) const
{
    QByteArray field = name.toUtf8();
    QByteArray parameter;
    if (field.startsWith("par:")) {
        const QList<QByteArray> parts = field.split(':');
        if (parts.size() != 3)
            return std::nullopt;
        field = parts[1];
        parameter = parts[2];
    }
    QStringList values;
    for (qsizetype i = 0; i < m_fields.size(); ++i) {
        const RawHeaderField& f = m_fields[i];
        if (f.name.compare(field, Qt::CaseInsensitive) != 0)
            continue;
        if (parameter.isEmpty()) {
            values.append(DecodeHeaderText(UnfoldHeaderValue(f.rawValue), m_charset));
        } else if (const auto v = i == m_charsetField && parameter == "charset"
                       ? m_charsetParameter
                       : HeaderParameter(UnfoldHeaderValue(f.rawValue), parameter, m_charset)) {
            values.append(*v);
        }
        if (!(flags & kPropAllInstances) && !values.isEmpty() && !values.last().isEmpty())
            return values.last();
    }
    if (values.isEmpty())
        return std::nullopt;
    return flags & kPropAllInstances ? values.join(QLatin1Char('\n')) : values.first();
}

void MimeHeaderFields::Append(const QByteArray& name, const QByteArray& value)
{
    m_fields.append({name, ' ' + value});
}
