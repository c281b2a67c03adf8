#include "Html.h"
#include "Logs.h"
#include "Text.h"

#include <array>
#include <cstring>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

const QString kLinkSeparator = QStringLiteral("://");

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
    case '<':
    case '>':
    case '"':
    case '\'':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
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

}   // namespace

QString HtmlEscape(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    AppendHtmlEscaped(out, text);
    return out;
}

QString TextAreaText(const QString& text)
{
    const bool breakFirst = text.startsWith(QLatin1Char('\r')) || text.startsWith(QLatin1Char('\n'));
    return (breakFirst ? QStringLiteral("\r\n") : QString()) + HtmlEscape(text);
}

namespace {

// The entity of a character that page text escapes; empty for the others.
constexpr QLatin1StringView entityOf(char16_t c)
{
    switch (c) {
    case '&': return QLatin1StringView("&amp;");
    case '<': return QLatin1StringView("&lt;");
    case '>': return QLatin1StringView("&gt;");
    case '"': return QLatin1StringView("&quot;");
    case '\'': return QLatin1StringView("&#39;");
    default: return QLatin1StringView();
    }
}

// How many characters escaping adds to each ASCII character.
constexpr std::array<quint8, 128> ExtraOf = [] {
    std::array<quint8, 128> extra{};
    for (char16_t c = 0; c < 128; ++c)
        extra[c] = quint8(entityOf(c).isEmpty() ? 0 : entityOf(c).size() - 1);
    return extra;
}();

template <typename Unit>
qsizetype escapedLength(const Unit* from, qsizetype size)
{
    qsizetype length = size;
    qsizetype i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time: a block without a character to escape (as
    // most are) adds nothing; the others are counted one by one. The last
    // block ends at the text's end, overlapping the one before it.
    constexpr qsizetype Step = 16 / sizeof(Unit);
    const auto hits = [](const Unit* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const auto is = [&v](char c) {
            if constexpr (sizeof(Unit) == 1)
                return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
            else
                return _mm_cmpeq_epi16(v, _mm_set1_epi16(short(c)));
        };
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_or_si128(is('&'), is('<')), _mm_or_si128(is('>'), is('"'))), is('\'')));
    };
    const auto countFrom = [&](qsizetype j, qsizetype end) {
        for (; j < end; ++j) {
            const char16_t c = char16_t(std::make_unsigned_t<Unit>(from[j]));
            length += c < 128 ? ExtraOf[c] : 0;
        }
    };
    for (; i + Step <= size; i += Step)
        if (hits(from + i))
            countFrom(i, i + Step);
    if (i < size && size >= Step) {
        // Lanes before `i` are counted already.
        const int lanesDone = int(i - (size - Step));
        if (!(unsigned(hits(from + size - Step)) >> (lanesDone * sizeof(Unit))))
            return length;
    }
    countFrom(i, size);
    return length;
#else
    for (; i < size; ++i) {
        const char16_t c = char16_t(std::make_unsigned_t<Unit>(from[i]));
        length += c < 128 ? ExtraOf[c] : 0;
    }
    return length;
#endif
}

template <typename Out, typename Unit>
Out* writeEscaped(Out* to, const Unit* from, qsizetype size, qsizetype escapedLength)
{
    if (escapedLength == size) {
        // Nothing to escape, as is most text: copied (or widened) whole.
        if constexpr (sizeof(Unit) == sizeof(Out)) {
            if (size > 0)
                std::memcpy(to, from, size_t(size) * sizeof(Out));
        } else {
            for (qsizetype i = 0; i < size; ++i)
                to[i] = Out(std::make_unsigned_t<Unit>(from[i]));
        }
        return to + size;
    }
    for (const Unit* end = from + size; from != end; ++from) {
        const auto c = std::make_unsigned_t<Unit>(*from);
        if (c >= 128 || ExtraOf[c] == 0) {
            *to++ = Out(c);
            continue;
        }
        for (const char e : entityOf(char16_t(c)))
            *to++ = Out(e);
    }
    return to;
}

}   // namespace

qsizetype HtmlEscapedLength(QStringView text) { return escapedLength(text.utf16(), text.size()); }
qsizetype HtmlEscapedLength(QLatin1StringView text) { return escapedLength(text.data(), text.size()); }

char16_t* WriteHtmlEscaped(char16_t* to, QStringView text, qsizetype escapedLength)
{
    return writeEscaped(to, text.utf16(), text.size(), escapedLength);
}

char16_t* WriteHtmlEscaped(char16_t* to, QLatin1StringView text, qsizetype escapedLength)
{
    return writeEscaped(to, text.data(), text.size(), escapedLength);
}

