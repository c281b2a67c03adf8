#include "MailText.h"
#include "Text.h"

#include <QStringDecoder>
#include <cstring>

namespace {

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

QString MailboxKey(const QString& address)
{
    const QString text = address.trimmed().toCaseFolded();
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return text;
    QString local = text.left(at);
    const QChar open = local.isEmpty() ? QChar() : local.front();
    if (local.size() >= 2 && (open == QLatin1Char('"') || open == QLatin1Char('\'')) && local.back() == open) {
        QString inner;
        for (qsizetype i = 1; i + 1 < local.size(); ++i) {
            if (local.at(i) == QLatin1Char('\\') && i + 2 < local.size())
                ++i;
            inner += local.at(i);
        }
        local = inner;
    }
    // "box+tag" reaches "box"; a local part that begins with "+" is its own.
    const qsizetype plus = local.indexOf(QLatin1Char('+'));
    if (plus > 0)
        local.truncate(plus);
    return local + text.mid(at);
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
            if (i + 2 < n && HexDigitValue(text.at(i + 1)) >= 0 && HexDigitValue(text.at(i + 2)) >= 0) {
                out += char(HexDigitValue(text.at(i + 1)) * 16 + HexDigitValue(text.at(i + 2)));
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

// ---- the SMTP path grammar ----

namespace {

bool isAtext(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}
bool isLetDig(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Each reader takes what its rule matches from `p` and returns where it
// stopped, or nullptr when the rule does not match there.
using Cursor = const char*;

Cursor domain(Cursor p, Cursor end)
{
    const Cursor start = p;
    for (;;) {
        if (p == end || !isLetDig(*p))
            return nullptr;
        Cursor last = p++;
        while (p < end && (isLetDig(*p) || *p == '-')) {
            if (isLetDig(*p))
                last = p;
            ++p;
        }
        if (last != p - 1)   // a sub-domain ends in a letter or digit
            return nullptr;
        if (p == end || *p != '.')
            break;
        ++p;
    }
    return p - start <= 255 ? p : nullptr;
}

Cursor addressLiteral(Cursor p, Cursor end)
{
    if (p == end || *p != '[')
        return nullptr;
    const Cursor start = ++p;
    while (p < end && *p >= 33 && *p <= 126 && *p != '[' && *p != ']' && *p != '\\')
        ++p;
    return p > start && p < end && *p == ']' ? p + 1 : nullptr;
}

Cursor localPart(Cursor p, Cursor end)
{
    const Cursor start = p;
    if (p < end && *p == '"') {
        ++p;
        while (p < end && *p != '"') {
            if (*p == '\\') {
                if (++p == end || *p < 32 || *p > 126)
                    return nullptr;
            } else if (*p < 32 || *p > 126) {
                return nullptr;
            }
            ++p;
        }
        if (p == end)
            return nullptr;
        ++p;
    } else {
        for (;;) {
            const Cursor atom = p;
            while (p < end && isAtext(*p))
                ++p;
            if (p == atom)
                return nullptr;
            if (p == end || *p != '.')
                break;
            ++p;
        }
    }
    return p - start <= 64 ? p : nullptr;
}

Cursor mailbox(Cursor p, Cursor end)
{
    p = localPart(p, end);
    if (!p || p == end || *p != '@')
        return nullptr;
    ++p;
    return p < end && *p == '[' ? addressLiteral(p, end) : domain(p, end);
}

}   // namespace

qsizetype ParseReversePath(const QByteArray& text, QByteArray* out)
{
    const Cursor begin = text.constData();
    const Cursor end = begin + text.size();
    if (begin == end || *begin != '<')
        return -1;
    Cursor p = begin + 1;
    if (p < end && *p == '>') {
        out->clear();
        return 2;
    }
    // A source route: "@one,@two:".
    if (p < end && *p == '@') {
        for (;;) {
            p = domain(p + 1, end);
            if (!p || p == end)
                return -1;
            if (*p == ':') {
                ++p;
                break;
            }
            if (*p != ',' || p + 1 == end || p[1] != '@')
                return -1;
            ++p;
        }
    }
    const Cursor box = p;
    p = mailbox(p, end);
    if (!p || p == end || *p != '>' || p - begin > 256)
        return -1;
    *out = QByteArray(box, p - box);
    return p + 1 - begin;
}

bool IsSmtpMailbox(const QByteArray& text)
{
    const Cursor end = text.constData() + text.size();
    return !text.isEmpty() && mailbox(text.constData(), end) == end;
}
