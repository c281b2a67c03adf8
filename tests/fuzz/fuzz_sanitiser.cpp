// Posted HTML through the allow-list filter. Whatever comes in, what comes
// out is made of the allowed elements with their allowed attributes and
// escaped text only, and filtering it again keeps it so; text kept as typed
// filters to itself exactly. Addresses keep
// their allowed schemes as a browser reads them.
#include "FuzzSupport.h"
#include "server/request/posting/HtmlSanitiser.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace {

const QHash<QString, QSet<QString>>& allowList()
{
    static const QHash<QString, QSet<QString>> list = [] {
        const QSet<QString> cell = {"colspan", "rowspan", "align", "valign", "width", "bgcolor", "nowrap"};
        return QHash<QString, QSet<QString>>{
            {"b", {}}, {"i", {}}, {"u", {}}, {"p", {"align"}}, {"br", {}}, {"a", {"href", "title", "target", "rel"}}, {"img", {"src", "alt", "width", "height", "border", "align"}}, {"ul", {"type"}}, {"ol", {"type", "start"}}, {"li", {"type", "value"}}, {"dl", {}}, {"dt", {}}, {"dd", {}}, {"table", {"border", "cellpadding", "cellspacing", "width", "align", "bgcolor"}}, {"caption", {"align"}}, {"thead", {}}, {"tbody", {}}, {"tfoot", {}}, {"tr", {"align", "valign", "bgcolor"}}, {"td", cell}, {"th", cell}, {"pre", {}}, {"blockquote", {}}, {"font", {"color", "size", "face"}}, {"hr", {"size", "width", "noshade", "align"}}};
    }();
    return list;
}

bool schemeAllowed(const QString& escapedValue, bool image)
{
    QString v;
    for (QChar c : escapedValue)
        if (c.unicode() > 0x20 && c.unicode() != 0x7f)
            v += c;
    v = v.toLower();
    QStringList schemes = {"http://", "https://"};
    if (!image)
        schemes << "ftp://"
                << "mailto:"
                << "news:";
    for (const QString& s : schemes)
        if (v.startsWith(s))
            return true;
    return false;
}

// Every "<" of the output that opens markup opens an allowed tag written in
// the filter's own form; text holds no markup characters (text kept as
// typed may hold a ">", and a "<" that opens nothing, as in "a < b").
void checkOnlyAllowedMarkup(const QString& html, bool typedText = false)
{
    static const QRegularExpression tag(QStringLiteral("<(/?)([a-z]+)((?: [a-z]+=\"[^\"<>]*\")*)>"));
    static const QRegularExpression attribute(QStringLiteral(" ([a-z]+)=\"([^\"<>]*)\""));
    static const QRegularExpression opening(QStringLiteral("<[A-Za-z/!?]"));
    QString rest;
    qsizetype from = 0;
    for (auto it = tag.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString text = html.mid(from, m.capturedStart() - from);
        FUZZ_CHECK(!text.contains(opening));
        rest += text;
        from = m.capturedEnd();
        const QString name = m.captured(2);
        const auto rule = allowList().constFind(name);
        FUZZ_CHECK(rule != allowList().constEnd());
        FUZZ_CHECK(m.captured(1).isEmpty() || m.captured(3).isEmpty());
        for (auto a = attribute.globalMatch(m.captured(3)); a.hasNext();) {
            const QRegularExpressionMatch am = a.next();
            FUZZ_CHECK(rule->contains(am.captured(1)));
            if (am.captured(1) == QLatin1String("href") || am.captured(1) == QLatin1String("src"))
                FUZZ_CHECK(schemeAllowed(am.captured(2), name == QLatin1String("img")));
            // A link may open a new window, never name another frame, and
            // then always without a hold on this page.
            if (am.captured(1) == QLatin1String("target")) {
                FUZZ_CHECK(am.captured(2).compare(QLatin1String("_new"), Qt::CaseInsensitive) == 0
                           || am.captured(2).compare(QLatin1String("_blank"), Qt::CaseInsensitive) == 0);
                FUZZ_CHECK(m.captured(3).contains(QLatin1String(" rel=\"noopener\"")));
            }
            if (am.captured(1) == QLatin1String("rel"))
                FUZZ_CHECK(am.captured(2) == QLatin1String("noopener"));
        }
    }
    FUZZ_CHECK(!html.mid(from).contains(opening));
    rest += QStringView(html).mid(from);
    FUZZ_CHECK(typedText || (!rest.contains(QLatin1Char('<')) && !rest.contains(QLatin1Char('>'))));
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    fuzz::scratchRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString html = fuzz::text(data, size);
    const QString clean = SanitisePostedHtml(html);
    checkOnlyAllowedMarkup(clean);
    checkOnlyAllowedMarkup(SanitisePostedHtml(clean));

    const QString typed = SanitisePostedHtml(html, true, FilteredText::AsTyped);
    checkOnlyAllowedMarkup(typed, true);
    FUZZ_CHECK(SanitisePostedHtml(typed, true, FilteredText::AsTyped) == typed);

    const QString neutral = NeutraliseScriptFully(html);
    FUZZ_CHECK(NeutraliseScriptFully(neutral) == neutral);
    return 0;
}
