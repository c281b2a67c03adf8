#include "ReadPageText.h"
#include "ReadingPages.h"

#include "common/Text.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

char16_t upperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// The next "<" of the text at or after `from`; `size` when there is none.
// A page has one every twenty characters or so: eight are compared at a
// time, without the cost of a library call for each.
qsizetype nextOpen(const char16_t* text, qsizetype from, qsizetype size)
{
    qsizetype i = from;
#if defined(__SSE2__)
    const __m128i open = _mm_set1_epi16(short(u'<'));
    for (; i + 8 <= size; i += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        if (const int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(chunk, open)))
            return i + std::countr_zero(unsigned(hits)) / 2;
    }
#endif
    while (i < size && text[i] != u'<')
        ++i;
    return i;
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
    // The first two characters of the names ("PX" of "PX-MSGID"; a name of
    // one character has the ">" that ends it as its second): a "<" whose
    // next two characters are ASCII and none of these opens no tag of the
    // table, and is passed over at once.
    std::array<quint16, 16> starts{};
    qsizetype startCount = 0;
    bool byStart = sorting;
    for (auto it = values.entries().begin(); it != values.entries().end() && byStart; ++it) {
        const QString& name = it->first;
        if (name.isEmpty()) {
            byStart = false;
            break;
        }
        const quint16 start = quint16(name.at(0).unicode() << 8 | (name.size() > 1 ? name.at(1).unicode() : u'>'));
        if (std::find(starts.begin(), starts.begin() + startCount, start) != starts.begin() + startCount)
            continue;
        if (startCount == qsizetype(starts.size()))
            byStart = false;
        else
            starts[size_t(startCount++)] = start;
    }
    // Text is copied only where a tag is replaced: most "<" of a page open
    // an HTML tag, and copying up to each of them cost more than the rest.
    QString out;
    QString key;   // the name in upper case, in a buffer used again for every tag
    const char16_t* text = reinterpret_cast<const char16_t*>(page.constData());
    const qsizetype size = page.size();
    qsizetype pos = 0;    // the start of the text not copied yet
    qsizetype from = 0;   // where the search for the next tag goes on
    for (;;) {
        const qsizetype open = nextOpen(text, from, size);
        if (open == size)
            break;
        if (byStart && open + 2 < size && text[open + 1] < 0x80 && text[open + 2] < 0x80) {
            const quint16 start = quint16(upperAscii(text[open + 1]) << 8 | upperAscii(text[open + 2]));
            if (std::find(starts.begin(), starts.begin() + startCount, start) == starts.begin() + startCount) {
                from = open + 1;
                continue;
            }
        }
        // Tag names are short: only a ">" within the next 24 characters
        // ends a tag of the table.
        qsizetype close = -1;
        for (qsizetype i = open + 1, limit = qMin(size, open + 25); i < limit; ++i)
            if (text[i] == u'>') {
                close = i;
                break;
            }
        const QString* value = nullptr;
        if (close >= 0) {
            const qsizetype n = close - open - 1;
            const char16_t* name = text + open + 1;
            bool ascii = true;
            for (qsizetype i = 0; i < n && ascii; ++i)
                ascii = name[i] < 0x80;
            // An ASCII name whose mark is not in the table is no tag of it:
            // the name is not copied for it.
            const char16_t upper[2] = {n > 0 ? upperAscii(name[0]) : u'\0', n > 1 ? upperAscii(name[1]) : u'\0'};
            if (!ascii || !sorting || n == 0 || marks.test(size_t(tagMark(upper, n)))) {
                if (ascii) {
                    key.resize(n);
                    char16_t* k = reinterpret_cast<char16_t*>(key.data());
                    for (qsizetype i = 0; i < n; ++i)
                        k[i] = upperAscii(name[i]);
                } else {
                    key = page.mid(open + 1, n).toUpper();
                }
                value = values.find(key);
            }
        }
        if (value) {
            if (pos == 0)
                out.reserve(size + 1024);
            out += QStringView(page).mid(pos, open - pos);
            out += *value;
            pos = close + 1;
            from = pos;
        } else {
            from = open + 1;
        }
    }
    if (pos == 0)
        return;   // nothing replaced
    out += QStringView(page).mid(pos);
    page = out;
}

}
