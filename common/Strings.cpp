#include "Strings.h"

#include "Logs.h"
#include "Registry.h"
#include "RuntimeError.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QTime>
#include <QtNumeric>

#include "Crypto.h"

#include <array>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

const QString kLinkSeparator = QStringLiteral("://");

// The classic text form of a date and time in US English: "7/4/1998" for a
// date at midnight, "3:05:00 PM" for a bare time, both joined by a blank
// otherwise.
QString usDateText(const QDate& d) { return d.toString(QStringLiteral("M/d/yyyy")); }
QString usTimeText(const QTime& t) { return t.toString(QStringLiteral("h:mm:ss AP")); }

// Turns any value into the text that would be shown for it. Sets errNo for
// a null value (InvalidUseOfNull) or one that has no text (TypeMismatch).
QString valueText(const QVariant& value, long& errNo)
{
    errNo = 0;
    if (!value.isValid() || value.isNull()) {
        errNo = ErrNo::InvalidUseOfNull;
        return {};
    }
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
        // 15 significant digits and an upper-case exponent ("1E+20"), so that
        // 0.1 + 0.2 reads "0.3".
        return QString::number(value.toDouble(), 'g', 15).replace(QLatin1Char('e'), QLatin1Char('E'));
    case QMetaType::Float:
        return QString::number(double(value.toFloat()), 'g', 7).replace(QLatin1Char('e'), QLatin1Char('E'));
    case QMetaType::QDate:
        return usDateText(value.toDate());
    case QMetaType::QTime:
        return usTimeText(value.toTime());
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        if (dt.time() == QTime(0, 0))
            return usDateText(dt.date());
        return usDateText(dt.date()) + QLatin1Char(' ') + usTimeText(dt.time());
    }
    default:
        break;
    }
    if (!value.canConvert<QString>()) {
        errNo = ErrNo::TypeMismatch;
        return {};
    }
    return value.toString();
}

