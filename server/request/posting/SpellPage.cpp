// The suggestion page of one misspelled word ("SPELL").
#include "PostingCommon.h"
#include "Spelling.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"

using namespace posting;

void PX_Spell(CGI& cgi)
{
    const QString q = cgi.queryString;
    if (q.isEmpty() || !q.contains(QLatin1Char('&'))) {
        SendNoResponse(cgi);
        return;
    }
    QString word = q.left(q.indexOf(QLatin1Char('&')));
    if (word.contains(QLatin1Char(',')))
        word = word.left(word.indexOf(QLatin1Char(',')));
    word = decodeValue(word);
    QString activity = QStringLiteral("looking up word: \"") + word + QLatin1Char('"');
    cgi.LogActivity(activity);

    QStringList suggestions;
    GetSuggestions(word, suggestions);

    const QString path = GetHTMLFile(cgi, QStringLiteral("SUGGEST.HTML"), true);
    if (path.isEmpty())
        return;
    cgi.SendHeader();
    const QString text = ReadFile(cgi, path);
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // The rows and the typed text go in after the expansion (FillTemplate).
    const QString rowsMarker = QStringLiteral("<PX-SUGGESTIONROWS>");
    const QString dataMarker = QStringLiteral("<PX-SPELLDATA>");
    QString page, row, rows;
    bool inRow = false;
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (inRow) {
            if (line.contains(QLatin1String("</loop>"), Qt::CaseInsensitive)) {
                inRow = false;
                const TemplateRow filled(cgi, row, {QStringLiteral("<PX-SUGGESTION>"), QStringLiteral("<BUTTON>")});
                if (suggestions.isEmpty())
                    rows += filled.fill({QStringLiteral("<i>No suggestions.</i>"), QStringLiteral("<BUTTON>")}) + QStringLiteral("\r\n");
                for (const QString& s : suggestions)
                    rows += filled.fill({HtmlEscape(s), QStringLiteral("<INPUT NAME=\"WORD\" VALUE=\"") + HtmlEscape(s)
                                                            + QStringLiteral("\" TYPE=\"RADIO\">")})
                        + QStringLiteral("\r\n");
                page += rowsMarker;
            } else {
                row += line;
            }
            continue;
        }
        if (line.contains(QLatin1String("<loop>"), Qt::CaseInsensitive)) {
            inRow = true;
            row.clear();
            continue;
        }
        if (line.contains(QLatin1String("<form"), Qt::CaseInsensitive))
            line += QStringLiteral("<INPUT NAME=\"DATA\" TYPE=\"HIDDEN\" VALUE=\"") + dataMarker + QStringLiteral("\">");
        page += line + QStringLiteral("\r\n");
    }
    Macros_Roles(cgi, page);
    cgi.SendLine(FillTemplate(cgi, page,
                              {{QStringLiteral("<PX-BADWORD>"), HtmlEscape(word)}, {rowsMarker, rows}, {dataMarker, HtmlEscape(q)}}));
}