char* WriteHtmlEscaped(char* to, QLatin1StringView text, qsizetype escapedLength)
{
    return writeEscaped(to, text.data(), text.size(), escapedLength);
}

void AppendHtmlEscaped(QString& out, QStringView text)
{
    // A view into `out` itself is escaped from a copy: making room may move it.
    const char16_t* own = reinterpret_cast<const char16_t*>(out.constData());
    if (!text.isEmpty() && text.utf16() >= own && text.utf16() < own + out.capacity()) {
        const QString copy = text.toString();
        AppendHtmlEscaped(out, copy);
        return;
    }
    const qsizetype length = HtmlEscapedLength(text);
    const qsizetype at = out.size();
    out.resize(at + length);
    WriteHtmlEscaped(reinterpret_cast<char16_t*>(out.data()) + at, text, length);
}

QString EscapeAngles(QString& text)
{
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

void ParseTag(QString& tmpl, const QString& tagStart, KeyedCollection<QString>& attributes)
{
    if (tagStart.isEmpty())
        return;
    const qsizetype start = IndexOfIgnoringCase(tmpl, tagStart, 0);
    if (start < 0)
        return;
    const qsizetype nameEnd = start + tagStart.size();
    const qsizetype close = tagClose(tmpl, nameEnd);
    if (close < 0)
        return;   // no ">" at all: not a tag we can rebuild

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

    tmpl.replace(start, close + 1 - start, tagStart + QLatin1Char('>'));
}

QString AutoLinkUrls(QString& text, bool activeLinks, bool activeImages)
{
    static const std::array<QLatin1String, 5> imageTypes = {
        QLatin1String(".gif"), QLatin1String(".jpg"), QLatin1String(".jpeg"),
        QLatin1String(".bmp"), QLatin1String(".xbm")};

    // One pass that copies the text out with its links: replaced in
    // place, a long mail with an address on every line was moved whole once
    // an address (minutes for a few megabytes).
    QString out;
    qsizetype copied = 0;         // the text before this is in `out`
    qsizetype replacedEnd = -1;   // where the last address that became a tag ended
    // The walk back from the last separator, reused by the next one when
    // it gets there without meeting a character that ends the walk.
    qsizetype lastSep = -1, lastLeft = -1;
    bool lastInTag = false;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype sep = text.indexOf(kLinkSeparator, pos);
        if (sep < 0)
            break;

        // Walk back to the character that precedes the address. Where an
        // address became a tag, the character before is that tag's ">".
        qsizetype left = sep - 1;
        bool inTag = false;
        while (left >= 0) {
            if (left == replacedEnd - 1) {
                inTag = true;
                break;
            }
            if (left == lastSep - 1) {
                left = lastLeft;
                inTag = lastInTag;
                break;
            }
            const QChar c = text.at(left);
            if (c == QLatin1Char('>') || c == QLatin1Char('"') || c == QLatin1Char('=')) {
                inTag = true;
                break;
            }
            if (isBlankChar(c))
                break;
            --left;
        }
        lastSep = sep;
        lastLeft = left;
        lastInTag = inTag;
        if (inTag) {
            // Inside a tag or an attribute, or right after a tag.
            pos = sep + kLinkSeparator.size();
            continue;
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
            // The page a new window opens gets no hold on this one.
            replacement = QStringLiteral("<a target=_new rel=\"noopener\" href=\"") + shown + QStringLiteral("\">")
                + shown + QStringLiteral("</a>");
        }
        if (replacement.isNull()) {
            pos = end;
            continue;
        }
        if (out.isNull())
            out.reserve(text.size() + text.size() / 4);
        out.append(QStringView(text).mid(copied, begin - copied));
        out.append(replacement);
        copied = end;
        replacedEnd = end;
        pos = end;
    }
    if (!out.isNull()) {
        out.append(QStringView(text).mid(copied));
        text = std::move(out);
    }
    return text;
}

QString NeutraliseScript(QString& text)
{
    static const std::pair<const char*, const char*> steps[] = {
        {"<script", "(script"},
        {"</script>", "(/script)"},
        {"alert (", ""},
        {"alert(", ""},
        {"prompt (", ""},
        {"prompt(", ""},
        {"<px-script", "(px-script"},
    };
    for (const auto& s : steps) {
        const QString pattern = QString::fromLatin1(s.first);
        const QString replacement = QString::fromLatin1(s.second);
        // A removal can join two halves into a new occurrence: repeat until none is left.
        while (text.contains(pattern, Qt::CaseInsensitive))
            ReplaceStr(text, pattern, replacement);
    }
    return text;
}
