// The reading page's query, template split and tag values, without a request.
#include "server/request/reading/ReadPageText.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace {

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
    const qsizetype secondMarker = two.indexOf(QStringLiteral("<!-- start html"));
    const QString one = QStringLiteral("defs<!-- START HTML here -->page");
    const QString none = QStringLiteral("only definitions");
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

TEST(ReadPageText, TagsReplacedOnceIgnoringCase)
{
    const Reading::TagValues values{{QStringLiteral("PX-MSGID"), QStringLiteral("7")},
                                    {QStringLiteral("PX-TOPIC"), QStringLiteral("<PX-MSGID> & <b>")},
                                    {QStringLiteral("/PN"), QStringLiteral("</a>")},
                                    {QStringLiteral("PX-NAMEÉ"), QStringLiteral("accent")},
                                    {QStringLiteral("PX-A-VERY-LONG-TAG-NAME-XX"), QStringLiteral("long")},
                                    {QStringLiteral("I"), QStringLiteral("one")}};
    struct Case {
        QString page, shown;
    } cases[] = {
        {QStringLiteral("<px-msgid>|<PX-MSGID>|<Px-MsgId>"), QStringLiteral("7|7|7")},
        // an inserted value is not searched again
        {QStringLiteral("<PX-TOPIC>"), QStringLiteral("<PX-MSGID> & <b>")},
        // other tags, stray brackets and a tag without its end stay
        {QStringLiteral("<b>a < b <PX-MSGID></b><PX-OTHER>"), QStringLiteral("<b>a < b 7</b><PX-OTHER>")},
        {QStringLiteral("x <PX-MSGID"), QStringLiteral("x <PX-MSGID")},
        {QStringLiteral("<PX-MSGID>>"), QStringLiteral("7>")},
        {QStringLiteral("</pn>"), QStringLiteral("</a>")},
        // letters past ASCII are compared in upper case too
        {QStringLiteral("<px-nameé>"), QStringLiteral("accent")},
        // a run longer than any tag name is not a tag
        {QStringLiteral("<PX-A-VERY-LONG-TAG-NAME-XX>"), QStringLiteral("<PX-A-VERY-LONG-TAG-NAME-XX>")},
        // a tag whose ">" lies further on, then one of the table
        {QStringLiteral("<a href=\"/read?12,11&amp;x\"><PX-MSGID></a>"), QStringLiteral("<a href=\"/read?12,11&amp;x\">7</a>")},
        // a name whose upper case is ASCII only past ASCII ("ı" is "I")
        {QStringLiteral("<px-msgıd>|<PX-MSGID"), QStringLiteral("7|<PX-MSGID")},
        {QStringLiteral("no tags at all"), QStringLiteral("no tags at all")},
        // tags on either side of every eighth character
        {QStringLiteral("1234567<PX-MSGID>12345678<PX-MSGID>123456789012345<PX-MSGID>"), QStringLiteral("12345677123456787123456789012345" "7")},
        // a name of one letter, beside tags that begin with it
        {QStringLiteral("<i>|<img src=x>|<I>|<id>|<i"), QStringLiteral("one|<img src=x>|one|<id>|<i")},
        {QString(), QString()},
    };
    // A table of ASCII names only is searched through the names' marks:
    // the same answers.
    Reading::TagValues asciiNames = values;
    asciiNames.remove(QStringLiteral("PX-NAMEÉ"));
    for (const Case& c : cases) {
        if (c.page.contains(QStringLiteral("é")))
            continue;
        QString page = c.page;
        Reading::ReplaceTags(page, asciiNames);
        EXPECT_EQ(page, c.shown) << c.page.toStdString();
    }
    for (Case& c : cases) {
        const QString before = c.page;
        Reading::ReplaceTags(c.page, values);
        EXPECT_EQ(c.page, c.shown) << before.toStdString();
    }
}

// The date line reads as the US English locale writes "dddd, MMMM d,
// yyyy h:mm AP", for every weekday, month, hour and minute boundary.
TEST(ReadPageText, LongDateTimeIsTheLocalesLongForm)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const auto locale = [&](const QDateTime& t) {
        return us.toString(t, QStringLiteral("dddd, MMMM d, yyyy")) + QLatin1Char(' ') + us.toString(t, QStringLiteral("h:mm AP"));
    };
    std::vector<QDateTime> times;
    for (int month = 1; month <= 12; ++month)
        for (int day : {1, 9, 10, 28})
            times.emplace_back(QDate(2024, month, day), QTime((month * 5 + day) % 24, (day * 7) % 60));
    for (int hour = 0; hour < 24; ++hour)
        for (int minute : {0, 1, 9, 10, 59})
            times.emplace_back(QDate(1999, 12, 31), QTime(hour, minute, 59));
    for (int year : {1000, 2000, 9999, 999, 1, 10000})
        times.emplace_back(QDate(year, 2, 3), QTime(12, 0));
    for (const QDateTime& t : times)
        EXPECT_EQ(Reading::LongDateTime(t), locale(t)) << t.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(Reading::LongDateTime(QDateTime()), QString());
    EXPECT_EQ(Reading::LongDateTime(QDateTime(QDate(2024, 3, 4), QTime(13, 5))), QStringLiteral("Monday, March 4, 2024 1:05 PM"));
}

}
