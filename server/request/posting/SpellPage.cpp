// The suggestion page of one misspelled word ("SPELL").
#include "PostingCommon.h"
#include "Spelling.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Macros.h"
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
    QString page, row;
    bool inRow = false;
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (inRow) {
            if (line.contains(QLatin1String("</loop>"), Qt::CaseInsensitive)) {
                inRow = false;
                if (suggestions.isEmpty()) {
                    QString r = row;
                    ReplaceStr(r, QStringLiteral("<PX-SUGGESTION>"), QStringLiteral("<i>No suggestions.</i>"));
                    page += r + QStringLiteral("\r\n");
                }
                for (const QString& s : suggestions) {
                    QString r = row;
                    ReplaceStr(r, QStringLiteral("<PX-SUGGESTION>"), HtmlEscape(s));
                    ReplaceStr(r, QStringLiteral("<BUTTON>"),
                               QStringLiteral("<INPUT NAME=\"WORD\" VALUE=\"") + HtmlEscape(s) + QStringLiteral("\" TYPE=\"RADIO\">"));
                    page += r + QStringLiteral("\r\n");
                }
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
            line += QStringLiteral("<INPUT NAME=\"DATA\" TYPE=\"HIDDEN\" VALUE=\"") + HtmlEscape(q) + QStringLiteral("\">");
        page += line + QStringLiteral("\r\n");
    }
    ReplaceStr(page, QStringLiteral("<PX-BADWORD>"), HtmlEscape(word));
    Macros_Roles(cgi, page);
    Macros(cgi, page);
    cgi.SendLine(page);
}
