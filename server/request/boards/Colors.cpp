// The board's seven colours: the editor of managers and system
// administrators, and the colour picker.
#include "BoardAdmin.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"

#include <QRegularExpression>

namespace {

// Offered on the form for each colour (<PX-default_colorN>).
const char* const OfferedDefaults[7] = {"#FFFFFF", "#F7F1E2", "#E2DEC8", "#F7F1E2", "", "", ""};
// Stored for an empty field: only the table and contrast colours have one.
const char* const StoredDefaults[7] = {"", "#F7F1E2", "#E2DEC8", "", "", "", ""};

void activity(CGI& cgi, QString text) { cgi.LogActivity(text); }

const QString Saved = QStringLiteral(
    "<center><p><font face=\"Arial,Helv\" color=red><b>Changes have been saved!</font></b></center><p>");

// Makes the message for a refused field; n counts from 1 as the form's field names do. The typed
// text is escaped because it goes back into the page as HTML.
QString refusal(int n, const QString& typed)
{
    return QStringLiteral("<center><p><font face=\"Arial,Helv\" color=red><b>Colour ") + QString::number(n)
        + QStringLiteral(" (<i>") + HtmlEscape(typed)
        + QStringLiteral("</i>) is not a colour: give \"#\" and 3 or 6 hexadecimal digits, or a colour name. "
                         "Nothing was saved.</b></font></center><p>");
}

}   // namespace

// An empty optional means refused, while an optional holding an empty string means the field was
// left blank, so callers must test the two apart. " #fff " gives "#FFF", "red" gives "RED" and
// "#12345" is refused. A name only has to consist of letters; it is not looked up in a list.
std::optional<QString> BoardAdmin::CleanColor(const QString& typed)
{
    // The cut comes before the trimming, so leading blanks use up the 20 characters: 14 blanks and
    // "#FFFFFF" leave "#FFFFF", which is refused.
    const QString value = typed.left(20).toUpper().trimmed();
    // Capitals suffice because the value was upper-cased, and the optional group lets an empty
    // value through.
    static const QRegularExpression color(QStringLiteral("^(#([0-9A-F]{3}|[0-9A-F]{6})|[A-Z]+)?$"));
    if (!color.match(value).hasMatch())
        return std::nullopt;
    return value;
}

// A POST stores the colours and any other method only shows them; both end in the same form,
// filled from the board. After a refusal the form therefore shows the stored colours, not the
// typed ones.
void PX_ColorChange(CGI& cgi)
{
    if (!cgi.currentUser || (!cgi.currentUser->isManager() && !cgi.currentUser->isSysAdmin)) {
        SendNoResponse(cgi);
        return;
    }
    const bool save = cgi.requestMethod == QLatin1String("POST");
    if (save && !RequireChange(cgi))
        return;
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
    // The template is found before anything is stored, so a request without one ends with the
    // colours unchanged.
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDCOLORS.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);

    QString message;
    if (!save) {
        activity(cgi, QStringLiteral("editing colors for board: ") + cgi.currentBoardAlias);
    } else {
        QStringList colors;
        // The first refused field sets the message and ends the loop, so an empty message
        // afterwards means that all seven values were collected in order.
        for (int i = 0; i < 7 && message.isEmpty(); ++i) {
            const QString typed = GetFormField(cgi, QStringLiteral("color") + QString::number(i + 1));
            const std::optional<QString> value = BoardAdmin::CleanColor(typed);
            if (!value)
                message = refusal(i + 1, typed.left(20));
            else
                colors << (value->isEmpty() ? QString::fromLatin1(StoredDefaults[i]) : *value);
        }
        if (message.isEmpty()) {
            board->SaveColors(colors);
            activity(cgi, QStringLiteral("made color changes to board: ") + cgi.currentBoardAlias);
            message = Saved;
        }
    }

    // Read after the save, since copies taken earlier would hold the old colours.
    const QString current[7] = {board->color1, board->color2, board->color3, board->color4,
                                board->color5, board->color6, board->color7};
    TemplateValues values = {{QStringLiteral("<PX-MESSAGE>"), message},
                             {QStringLiteral("<PX-boardid>"), QString::number(cgi.currentBoardId)},
                             {QStringLiteral("<PX-boardalias>"), HtmlEscape(cgi.currentBoardAlias)}};
    for (int i = 0; i < 7; ++i)
        values.emplace_back(QStringLiteral("<PX-color") + QString::number(i + 1) + QLatin1Char('>'), HtmlEscape(current[i]));
    for (int i = 0; i < 7; ++i)
        values.emplace_back(QStringLiteral("<PX-default_color") + QString::number(i + 1) + QLatin1Char('>'),
                            QString::fromLatin1(OfferedDefaults[i]));
    // Paired by index with the fallbacks below. Only an empty colour adds an entry: with color5
    // empty, <PX-clr_text> becomes "#000000".
    const std::pair<const QString*, const char*> shown[] = {{&board->color1, "background"}, {&board->color4, "leftframe"}, {&board->color5, "text"}, {&board->color6, "link"}, {&board->color7, "vlink"}};
    const char* const fallback[] = {"#FFFFFF", "#FFFFFF", "#000000", "#0000FF", "#660099"};
    for (int i = 0; i < 5; ++i)
        if (shown[i].first->isEmpty())
            values.emplace_back(QStringLiteral("<PX-clr_") + QString::fromLatin1(shown[i].second) + QLatin1Char('>'),
                                QString::fromLatin1(fallback[i]));
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, values));
}

// Unlike the editor's template, this page is sent without a set of values to fill in.
void PX_ColorSelect(CGI& cgi)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("COLORS.HTML"), true);
    if (path.isEmpty())
        return;
    activity(cgi, QStringLiteral("requested color selector"));
    cgi.SendHeader();
    SendFile(cgi, path);
}
