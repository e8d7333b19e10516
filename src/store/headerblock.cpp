#include "store/headerblock.h"

#include <algorithm>

namespace {

bool IsFieldNameChar(char c)
{
    return c > 32 && c < 127 && c != ':';
}

// Length of the field name of the line at `line`, 0 when the line is not a field; *colon
// receives the position of its colon.
qsizetype FieldNameLength(const QByteArray& block, qsizetype line, qsizetype lineEnd, qsizetype* colon)
{
    qsizetype i = line;
    while (i < lineEnd && IsFieldNameChar(block[i]))
        ++i;
    const qsizetype nameEnd = i;
    while (i < lineEnd && (block[i] == ' ' || block[i] == '\t'))
        ++i;
    if (nameEnd == line || i >= lineEnd || block[i] != ':')
        return 0;
    *colon = i;
    return nameEnd - line;
}

} // namespace

HeaderEnd LocateHeaderEnd(const QByteArray& message)
{
    HeaderEnd end;
    const QByteArrayView head = QByteArrayView(message).first(std::min(message.size(), kMaxHeadBytes));
    const qsizetype firstLf = head.indexOf('\n');
    end.lineEnd = firstLf > 0 && head[firstLf - 1] == '\r' ? "\r\n" : "\n";
    qsizetype pos = 0;
    while (pos < head.size()) {
        if (head[pos] == '\n' || (head[pos] == '\r' && pos + 1 < head.size() && head[pos + 1] == '\n')) {
            end.insertAt = pos;
            return end;
        }
        const qsizetype lf = head.indexOf('\n', pos);
        if (lf < 0)
            break;
        pos = lf + 1;
    }
    if (message.size() < kMaxHeadBytes) {
        end.insertAt = message.size();
        end.needsLineEndFirst = !message.isEmpty() && !message.endsWith('\n');
        return end;
    }
    // The field that the bound cuts, and any continuation of the one before, may go on
    // beyond it: the last field known to be complete ends where a line that is no
    // continuation starts.
    for (qsizetype q = head.size() - 1; q > 0; --q) {
        if (head[q - 1] == '\n' && head[q] != ' ' && head[q] != '\t') {
            end.insertAt = q;
            return end;
        }
    }
    end.insertAt = 0;
    return end;
}

QByteArray InsertHeaderLines(const QByteArray& message, const QList<QByteArray>& lines)
{
    const HeaderEnd end = LocateHeaderEnd(message);
    QByteArray added;
    if (end.needsLineEndFirst)
        added += end.lineEnd;
    for (const QByteArray& line : lines)
        added += line + end.lineEnd;
    QByteArray out;
    out.reserve(message.size() + added.size());
    out += QByteArrayView(message).first(end.insertAt);
    out += added;
    out += QByteArrayView(message).sliced(end.insertAt);
    return out;
}

bool IsMarkedCopyOf(const QByteArray& copy, const QByteArray& original, const QByteArray& fieldName)
{
    if (copy.size() <= original.size())
        return false;
    const HeaderEnd end = LocateHeaderEnd(original);
    const qsizetype addedSize = copy.size() - original.size();
    const QByteArrayView c(copy);
    const QByteArrayView o(original);
    if (c.first(end.insertAt) != o.first(end.insertAt)
        || c.sliced(end.insertAt + addedSize) != o.sliced(end.insertAt))
        return false;
    QByteArray added = copy.mid(end.insertAt, addedSize);
    if (end.needsLineEndFirst) {
        if (!added.startsWith(end.lineEnd))
            return false;
        added.remove(0, end.lineEnd.size());
    }
    if (!added.endsWith(end.lineEnd))
        return false;
    qsizetype pos = 0;
    while (pos < added.size()) {
        const qsizetype next = added.indexOf(end.lineEnd, pos);
        qsizetype colon = 0;
        const qsizetype n = FieldNameLength(added, pos, next, &colon);
        if (n == 0 || added.mid(pos, n).compare(fieldName, Qt::CaseInsensitive) != 0)
            return false;
        pos = next + end.lineEnd.size();
    }
    return true;
}

QList<RawHeaderField> SplitHeaderFields(const QByteArray& block)
{
    // The line at `pos`: where its text ends (before CR LF or LF); `next` gets where the next
    // line starts.
    const auto lineEnd = [&block](qsizetype pos, qsizetype& next) {
        const qsizetype lf = block.indexOf('\n', pos);
        next = lf < 0 ? block.size() : lf + 1;
        qsizetype end = lf < 0 ? block.size() : lf;
        if (end > pos && block[end - 1] == '\r')
            --end;
        return end;
    };
    const auto continuation = [&block](qsizetype pos) {
        return pos < block.size() && (block[pos] == ' ' || block[pos] == '\t');
    };
    QList<RawHeaderField> fields;
    qsizetype next = 0;
    for (qsizetype pos = 0; pos < block.size(); pos = next) {
        const qsizetype end = lineEnd(pos, next);
        if (end == pos)
            break; // the blank line ends the block
        // A line that is no field is skipped, and so are its continuations: none starts with a
        // character of a field name.
        qsizetype colon = 0;
        const qsizetype n = FieldNameLength(block, pos, end, &colon);
        if (n == 0)
            continue;
        // The value with its continuations, each after a "\n": measured first, so that it is
        // put together in one piece of memory.
        qsizetype size = end - colon - 1;
        qsizetype after = next;
        for (qsizetype q = next; continuation(q); q = after)
            size += 1 + lineEnd(q, after) - q;
        QByteArray value;
        value.reserve(size);
        value += QByteArrayView(block).sliced(colon + 1, end - colon - 1);
        for (qsizetype q = next, following = 0; q < after; q = following) {
            const qsizetype e = lineEnd(q, following);
            value += '\n';
            value += QByteArrayView(block).sliced(q, e - q);
        }
        fields.append({block.mid(pos, n), std::move(value)});
        next = after;
    }
    return fields;
}

QByteArray UnfoldHeaderValue(const QByteArray& rawValue)
{
    // Most values are on one line: they come back shared, not copied. The others are copied
    // a line at a time, not a byte at a time: a scan unfolds every field it asks for.
    qsizetype lf = rawValue.indexOf('\n');
    if (lf < 0)
        return rawValue;
    QByteArray out;
    out.reserve(rawValue.size());
    qsizetype from = 0;
    for (; lf >= 0; from = lf + 1, lf = rawValue.indexOf('\n', from)) {
        const qsizetype end = lf > from && rawValue[lf - 1] == '\r' ? lf - 1 : lf;
        out += QByteArrayView(rawValue).sliced(from, end - from);
    }
    out += QByteArrayView(rawValue).sliced(from);
    return out;
}

bool HasHeaderField(const QByteArray& block, const QByteArray& fieldName)
{
    const QByteArray wanted = fieldName.toLower();
    for (const RawHeaderField& f : SplitHeaderFields(block)) {
        if (f.name.toLower() == wanted)
            return true;
    }
    return false;
}
