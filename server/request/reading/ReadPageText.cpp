/*
 * Small text helpers that take a page's query apart, find where a template splits and spell out a
 * date. They hold no state between calls but constant tables, and none depends on another having
 * run. The ids of a query are judged by ParseId, so they follow its digit rules.
 */
#include "ReadPageText.h"
#include "ReadingPages.h"

#include "common/Text.h"

#include <QLocale>

namespace Reading {

std::optional<MsgRef> ParseMsgRef(const QString& query)
{
    if (query.contains(QLatin1Char('/')))
        return std::nullopt;
    const qsizetype comma = query.indexOf(QLatin1Char(','));
    // Without a comma both calls read the whole query, so "12" gives 12 and 12, while "12,5" gives
    // 12 and 5. Only the first comma splits: "12,5,7" leaves "5,7" for the second id, which
    // ParseId refuses.
    const std::optional<qint32> msg = ParseId(comma < 0 ? query : query.left(comma));
    const std::optional<qint32> forum = ParseId(comma < 0 ? query : query.mid(comma + 1));
    if (!msg || !forum || *msg == 0 || *forum == 0)
        return std::nullopt;
    return MsgRef{*msg, *forum};
}

qsizetype DefinitionsEnd(const QString& text, bool fullMode, bool first)
{
    static const QString Marker = QStringLiteral("<!-- Start HTML here");
    qsizetype split = IndexOfIgnoringCase(text, Marker, 0);
    if (split < 0)
        split = text.size();
    if (fullMode && !first) {
        // Starting one character further on keeps the first marker from being found again.
        const qsizetype second = IndexOfIgnoringCase(text, Marker, split + 1);
        if (second >= 0)
            split = second;
    }
    return split;
}

QString LongDateTime(const QDateTime& t)
{
    if (!t.isValid())
        return QString();
    const QDate d = t.date();
    const QTime time = t.time();
    // The locale's own formatting parses both patterns and looks up the
    // names on every call; the names and the order are fixed, so they are
    // put together here. Years outside four digits keep the locale's form.
    if (d.year() < 1000 || d.year() > 9999) {
        static const QLocale us(QLocale::English, QLocale::UnitedStates);
        return us.toString(t, QStringLiteral("dddd, MMMM d, yyyy")) + QLatin1Char(' ') + us.toString(t, QStringLiteral("h:mm AP"));
    }
    static const char* const Days[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    static const char* const Months[] = {"January", "February", "March", "April", "May", "June",
                                         "July", "August", "September", "October", "November", "December"};
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int hour = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    QString out;
    out.reserve(40);
    // Qt counts weekdays from 1 for Monday and months from 1, hence the step down to the table
    // index.
    out += QLatin1StringView(Days[d.dayOfWeek() - 1]);
    out += QLatin1StringView(", ");
    out += QLatin1StringView(Months[d.month() - 1]);
    out += QLatin1Char(' ');
    out += QString::number(d.day());
    out += QLatin1StringView(", ");
    out += QString::number(d.year());
    out += QLatin1Char(' ');
    out += QString::number(hour);
    out += QLatin1Char(':');
    out += QLatin1Char(char('0' + time.minute() / 10));
    out += QLatin1Char(char('0' + time.minute() % 10));
    out += QLatin1StringView(time.hour() < 12 ? " AM" : " PM");
    return out;
}

}
