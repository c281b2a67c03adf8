// Whole numbers typed into fields, in the forms the fields allow.
#include "common/WholeNumber.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Runs each text through WholeNumber with its own syntax and inclusive bounds. A refused text
// gives an empty optional, which keeps it apart from a valid 0 such as the one ".5" rounds to.
TEST(WholeNumberTest, FormsAndRanges)
{
    constexpr NumberSyntax any{};
    // Members left out keep their defaults, which accept a sign but no fraction. Leading zeros
    // count towards mostDigits, so "00001" passes here and "000001" does not; the sign is not
    // counted, as "-0000000001" shows for ten digits.
    constexpr NumberSyntax unsigned5{.sign = false, .mostDigits = 5};
    constexpr NumberSyntax signed10{.sign = true, .mostDigits = 10};
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The twenty nines come back as
    // the upper bound here, whereas plain syntax refuses a number that is too large.
    constexpr NumberSyntax fraction{.fraction = true};
    constexpr std::nullopt_t none = std::nullopt;
    // The extreme values check that one step past either end is refused instead of wrapping round.
    constexpr qint64 least = std::numeric_limits<qint64>::min(), most = std::numeric_limits<qint64>::max();
    struct Case {
        const char16_t* text;
        NumberSyntax syntax;
        qint64 low, high;
        std::optional<qint64> expected;
    } cases[] = {
        {u" 42\t", any, 0, 100, 42},
        {u"+7", any, 0, 100, 7},
        {u"-7", any, -10, 100, -7},
        {u"-7", any, 0, 100, none},
        {u"", any, 0, 100, none},
        {u"4 2", any, 0, 100, none},
        {u"0x10", any, 0, 100, none},
        {u"\u22127", any, -10, 100, none},   // the minus sign is no "-"
        {u"\uff17", any, 0, 100, none},      // a full-width digit
        {u"000000000007", any, 0, 100, 7},
        {u"-9223372036854775808", any, least, 0, least},
        {u"-9223372036854775809", any, least, 0, none},
        {u"9223372036854775807", any, 0, most, most},
        {u"9223372036854775808", any, 0, most, none},
        {u"+1", unsigned5, 0, 9, none},
        {u"00001", unsigned5, 0, 9, 1},
        {u"000001", unsigned5, 0, 9, none},
        {u"-0000000001", signed10, -5, 5, -1},
        {u"00000000001", signed10, -5, 5, none},
        {u"2.5", any, 0, 9, none},
        {u"2.5", fraction, 0, 9, 2},
        {u"3.5", fraction, 0, 9, 4},
        {u".5", fraction, 0, 9, 0},
        {u"-.6", fraction, -9, 9, -1},
        {u"7.", fraction, 0, 9, 7},
        {u".", fraction, 0, 9, none},
        {u"1e3", fraction, 0, 9999, none},
        {u"99999999999999999999", fraction, 0, 9000000000000000, 9000000000000000},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(WholeNumber(text, c.low, c.high, c.syntax), c.expected) << text.toStdString();
    }
}

}   // namespace
