#include "MailText.h"

#include <QStringDecoder>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isLinearSpace(char c) { return c == ' ' || c == '\t'; }

bool isAddressStop(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 32 || u == 127)
        return true;
    switch (u) {
    case '<':
    case '>':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ':':
    case ',':
        return true;
    default:
        return false;
    }
}

}   // namespace

QString ExtractEmailAddress(QString& text)
{
    if (text.isEmpty())
        return QString();
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at < 0)
        return text;
    qsizetype left = at - 1;
    while (left >= 0 && !isAddressStop(text.at(left)))
        --left;
    qsizetype right = at + 1;
    while (right < text.size() && !isAddressStop(text.at(right)))
        ++right;
    text = text.mid(left + 1, right - left - 1);
    return text;
}

QByteArray VDecodeQuotedPrintable(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype lineStart = 0;   // first byte of the current output line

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
            out += c;   // malformed escape: kept as it stands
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
