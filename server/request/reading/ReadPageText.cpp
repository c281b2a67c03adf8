#include "ReadPageText.h"
#include "ReadingPages.h"

#include "common/Text.h"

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

void ReplaceTags(QString& page, const TagValues& values)
{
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
            const char16_t* from = reinterpret_cast<const char16_t*>(page.utf16()) + open + 1;
            bool ascii = true;
            for (qsizetype i = 0; i < n && ascii; ++i) {
                const char16_t c = from[i];
                ascii = c < 0x80;
                k[i] = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
            }
            if (!ascii)
                key = page.mid(open + 1, n).toUpper();
            const auto it = values.constFind(key);
            if (it != values.constEnd())
                value = &it.value();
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
