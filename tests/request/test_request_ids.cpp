/*
 * Runs one table of strings through DigitsId and compares the optional results, so accepted
 * spellings and refusals are pinned by the same loop.
 */
#include "server/request/RequestIds.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

TEST(DigitsId, AcceptsOnlyOneToNineAsciiDigits)
{
    struct Case {
        QString text;
        std::optional<qint32> id;
    };
    // A refusal is nullopt and not 0, because "0" is itself an accepted number. One wrong
    // character refuses the whole string: nothing is trimmed or cut short, so "12\r\n" does not
    // give 12. QString::toInt alone would be too lenient here, as it takes " 12" and "+1", and
    // QChar::isDigit would let the Arabic-Indic and full-width digits through.
    const Case cases[] = {
        {QString(), std::nullopt},
        {QStringLiteral("0"), 0},
        {QStringLiteral("7"), 7},
        {QStringLiteral("42"), 42},
        {QStringLiteral("007"), 7},                     // leading zeros are digits
        {QStringLiteral("000000012"), 12},              // nine characters in all
        {QStringLiteral("0000000012"), std::nullopt},   // ten characters, even with a small value
        {QStringLiteral("999999999"), 999999999},
        {QStringLiteral("1000000000"), std::nullopt},
        {QStringLiteral("2147483647"), std::nullopt},   // fits an int, but ten digits
        {QStringLiteral("2147483648"), std::nullopt},
        {QStringLiteral("99999999999999999999"), std::nullopt},
        {QStringLiteral("-1"), std::nullopt},
        {QStringLiteral("+1"), std::nullopt},
        {QStringLiteral("-0"), std::nullopt},
        {QStringLiteral(" 12"), std::nullopt},
        {QStringLiteral("12 "), std::nullopt},
        {QStringLiteral("1 2"), std::nullopt},
        {QStringLiteral("\t12"), std::nullopt},
        {QStringLiteral("12\r\n"), std::nullopt},
        {QStringLiteral("12a"), std::nullopt},
        {QStringLiteral("0x1F"), std::nullopt},
        {QStringLiteral("1e3"), std::nullopt},
        {QStringLiteral("1.0"), std::nullopt},
        {QStringLiteral("1,2"), std::nullopt},
        {QStringLiteral("12;DROP"), std::nullopt},
        {QString::fromUtf8("\xd9\xa1\xd9\xa2"), std::nullopt},           // Arabic-Indic one, two
        {QString::fromUtf8("\xef\xbc\x91\xef\xbc\x92"), std::nullopt},   // full-width one, two
        {QString::fromUtf8("1\xc2\xb2"), std::nullopt},                  // superscript two
        {QStringLiteral("1") + QChar(0) + QStringLiteral("2"), std::nullopt},
    };
    // EXPECT_EQ lets the loop go on after a mismatch. The quotes around the text make leading and
    // trailing blanks visible in the failure message.
    for (const Case& c : cases)
        EXPECT_EQ(DigitsId(c.text), c.id) << '"' << c.text.toStdString() << '"';
}

}   // namespace
