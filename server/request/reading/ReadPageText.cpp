#include "ReadPageText.h"
#include "ReadingPages.h"

#include "common/Text.h"

#include <QLocale>

#include <bitset>

namespace Reading {

std::optional<MsgRef> ParseMsgRef(const QString& query)
{
    if (query.contains(QLatin1Char('/')))
        return std::nullopt;
    const qsizetype comma = query.indexOf(QLatin1Char(','));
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
        const qsizetype second = IndexOfIgnoringCase(text, Marker, split + 1);
        if (second >= 0)
            split = second;
    }
    return split;
}

namespace {

// A short mark of an ASCII tag name, its length and first two characters:
// most "<" of a page open an HTML tag that is not in the table, and the
// mark sorts nearly all of them out before the table is searched.
constexpr int TagMarks = 1024;
int tagMark(const char16_t* name, qsizetype n)
{
    return int((unsigned(name[0]) * 131u + (n > 1 ? unsigned(name[1]) : 0u) * 7u + unsigned(n)) % TagMarks);
}

}   // namespace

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
    const int hour = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    QString out;
    out.reserve(40);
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

void ReplaceTags(QString& page, const TagValues& values)
{
    // The marks of the table's names; a name outside ASCII turns the sorting
    // off (its upper case may differ in length).
    std::bitset<TagMarks> marks;
    bool sorting = true;
    for (auto it = values.entries().begin(); it != values.entries().end() && sorting; ++it) {
        const QString& name = it->first;
        for (const QChar c : name)
            sorting = sorting && c.unicode() < 0x80;
        if (sorting && !name.isEmpty())
            marks.set(size_t(tagMark(reinterpret_cast<const char16_t*>(name.constData()), name.size())));
    }
    QString out;
    out.reserve(page.size() + 1024);
    QString key;   // the name in upper case, in a buffer used again for every tag
    qsizetype pos = 0;
    for (;;) {
        const qsizetype open = page.indexOf(QLatin1Char('<'), pos);
        if (open < 0)
            break;
        const qsizetype close = page.indexOf(QLatin1Char('>'), open + 1);
        if (close < 0)
            break;
        // Tag names are short; a longer run is not a tag of the table.
        const QString* value = nullptr;
        if (close - open <= 24) {
            const qsizetype n = close - open - 1;
            key.resize(n);
            char16_t* k = reinterpret_cast<char16_t*>(key.data());
            const char16_t* from = reinterpret_cast<const char16_t*>(page.constData()) + open + 1;
            bool ascii = true;
            for (qsizetype i = 0; i < n && ascii; ++i) {
                const char16_t c = from[i];
                ascii = c < 0x80;
                k[i] = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
            }
            if (!ascii)
                key = page.mid(open + 1, n).toUpper();
            if (!ascii || !sorting || n == 0 || marks.test(size_t(tagMark(k, n))))
                value = values.find(key);
        }
        if (value) {
            out += QStringView(page).mid(pos, open - pos);
            out += *value;
            pos = close + 1;
        } else {
            out += QStringView(page).mid(pos, open + 1 - pos);
            pos = open + 1;
        }
    }
    out += QStringView(page).mid(pos);
    page = out;
}

}
