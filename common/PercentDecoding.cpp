/*
 * Undoes the escapes on raw bytes first and only then reads the result as text, so a character
 * split over several escapes, such as "%C3%A9", comes out as one. The reading is chosen once per
 * call and leads to a loop compiled for it. Utf8OrLatin1 is the text stage of the Lenient reading
 * and also stands on its own.
 */
#include "PercentDecoding.h"
#include "Text.h"

#include <cstring>

namespace {

// The value of a character after "%" when it is taken whatever it is: a hex
// digit's value, else its own code ("+" counts as the space it stands for in
// a form field).
int anyDigit(char c, bool plusIsSpace)
{
    if (plusIsSpace && c == '+')
        c = ' ';
    const int v = HexDigitValue(char16_t(uchar(c)));
    return v >= 0 ? v : c;
}

// One loop for each reading, so that the form fields (every form posted
// comes here) pay for no test of the reading per character.
template <PercentReading R>
QString decode(const char* in, qsizetype n, QByteArray& scratch)
{
    constexpr bool plus = R == PercentReading::Form;
    const auto text = [](const char* bytes, qsizetype size) {
        return R == PercentReading::Lenient ? Utf8OrLatin1(bytes, size) : QString::fromUtf8(bytes, size);
    };
    // A part with neither "%" nor "+" is its bytes as they are: most are.
    qsizetype i = 0;
    while (i < n && in[i] != '%' && !(plus && in[i] == '+'))
        ++i;
    if (i == n)
        return text(in, n);
    // Decoding never lengthens the text, so n bytes are enough and the pointer below stays valid
    // through the loop.
    scratch.resize(n);
    char* out = scratch.data();
    std::memcpy(out, in, size_t(i));
    qsizetype o = i;
    for (; i < n; ++i) {
        const char c = in[i];
        if (c == '%') {
            if constexpr (R == PercentReading::Lenient) {
                // The second "%" is used up here, so "%%41" gives "%41" and not "%A".
                if (i + 1 < n && in[i + 1] == '%') {
                    out[o++] = '%';
                    ++i;
                    continue;
                }
                const int hi = i + 1 < n ? HexDigitValue(char16_t(uchar(in[i + 1]))) : -1;
                const int lo = i + 2 < n ? HexDigitValue(char16_t(uchar(in[i + 2]))) : -1;
                if (hi >= 0 && lo >= 0) {
                    out[o++] = char(hi * 16 + lo);
                    i += 2;
                    continue;
                }
            } else if (i + 2 < n) {
                // Only the low byte is kept: "%G1" is 0x47 << 4 | 1 = 0x471, stored as 0x71, "q".
                // With fewer than two characters left, the "%" is copied as it stands.
                out[o++] = char((anyDigit(in[i + 1], plus) << 4) | anyDigit(in[i + 2], plus));
                i += 2;
                continue;
            }
        }
        out[o++] = plus && c == '+' ? ' ' : c;
    }
    return text(out, o);
}

}   // namespace

QString PercentDecoded(const char* in, qsizetype n, QByteArray& scratch, PercentReading reading)
{
    switch (reading) {
    case PercentReading::Form:
        return decode<PercentReading::Form>(in, n, scratch);
    case PercentReading::Escapes:
        return decode<PercentReading::Escapes>(in, n, scratch);
    case PercentReading::Lenient:
        break;
    }
    return decode<PercentReading::Lenient>(in, n, scratch);
}

QString PercentDecoded(const QByteArray& bytes, PercentReading reading)
{
    QByteArray scratch;
    return PercentDecoded(bytes.constData(), bytes.size(), scratch, reading);
}

QString Utf8OrLatin1(const char* bytes, qsizetype n)
{
    QString out;
    // UTF-16 never needs more units than UTF-8 has bytes (four bytes make two units), so this is
    // enough.
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        const uchar c = uchar(bytes[i]);
        if (c < 0x80) {
            out += QChar(c);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
            min = 0x10000;
        }
        // A length of 0 marks a byte that cannot lead a sequence; a sequence cut off by the end of
        // the input fails too, before any byte past it is read.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            const uchar d = uchar(bytes[i + k]);
            if ((d & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms are refused by `min`: C0 80 would give 0, below 0x80, and so becomes two
        // Latin-1 characters.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out += QChar(c);
            // Only the lead byte is passed over, so E9 20 61 gives "é", then " a".
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += len;
    }
    return out;
}
