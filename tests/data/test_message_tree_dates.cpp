// The month and day the topic tree shows of a stored date: the calendar's,
// for every day of a wide span and for days far before and after it.
#include "server/data/Forum.h"

#include <QDate>

#include <gtest/gtest.h>

namespace {

TEST(MessageTreeDates, MonthAndDayAreTheCalendarsOnEveryDay)
{
    constexpr qint64 MsPerDay = 86400000;
    const auto check = [](qint64 ms) {
        const QDate d = CMessageTree::dateOfWallMs(ms);
        const CMessageTree::MonthDay md = CMessageTree::monthDayOfWallMs(ms);
        return md.month == d.month() && md.day == d.day();
    };
    // Every day from 1599 to 2401 (leap days of centuries and of 400 years),
    // at its first and last millisecond.
    const qint64 first = QDate(1599, 1, 1).toJulianDay(), last = QDate(2401, 12, 31).toJulianDay();
    for (qint64 jd = first; jd <= last; ++jd) {
        ASSERT_TRUE(check(jd * MsPerDay)) << jd;
        ASSERT_TRUE(check(jd * MsPerDay + MsPerDay - 1)) << jd;
    }
    // Far away, before the first Julian day (dates that are negative
    // milliseconds) and near the ends of the range.
    for (qint64 ms : {qint64(0), qint64(1), qint64(-1), -MsPerDay, -400 * 146097 * MsPerDay - 5, 2000000LL * MsPerDay + 7,
                      std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min() + 1})
        EXPECT_TRUE(check(ms)) << ms;
}

}
