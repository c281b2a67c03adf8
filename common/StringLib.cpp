#include "StringLib.h"

#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>

namespace {

bool isTrimChar(QChar c)
{
    switch (c.unicode()) {
    case ' ': case '\t': case '\r': case '\n': case 0:
        return true;
    default:
        return false;
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isLinearSpace(char c) { return c == ' ' || c == '\t'; }

// Splits at CR LF, lone CR and lone LF; joining the parts with CR LF gives
// the text with its line breaks normalised.
QStringList splitLines(const QString& text)
{
    QStringList lines;
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        lines << text.mid(from, i - from);
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        from = i + 1;
    }
    lines << text.mid(from);
    return lines;
}

} // namespace

int VFind(int start, const QString& text, const QString& sought)
{
    if (sought.isEmpty())
        return 0;
    const qsizetype from = qMax(start, 1) - 1;
    if (from >= text.size())
        return 0;
    const qsizetype pos = text.indexOf(sought, from, Qt::CaseInsensitive);
    return pos < 0 ? 0 : int(pos + 1);
}

int VFindLast(const QString& text, const QString& sought)
{
    if (sought.isEmpty())
        return 0;
    const qsizetype pos = text.lastIndexOf(sought, Qt::CaseInsensitive);
    return pos < 0 ? 0 : int(pos + 1);
}

QString VSubstr(const QString& text, int start, int length)
{
    const qsizetype from = qMax(start, 1) - 1;
    if (from >= text.size())
        return QString();
    if (length < 0)
        return text.mid(from);
    return text.mid(from, length);
}

QString VTrim(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimChar(text.at(begin)))
        ++begin;
    while (end > begin && isTrimChar(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString VCleanUp(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (u == '\r' || u == '\n') {
            // One line break each: CR LF, a lone CR or a lone LF.
            if (u == '\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out += QLatin1String("\r\n");
        } else if (u == '\t') {
            out += c;
        } else if (u < 32 || u == 127 || (u >= 0x80 && u <= 0x9F)) {
            // C0 and C1 control characters show as nothing or as garbage.
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

QStringList VWordWrap(const QString& text, int width)
{
    const QStringList paragraphs = splitLines(text);
    if (width <= 0)
        return paragraphs;

    QStringList out;
    for (QString rest : paragraphs) {
        while (rest.size() > width) {
            // The last blank at which the line can break, with something
            // other than blanks before it.
            qsizetype cut = -1;
            for (qsizetype i = qMin<qsizetype>(width, rest.size() - 1); i > 0; --i) {
                if (rest.at(i) == QLatin1Char(' ') && rest.at(i - 1) != QLatin1Char(' ')) {
                    cut = i;
                    break;
                }
            }
            if (cut < 0) {
                // No blank to break at: a word longer than the line is split.
                out << rest.left(width);
                rest = rest.mid(width);
                continue;
            }
            out << rest.left(cut);
            qsizetype next = cut;
            while (next < rest.size() && rest.at(next) == QLatin1Char(' '))
                ++next;
            rest = rest.mid(next);
        }
        out << rest;
    }
    return out;
}

QByteArray VDecodeQuotedPrintable(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype lineStart = 0; // first byte of the current output line

    for (qsizetype i = 0; i < n; ++i) {
        const char c = text.at(i);
        if (c == '=') {
            // A soft line break: "=", optional padding the transport added,
            // then CR LF, LF or the end of the text.
            qsizetype j = i + 1;
            while (j < n && isLinearSpace(text.at(j)))
                ++j;
            if (j == n) {
                i = n;
                break;
            }
            if (text.at(j) == '\n' || (text.at(j) == '\r' && j + 1 < n && text.at(j + 1) == '\n')) {
                i = text.at(j) == '\n' ? j : j + 1;
                lineStart = out.size();
                continue;
            }
            if (i + 2 < n && hexValue(text.at(i + 1)) >= 0 && hexValue(text.at(i + 2)) >= 0) {
                out += char(hexValue(text.at(i + 1)) * 16 + hexValue(text.at(i + 2)));
                i += 2;
                lineStart = out.size();
                continue;
            }
            out += c; // malformed escape: kept as it stands
            continue;
        }
        if (c == '\n' || (c == '\r' && i + 1 < n && text.at(i + 1) == '\n')) {
            // Blanks at the end of an encoded line were added in transport;
            // encoded blanks ("=20") were protected from this by lineStart.
            qsizetype keep = out.size();
            while (keep > lineStart && isLinearSpace(out.at(keep - 1)))
                --keep;
            out.truncate(keep);
            if (c == '\r') {
                out += "\r\n";
                ++i;
            } else {
                out += '\n';
            }
            lineStart = out.size();
            continue;
        }
        out += c;
    }
    return out;
}

QString VDecodeQuotedPrintable(const QString& text)
{
    const QByteArray bytes = VDecodeQuotedPrintable(text.toUtf8());
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(bytes);
    if (!utf8.hasError())
        return decoded;
    return QString::fromLatin1(bytes);
}

bool DxFileExists(const QString& path)
{
    if (path.isEmpty())
        return false;
    return QFileInfo(path).isFile();
}

QString DxReplaceStr(const QString& text, const QString& sought, const QString& replacement)
{
    if (sought.isEmpty())
        return text;
    return QString(text).replace(sought, replacement, Qt::CaseSensitive);
}
