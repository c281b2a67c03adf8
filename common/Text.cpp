#include "Text.h"

#include <QList>
#include <QtNumeric>

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PX_WIDE_SCAN 1
#endif

namespace {

bool isAsciiUpper(QChar c) { return c.unicode() >= 'A' && c.unicode() <= 'Z'; }

bool isAsciiLower(QChar c) { return c.unicode() >= 'a' && c.unicode() <= 'z'; }

bool isAsciiDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

bool isAliasChar(QChar c)
{
    if (isAsciiUpper(c) || isAsciiLower(c) || isAsciiDigit(c))
        return true;
    switch (c.unicode()) {
    case ' ':
    case '-':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '_':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

bool isTrimChar(QChar c)
{
    switch (c.unicode()) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case 0:
        return true;
    default:
        return false;
    }
}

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

#ifdef PX_WIDE_SCAN
// Of the 16 characters at `at`, those that may stand where the needle has
// `value`: for a letter, "c | 0x20" is its lower case, and only its two
// cases give that value; a character outside ASCII may match anything.
__attribute__((target("avx2"))) inline __m256i mayStartWide(const char16_t* at, __m256i value, __m256i orMask)
{
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i same = _mm256_cmpeq_epi16(_mm256_or_si256(c, orMask), value);
    const __m256i ascii = _mm256_cmpeq_epi16(_mm256_and_si256(c, _mm256_set1_epi16(short(0xFF80))), _mm256_setzero_si256());
    return _mm256_or_si256(same, _mm256_xor_si256(ascii, _mm256_set1_epi16(-1)));
}

// Sixteen places at a time on processors that have AVX2: the places from
// `i` where the needle's first character and the one at `second` after it
// may match are checked whole with `matchesAt`. Returns the first whole
// match, or -1 with `i` at the first place not yet looked at.
template <typename Match>
__attribute__((target("avx2"))) qsizetype scanWide(const char16_t* h, qsizetype& i, qsizetype last, qsizetype second,
                                                   char16_t f0, bool letter0, char16_t f1, bool letter1, const Match& matchesAt)
{
    const __m256i v0 = _mm256_set1_epi16(short(f0));
    const __m256i o0 = _mm256_set1_epi16(letter0 ? 0x20 : 0);
    const __m256i v1 = _mm256_set1_epi16(short(f1));
    const __m256i o1 = _mm256_set1_epi16(letter1 ? 0x20 : 0);
    // Reading places i .. i + 15 and i + second .. i + second + 15 stays
    // inside the text while i + 15 <= last (last + second is within it).
    for (; i + 15 <= last; i += 16) {
        const __m256i both = _mm256_and_si256(mayStartWide(h + i, v0, o0), mayStartWide(h + i + second, v1, o1));
        unsigned bits = unsigned(_mm256_movemask_epi8(both)) & 0x55555555u;
        while (bits) {
            const qsizetype at = i + (qsizetype(__builtin_ctz(bits)) >> 1);
            if (matchesAt(at))
                return at;
            bits &= bits - 1;
        }
    }
    return -1;
}

bool hasWideScan()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}   // namespace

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
    // The first and the last character of the needle are looked for
    // together: in a template, "<" followed by a letter is everywhere, while
    // a needle's last character in its place is rare.
    const qsizetype second = n - 1;
    const char16_t f0 = folded[0];
    const char16_t f1 = folded[second];
    qsizetype i = from;
#ifdef PX_WIDE_SCAN
    if (hasWideScan()) {
        const qsizetype at = scanWide(h, i, last, second, f0, isLetter(f0), f1, isLetter(f1), matchesAt);
        if (at >= 0)
            return at;
    }
#endif
#ifdef __SSE2__
    // Eight places at a time: those where the first and last characters may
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

QString ReplaceSpan(const QString& text, int start, int length, const QString& replacement)
{
    // Positions are clamped to the text, so a start before the first
    // character or past the end, or a negative length, never fails.
    const qsizetype from = qBound<qsizetype>(0, qsizetype(start) - 1, text.size());
    const qsizetype resume = qBound<qsizetype>(from, qsizetype(start) - 1 + length, text.size());
    return text.left(from) + replacement + text.mid(resume);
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

QString BoolDigit(bool flag)
{
    return flag ? QStringLiteral("1") : QStringLiteral("0");
}

QString EncodeSpaces(const QString& text)
{
    return QString(text).replace(QLatin1Char(' '), QLatin1String("%20"));
}

QString SpacesToPlus(const QString& text)
{
    return QString(text).replace(QLatin1Char(' '), QLatin1Char('+'));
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

QString TrimTrailingCrLf(QString& text)
{
    static const QLatin1String crlf("\r\n");
    qsizetype n = text.size();
    while (n >= 2 && QStringView(text).left(n).endsWith(crlf))
        n -= 2;
    text.truncate(n);
    return text;
}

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

QString DxReplaceStr(const QString& text, const QString& sought, const QString& replacement)
{
    if (sought.isEmpty())
        return text;
    return QString(text).replace(sought, replacement, Qt::CaseSensitive);
}

bool HoldsInvisible(const QString& text)
{
    for (const char32_t c : text.toUcs4())
        if (QChar::category(c) == QChar::Other_Format)
            return true;
    return false;
}

QString LoginKey(const QString& login) { return login.normalized(QString::NormalizationForm_KC).toCaseFolded(); }
