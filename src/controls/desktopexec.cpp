#include "desktopexec.h"

QString UnescapeDesktopValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's': out += u' '; break;
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        case '\\': out += u'\\'; break;
        default: out += c; out += next; break;
        }
    }
    return out;
}

QStringList SplitDesktopExec(const QString& exec)
{
    QStringList args;
    QString current;
    bool inArgument = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == u'\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == u'"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == u'"') {
            quoted = true;
            inArgument = true;
        } else if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inArgument)
                args << current;
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        args << current;
    return args;
}

namespace {

bool IsTargetFieldCode(QChar code)
{
    return code == u'u' || code == u'U' || code == u'f' || code == u'F';
}

} // namespace

QStringList OpenCommandFor(const QString& exec, const QString& url)
{
    QStringList command;
    for (const QString& arg : SplitDesktopExec(exec)) {
        QString expanded;
        bool droppedCode = false;
        for (qsizetype i = 0; i < arg.size(); ++i) {
            if (arg[i] != u'%' || i + 1 == arg.size()) {
                expanded += arg[i];
                continue;
            }
            const QChar code = arg[++i];
            if (IsTargetFieldCode(code)) {
                // The command is cut where the target would go; the URL follows on its own.
                if (!expanded.isEmpty())
                    command << expanded;
                command << url;
                return command;
            }
            if (code == u'%')
                expanded += u'%';
            else
                droppedCode = true;
        }
        if (!expanded.isEmpty() || !droppedCode)
            command << expanded;
    }
    command << url;
    return command;
}