bool isAsciiUpper(QChar c) { return c.unicode() >= 'A' && c.unicode() <= 'Z'; }
bool isAsciiLower(QChar c) { return c.unicode() >= 'a' && c.unicode() <= 'z'; }
bool isAsciiDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// Schemes that AutoLinkUrls turns into links; anything else before "://"
// (javascript, data, file, ...) stays text.
bool isLinkableScheme(const QString& scheme)
{
    static const std::array<QLatin1String, 5> schemes = {
        QLatin1String("http"), QLatin1String("https"), QLatin1String("ftp"),
        QLatin1String("news"), QLatin1String("mailto")};
    for (const auto& s : schemes)
        if (scheme.compare(s, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool isBlankChar(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

// A character that ends an address found by AutoLinkUrls (before the
// comma rule, which looks at the next character as well).
bool endsAddress(QChar c)
{
    switch (c.unicode()) {
    case '<': case '>': case '"': case '\'':
    case ' ': case '\t': case '\r': case '\n':
        return true;
    default:
        return false;
    }
}

bool isAddressStop(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 32 || u == 127)
        return true;
    switch (u) {
    case '<': case '>': case ' ': case '"': case '\'':
    case '(': case ')': case ':': case ',':
        return true;
    default:
        return false;
    }
}

bool isAliasChar(QChar c)
{
    if (isAsciiUpper(c) || isAsciiLower(c) || isAsciiDigit(c))
        return true;
    switch (c.unicode()) {
    case ' ': case '-': case '[': case '\\': case ']':
    case '^': case '_': case '{': case '}':
        return true;
    default:
        return false;
    }
}

// The position of the ">" that closes a tag whose name ends just before
// `from`: the first ">" outside a double-quoted value; -1 when there is none.
qsizetype tagClose(const QString& text, qsizetype from)
{
    bool quoted = false;
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (c == QLatin1Char('>') && !quoted)
            return i;
    }
    return -1;
}

} // namespace

qsizetype IndexOfIgnoringCase(QStringView text, QStringView find, qsizetype from)
{
    // The fast path folds ASCII itself and is for short ASCII needles, which
    // is what the templates search for; anything else is Qt's.
    constexpr qsizetype MaxFast = 64;
    const qsizetype n = find.size();
    if (n == 0 || n > MaxFast || from < 0)
        return text.indexOf(find, from, Qt::CaseInsensitive);
    const auto isLetter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    char16_t folded[MaxFast] = {};
    for (qsizetype j = 0; j < n; ++j) {
        const char16_t c = find[j].unicode();
        if (c >= 0x80)
            return text.indexOf(find, from, Qt::CaseInsensitive);
        folded[j] = lower(c);
    }
    const char16_t* h = text.utf16();
    const qsizetype last = text.size() - n;
    if (from > last)
        return -1;
    // Whether the needle is at `i`. A character outside ASCII may fold to an
    // ASCII letter (the Kelvin sign to "k"): Qt decides where one occurs.
    const auto matchesAt = [&](qsizetype i) {
        for (qsizetype j = 0; j < n; ++j) {
            const char16_t c = h[i + j];
            if (c >= 0x80)
                return text.mid(i, n).compare(find, Qt::CaseInsensitive) == 0;
            if (lower(c) != folded[j])
                return false;
        }
        return true;
    };
    // Whether `c` may stand where the needle has `f`: the same character,
    // the other case of a letter, or anything outside ASCII (decided above).
    const auto mayMatch = [&](char16_t c, char16_t f) {
        return c >= 0x80 || (isLetter(f) ? char16_t(c | 0x20) == f : c == f);
    };
    const char16_t f0 = folded[0];
    const char16_t f1 = n > 1 ? folded[1] : folded[0];
    const qsizetype second = n > 1 ? 1 : 0;
    qsizetype i = from;
#ifdef __SSE2__
    // Eight places at a time: those where the first two characters may
    // match are checked whole. For a letter, "c | 0x20" is its lower case,
    // and only its two cases give that value.
    {
        const auto pattern = [&](char16_t f, __m128i& value, __m128i& orMask) {
            value = _mm_set1_epi16(short(f));
            orMask = _mm_set1_epi16(isLetter(f) ? 0x20 : 0);
        };
        __m128i v0, o0, v1, o1;
        pattern(f0, v0, o0);
        pattern(f1, v1, o1);
        const __m128i high = _mm_set1_epi16(short(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        const auto lanes = [&](const char16_t* at, __m128i v, __m128i o) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i same = _mm_cmpeq_epi16(_mm_or_si128(c, o), v);
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(c, high), zero);
            return _mm_or_si128(same, _mm_andnot_si128(ascii, _mm_set1_epi16(-1)));
        };
        // Reading places i .. i + 7 and i + second .. i + second + 7 stays
        // inside the text while i + 7 <= last (last + n - 1 is its end).
        for (; i + 7 <= last; i += 8) {
            const __m128i both = _mm_and_si128(lanes(h + i, v0, o0), lanes(h + i + second, v1, o1));
            unsigned bits = unsigned(_mm_movemask_epi8(both)) & 0x5555u;
            while (bits) {
                const qsizetype at = i + (qsizetype(__builtin_ctz(bits)) >> 1);
                if (matchesAt(at))
                    return at;
                bits &= bits - 1;
            }
        }
    }
#endif
    for (; i <= last; ++i)
        if (mayMatch(h[i], f0) && mayMatch(h[i + second], f1) && matchesAt(i))
            return i;
    return -1;
}

QString ReplaceStr(QString& text, const QString& find, const QString& replacement)
{
    if (find.isEmpty())
        return text;
    qsizetype hit = IndexOfIgnoringCase(text, find);
    if (hit < 0)
        return text;

    // Building the result in one pass gives the same text as replacing in
    // place and searching on behind the inserted text: the inserted text is
    // never searched, and a replacement that contains `find` cannot loop.
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    while (hit >= 0) {
        out.append(QStringView(text).mid(from, hit - from));
        out.append(replacement);
        from = hit + find.size();
        hit = IndexOfIgnoringCase(text, find, from);
    }
    out.append(QStringView(text).mid(from));
    text = out;
    return text;
}

QString ReplaceStrValue(QString& text, const QString& find, const QVariant& replacement)
{
    long errNo = 0;
    const QString repl = valueText(replacement, errNo);
    if (errNo != 0) {
        LogError(QStringLiteral("ReplaceStr"),
                 RuntimeError(errNo, errNo == ErrNo::InvalidUseOfNull
                                         ? QStringLiteral("Invalid use of Null")
                                         : QStringLiteral("Type mismatch")));
        return QString();
    }
    return ReplaceStr(text, find, repl);
}

void ParseTag(QString& tmpl, const QString& tagStart, KeyedCollection<QString>& attributes)
{
    if (tagStart.isEmpty())
        return;
    const qsizetype start = tmpl.indexOf(tagStart, 0, Qt::CaseInsensitive);
    if (start < 0)
        return;
    const qsizetype nameEnd = start + tagStart.size();
    const qsizetype close = tagClose(tmpl, nameEnd);
    if (close < 0)
        return; // no ">" at all: not a tag we can rebuild

    // The attributes run from after the one blank that follows the tag name
    // up to the quote that stands right before the closing ">". A tag that
    // does not end in a quote carries no attributes we read.
    QString attrs;
    if (close > nameEnd && tmpl.at(close - 1) == QLatin1Char('"'))
        attrs = tmpl.mid(nameEnd + 1, close - nameEnd - 1);

    try {
        while (attrs.contains(QLatin1Char('='))) {
            const qsizetype eq = attrs.indexOf(QLatin1Char('='));
            const QString name = attrs.left(eq).trimmed();
            QString value = attrs.mid(eq + 1);
            if (!value.startsWith(QLatin1Char('"'))) {
                // An unquoted value runs to the end of the attributes; the
                // parse cannot go on after it.
                attributes.add(name, value);
                throw RuntimeError(ErrNo::InvalidCall,
                                   QStringLiteral("Attribute value without quotes: ") + name);
            }
            const qsizetype endQuote = value.indexOf(QLatin1Char('"'), 1);
            if (endQuote < 0) {
                attrs.clear();
                value = value.mid(1);
            } else {
                attrs = value.mid(endQuote + 1).trimmed();
                value = value.mid(1, endQuote - 1);
            }
            attributes.add(name, value);
        }
    } catch (const RuntimeError& err) {
        LogError(QStringLiteral("ParseTag"), err);
        return;
    }

    tmpl = tmpl.left(start) + tagStart + QLatin1Char('>') + tmpl.mid(close + 1);
}

QString AutoLinkUrls(QString& text, bool activeLinks, bool activeImages)
{
    static const std::array<QLatin1String, 5> imageTypes = {
        QLatin1String(".gif"), QLatin1String(".jpg"), QLatin1String(".jpeg"),
        QLatin1String(".bmp"), QLatin1String(".xbm")};

    qsizetype pos = 0;
    for (;;) {
        const qsizetype sep = text.indexOf(kLinkSeparator, pos);
        if (sep < 0)
            break;

        // Walk back to the character that precedes the address.
        qsizetype left = sep - 1;
        while (left >= 0) {
            const QChar c = text.at(left);
            if (c == QLatin1Char('>') || c == QLatin1Char('"') || c == QLatin1Char('=') || isBlankChar(c))
                break;
            --left;
        }
        if (left >= 0) {
            const QChar c = text.at(left);
            if (c == QLatin1Char('>') || c == QLatin1Char('"') || c == QLatin1Char('=')) {
                // Inside a tag or an attribute, or right after a tag.
                pos = sep + kLinkSeparator.size();
                continue;
            }
        }
        const qsizetype begin = left + 1;

        qsizetype end = sep + kLinkSeparator.size();
        while (end < text.size()) {
            const QChar c = text.at(end);
            if (endsAddress(c))
                break;
            if (c == QLatin1Char(',') && end + 1 < text.size() && isBlankChar(text.at(end + 1)))
                break;
            ++end;
        }

        const QString scheme = text.mid(begin, sep - begin);
        if (!isLinkableScheme(scheme) || end == sep + kLinkSeparator.size()) {
            pos = end;
            continue;
        }

        const QString address = text.mid(begin, end - begin);
        const QStringView afterFirst = QStringView(address).mid(1);
        bool image = false;
        for (const auto& ext : imageTypes)
            if (afterFirst.contains(ext, Qt::CaseInsensitive)) {
                image = true;
                break;
            }

        QString replacement;
        const QString shown = HtmlEscape(address);
        if (image) {
            if (activeImages)
                replacement = QStringLiteral("<img src=\"") + shown + QStringLiteral("\">");
        } else if (activeLinks) {
            replacement = QStringLiteral("<a target=_new href=\"") + shown + QStringLiteral("\">")
                          + shown + QStringLiteral("</a>");
        }
        if (replacement.isNull()) {
            pos = end;
            continue;
        }
        text.replace(begin, end - begin, replacement);
        pos = begin + replacement.size();
    }
    return text;
}

QString RandomCharOf(const QString& set)
{
    // Drawn by code point so that a character outside the BMP comes whole.
    const QList<uint> chars = set.toUcs4();
    if (chars.isEmpty())
        return QString();
    const uint32_t index = Crypto::randomBelow(uint32_t(chars.size()));
    const char32_t c = char32_t(chars.at(qsizetype(index)));
    return QString::fromUcs4(&c, 1);
}

QString MakeTempPassword()
{
    static const QString defaultSet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    const QString key = Registry::SubKey(QStringLiteral("Email"));
    const QVariant lenValue = ValueGet(key, QStringLiteral("TempPassLen"));
    const QVariant setValue = ValueGet(key, QStringLiteral("TempPassCharSet"));

    qint64 length = 0;
    switch (lenValue.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        length = lenValue.toLongLong();
        break;
    default: {
        bool ok = false;
        const QString t = lenValue.toString().trimmed();
        length = t.toLongLong(&ok);
        if (!ok) {
            const double d = t.toDouble(&ok);
            if (!ok || !qIsFinite(d))
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
            if (d < -32768.5 || d > 32767.5)
                throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
            length = qint64(std::nearbyint(d)); // halves to even
        }
        break;
    }
    }
    // The length is a 16-bit count: a value outside that range is refused
    // rather than turned into a huge allocation.
    if (length < -32768 || length > 32767)
        throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
    if (length == 0)
        length = 10;
    // A temporary password logs in: never shorter than MinTempPasswordLength,
    // whatever the setting says (a negative length included).
    if (length < MinTempPasswordLength)
        length = MinTempPasswordLength;

    // An empty set would give an empty password: it counts as unset.
    QString set = setValue.toString();
    if (set == QLatin1String("0") || set.isEmpty())
        set = defaultSet;

    QString password;
    for (qint64 i = 0; i < length; ++i) {
        const QString c = RandomCharOf(set);
        // No random source: no password at all rather than a short one.
        if (c.isEmpty())
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("No random source for a temporary password"));
        password += c;
    }
    return password;
}

