// The reading page's query, template split and date, without a request.
#include "server/request/reading/ReadPageText.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace {

// One table holds both outcomes. An id standing alone serves as message and conference at once, so
// "12" gives 12 and 12. A zero or empty half, a leading zero, a sign, a space, a third number or
// anything after a slash refuses the whole query.
TEST(ReadPageText, MessageReferences)
{
    struct Case {
        const char* query;
        qint32 msgId, forumId;   // 0, 0 for refused
    } cases[] = {
        {"12,11", 12, 11},
        {"12", 12, 12},
        {"2147483647,1", 2147483647, 1},
        {"0,11", 0, 0},
        {"12,0", 0, 0},
        {"0", 0, 0},
        {"", 0, 0},
        {",11", 0, 0},
        {"12,", 0, 0},
        {"012,11", 0, 0},
        {"12,11,3", 0, 0},
        {"12/3", 0, 0},
        {"12,11/", 0, 0},
        {"-1,11", 0, 0},
        {"12 ,11", 0, 0},
    };
    for (const Case& c : cases) {
        const std::optional<Reading::MsgRef> ref = Reading::ParseMsgRef(QString::fromLatin1(c.query));
        // A zero message id can mark a refused row because no accepted reference holds a zero.
        EXPECT_EQ(ref.has_value(), c.msgId != 0) << c.query;
        if (ref) {
            EXPECT_EQ(ref->msgId, c.msgId) << c.query;
            EXPECT_EQ(ref->forumId, c.forumId) << c.query;
        }
    }
}

TEST(ReadPageText, DefinitionsEndAtTheMarkerOfTheSection)
{
    const QString two = QStringLiteral("defs<!-- Start HTML here -->page<!-- start html HERE -->later");
    const qsizetype firstMarker = 4;
    // The search is case sensitive, so it passes over the first marker, spelled "Start HTML", and
    // finds the second.
    const qsizetype secondMarker = two.indexOf(QStringLiteral("<!-- start html"));
    const QString one = QStringLiteral("defs<!-- START HTML here -->page");
    const QString none = QStringLiteral("only definitions");
    // Only full mode on a section that is not the first looks for the second marker. With a single
    // marker it falls back to that one, and with none the whole text counts as definitions.
    struct Case {
        const QString& text;
        bool fullMode, first;
        qsizetype end;
    } cases[] = {
        {two, false, false, firstMarker},
        {two, false, true, firstMarker},
        {two, true, true, firstMarker},
        {two, true, false, secondMarker},
        {one, true, false, 4},
        {none, false, false, none.size()},
        {none, true, false, none.size()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Reading::DefinitionsEnd(c.text, c.fullMode, c.first), c.end)
            << c.text.toStdString() << " full " << c.fullMode << " first " << c.first;
}

// The date line reads as the US English locale writes "dddd, MMMM d,
// yyyy h:mm AP", for every weekday, month, hour and minute boundary.
TEST(ReadPageText, LongDateTimeIsTheLocalesLongForm)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const auto locale = [&](const QDateTime& t) {
        return us.toString(t, QStringLiteral("dddd, MMMM d, yyyy")) + QLatin1Char(' ') + us.toString(t, QStringLiteral("h:mm AP"));
    };
    // Month and day also vary the clock: December 28 gives hour (60 + 28) % 24 = 16 and minute 196
    // % 60 = 16.
    std::vector<QDateTime> times;
    for (int month = 1; month <= 12; ++month)
        for (int day : {1, 9, 10, 28})
            times.emplace_back(QDate(2024, month, day), QTime((month * 5 + day) % 24, (day * 7) % 60));
    // Hours 0 and 12 both read as 12, told apart by AM and PM alone. The 59 seconds must not round
    // the minute up.
    for (int hour = 0; hour < 24; ++hour)
        for (int minute : {0, 1, 9, 10, 59})
            times.emplace_back(QDate(1999, 12, 31), QTime(hour, minute, 59));
    for (int year : {1000, 2000, 9999, 999, 1, 10000})
        times.emplace_back(QDate(year, 2, 3), QTime(12, 0));
    for (const QDateTime& t : times)
        EXPECT_EQ(Reading::LongDateTime(t), locale(t)) << t.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(Reading::LongDateTime(QDateTime()), QString());
    // A literal answer that does not lean on the locale: 13:05 must read as 1:05 PM.
    EXPECT_EQ(Reading::LongDateTime(QDateTime(QDate(2024, 3, 4), QTime(13, 5))), QStringLiteral("Monday, March 4, 2024 1:05 PM"));
}

}
