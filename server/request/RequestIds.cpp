/*
 * Builds an id digit by digit, giving up at the first other character.
 */
#include "RequestIds.h"

std::optional<qint32> DigitsId(QStringView text)
{
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    qint32 value = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < u'0' || u > u'9')
            return std::nullopt;
        // "042" gives 0, 4, then 42.
        value = value * 10 + (u - u'0');
    }
    return value;
}