QString MakeAlias(const QString& text)
{
    QString alias;
    alias.reserve(text.size());
    for (QChar c : text)
        if (isAliasChar(c))
            alias += (c == QLatin1Char(' ')) ? QLatin1Char('_') : c;
    return alias.left(32);
}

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

QString StripParentRefs(QString& text)
{
    return ReplaceStr(text, QStringLiteral(".."), QString());
}

QString BoolDigit(bool flag)
{
    return flag ? QStringLiteral("1") : QStringLiteral("0");
}

QString EncodeSpaces(const QString& text)
{
    return QString(text).replace(QLatin1Char(' '), QLatin1String("%20"));
}

QString EscapeAngles(QString& text)
{
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

bool StartsUpper(const QString& text)
{
    return !text.isEmpty() && isAsciiUpper(text.at(0));
}

bool StartsLower(const QString& text)
{
    return !text.isEmpty() && isAsciiLower(text.at(0));
}

bool StartsLetter(const QString& text)
{
    return !text.isEmpty() && (isAsciiUpper(text.at(0)) || isAsciiLower(text.at(0)));
}

QString CleanInput(const QString& text)
{
    QString out = QuotesToApostrophes(text);
    out.remove(QLatin1Char('|'));
    return out;
}

QString QuotesToApostrophes(const QString& text)
{
    return QString(text).replace(QLatin1Char('"'), QLatin1Char('\''));
}

QString TrimTrailingNewlines(QString& text)
{
    qsizetype n = text.size();
    while (n > 0 && (text.at(n - 1) == QLatin1Char('\r') || text.at(n - 1) == QLatin1Char('\n')))
        --n;
    text.truncate(n);
    return text;
}

QString SpacesToPlus(const QString& text)
{
    return QString(text).replace(QLatin1Char(' '), QLatin1Char('+'));
}

QString TrimTrailingCrLf(QString& text)
{
    static const QLatin1String crlf("\r\n");
    qsizetype n = text.size();
    while (n >= 2 && QStringView(text).left(n).endsWith(crlf))
        n -= 2;
    text.truncate(n);
    return text;
}

QString ReplaceSpan(const QString& text, int start, int length, const QString& replacement)
{
    // Positions are clamped to the text, so a start before the first
    // character or past the end, or a negative length, never fails.
    const qsizetype from = qBound<qsizetype>(0, qsizetype(start) - 1, text.size());
    const qsizetype resume = qBound<qsizetype>(from, qsizetype(start) - 1 + length, text.size());
    return text.left(from) + replacement + text.mid(resume);
}

QString HtmlEscape(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default: out += c; break;
        }
    }
    return out;
}
