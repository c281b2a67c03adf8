/*
 * Checks how UTC offsets, zone names and clock times are turned into text, and how elapsed time is
 * measured. The offset cases use fixed dates and zones, so they do not depend on the machine's own
 * zone, while the texts for the current moment are checked only for their form. The timing test
 * replaces the shared tick source with a variable it sets by hand, then puts the default back.
 */
#include "QtPrinters.h"
#include "common/PerformanceCode.h"
#include "common/TimeRoutines.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

TEST(TimeRoutinesTest, OffsetIsTheRealOffsetOfTheMoment)
{
    struct Case {
        const char* zone;
        QDate date;
        const char* text;
    };
    // Hours and minutes share one sign: three and a half hours behind UTC is "-0330", not "-0430"
    // as rounding the hours down would give.
    const Case cases[] = {
        {"UTC", {2026, 6, 1}, "+0000"},
        {"Asia/Kolkata", {2026, 6, 1}, "+0530"},
        {"America/St_Johns", {2026, 1, 15}, "-0330"},
        {"America/New_York", {2026, 1, 15}, "-0500"},
        {"America/New_York", {2026, 7, 15}, "-0400"},   // daylight saving in force
        {"Pacific/Auckland", {2026, 1, 15}, "+1300"},
        {"Pacific/Kiritimati", {2026, 1, 15}, "+1400"},
        {"Pacific/Pago_Pago", {2026, 1, 15}, "-1100"},
    };
    for (const Case& c : cases) {
        const QDateTime when(c.date, QTime(12, 0), QTimeZone(c.zone));
        ASSERT_TRUE(when.isValid()) << c.zone;
        EXPECT_EQ(TimeRoutines::GmtOffsetTextAt(when), QString::fromUtf8(c.text)) << c.zone;
    }
}

TEST(TimeRoutinesTest, ZoneNamesAndTimeTexts)
{
    // The explicit length of 23 keeps the two trailing NULs after the 21 characters of the name;
    // without it the conversion would stop at the first NUL.
    EXPECT_EQ(CleanZoneName(QString::fromUtf8("Pacific Standard Time\0\0", 23)), QStringLiteral("Pacific Standard Time"));
    EXPECT_EQ(CleanZoneName(QStringLiteral("GMT Standard TimeW\"junk")), QStringLiteral("GMT Standard Time"));
    EXPECT_FALSE(StandardZoneName().isEmpty());
    EXPECT_EQ(StandardZoneName(), StandardZoneName());
    // Time of day only, no date.
    const QRegularExpression timeOfDay(QStringLiteral("^\\d{1,2}:\\d{2}:\\d{2} (AM|PM)$"));
    EXPECT_TRUE(timeOfDay.match(LocalTimeText()).hasMatch()) << LocalTimeText().toStdString();
    EXPECT_TRUE(timeOfDay.match(SystemTimeText()).hasMatch());
    EXPECT_EQ(GmtOffsetText().size(), 5);
}

TEST(PerformanceCodeTest, DurationsSurviveTheCounterWrapping)
{
    std::uint32_t now = 0;
    // The lambda reads `now` by reference, so the source must be replaced before this function
    // returns.
    PerformanceCode::setTickSource([&] { return now; });

    now = 250;
    EXPECT_FLOAT_EQ(StopTiming(), 0.25f);   // no StartTiming yet: from tick 0

    struct Case {
        std::uint32_t start, stop;
        float seconds;
    };
    // Ticks are milliseconds in 32 unsigned bits. From 4294967200 there are 96 ticks to the wrap
    // and 50 after it, so 146 ticks or 0.146 s.
    const Case cases[] = {
        {2147483600u, 2147483700u, 0.1f},   // across 2^31
        {4294967200u, 50u, 0.146f},         // across the wrap to 0
        {1000u, 1000u, 0.0f},
    };
    for (const Case& c : cases) {
        now = c.start;
        StartTiming(QStringLiteral("Parlorix Request"));
        now = c.stop;
        EXPECT_FLOAT_EQ(StopTiming(), c.seconds);
    }
    PerformanceCode::setTickSource(nullptr);
    StartTiming();
    EXPECT_LT(StopTiming(), 1.0f);
}

}   // namespace
