/*
 * Turns typed text into a range-checked 64-bit integer. WholeNumber checks the written form
 * itself, then hands plain digits to wholeValue, which is exact, or a form that may have a
 * fraction to RoundedNumber, which goes through a double. Both results meet the same range check
 * at the end.
 */
#include "WholeNumber.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// The plain digits of a whole number as a value; nothing beyond 64 bits.
std::optional<qint64> wholeValue(QStringView digits, bool negative)
{
    quint64 v = 0;
    for (const QChar c : digits) {
        const quint64 d = quint64(c.unicode() - '0');
        // Tested before multiplying, so that v * 10 + d cannot wrap around.
        if (v > (std::numeric_limits<quint64>::max() - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    constexpr quint64 mostPositive = quint64(std::numeric_limits<qint64>::max());
    // The negative side reaches one further: 9223372036854775808 passes only with a minus.
    if (v > mostPositive + (negative ? 1 : 0))
        return std::nullopt;
    if (!negative)
        return qint64(v);
    // The lowest value has no positive qint64 to negate, so it is returned directly.
    return v == mostPositive + 1 ? std::numeric_limits<qint64>::min() : -qint64(v);
}

}   // namespace

std::optional<qint64> WholeNumber(const QString& text, qint64 low, qint64 high, NumberSyntax syntax)
{
    const QString t = text.trimmed();
    qsizetype i = 0;
    const bool negative = !t.isEmpty() && t.at(0) == QLatin1Char('-');
    // A sign that is not allowed is not skipped: no digits are then counted and the text is
    // refused below.
    if (syntax.sign && !t.isEmpty() && (negative || t.at(0) == QLatin1Char('+')))
        ++i;
    const qsizetype digitsFrom = i;
    while (i < t.size() && isDigit(t.at(i)))
        ++i;
    const qsizetype digits = i - digitsFrom;
    std::optional<qint64> v;
    if (syntax.fraction) {
        qsizetype fractionDigits = 0;
        if (i < t.size() && t.at(i) == QLatin1Char('.')) {
            ++i;
            for (; i < t.size() && isDigit(t.at(i)); ++i)
                ++fractionDigits;
        }
        if (i != t.size() || (digits == 0 && fractionDigits == 0))
            return std::nullopt;
        v = RoundedNumber(t);
    } else {
        if (i != t.size() || digits == 0 || (syntax.mostDigits > 0 && digits > syntax.mostDigits))
            return std::nullopt;
        v = wholeValue(QStringView(t).mid(digitsFrom), negative);
    }
    if (!v || *v < low || *v > high)
        return std::nullopt;
    return v;
}

std::optional<qint64> RoundedNumber(const QString& number)
{
    bool ok = false;
    const double v = number.toDouble(&ok);
    if (!ok || std::isnan(v))
        return std::nullopt;
    constexpr double limit = 9.0e15;
    // Clamping first keeps the conversion to qint64 defined, even for infinity. In the default
    // rounding mode 2.5 gives 2 and 3.5 gives 4.
    return qint64(std::nearbyint(std::clamp(v, -limit, limit)));
}

bool HasControlChar(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}
