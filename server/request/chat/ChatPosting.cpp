// What users say in a chat room: posted lines (the message window and the
// chat bar), the refresh-rate command, whispers and pages.
#include "ChatCommon.h"

#include "common/Environment.h"
#include "common/Html.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/RequestStart.h"

#include <QRegularExpression>
#include <cmath>

namespace {

constexpr int MaxPostedLength = 500;

// Callers get a reference they can use unchecked: a user without a room, or in one he may no
// longer enter, ends the command with an exception.
CForum& userRoom(CGI& cgi)
{
    CForum* room = UserChatRoom(cgi);
    if (!room)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("The user is in no chat room of this board"));
    return *room;
}

void logActivity(CGI& cgi, const QString& text)
{
    QString line = text;
    cgi.LogActivity(line);
}

// A text typed into the bar or the message window that sets the refresh
// rate: it begins with "r=" (either case).
bool isRefreshCommand(const QString& text)
{
    // Only the very start counts, so " r=30" with a leading blank is posted as an ordinary line.
    return text.startsWith(QStringLiteral("r="), Qt::CaseInsensitive);
}

// A colour of the font tag: three or six hexadecimal digits.
QString fontColor(const QString& field)
{
    static const QRegularExpression hex(QStringLiteral("^(?:[0-9A-Fa-f]{3}|[0-9A-Fa-f]{6})$"));
    // Trimmed before the match, since "$" also accepts a final line break. The result goes
    // unescaped into the font tag, so anything else, even "#ff0000" with its sign, becomes black.
    const QString value = field.trimmed();
    return hex.match(value).hasMatch() ? value : QStringLiteral("000000");
}

// A size of the font tag: a whole number from -7 to +7.
QString fontSize(const QString& field)
{
    // The tag carries the size without quotes, so nothing but an optional sign and one digit may
    // pass; "8" or an empty field gives -1.
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-7]$"));
    const QString value = field.trimmed();
    return number.match(value).hasMatch() ? value : QStringLiteral("-1");
}

// The number that a text begins with, after blanks: an optional sign,
// digits and a decimal part; 0 when none stands there.
double leadingNumber(const QString& text)
{
    // What follows the number is ignored: "15 sec" gives 15, ".5" gives 0.5, and "1e3" gives 1
    // because an exponent is not part of the pattern.
    static const QRegularExpression number(QStringLiteral("^\\s*([+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+))"));
    const QRegularExpressionMatch m = number.match(text);
    return m.hasMatch() ? m.captured(1).toDouble() : 0.0;
}

// The first `limit` characters, never cutting a character in two.
QString firstCharacters(const QString& text, int limit)
{
    if (text.size() <= limit)
        return text;
    int cut = limit;
    // A character outside the basic plane takes two QChars. If its first half stands at index 499
    // with a limit of 500, the cut moves to 499 and the whole character is dropped.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut);
}

}   // namespace

// Writes no answer of its own on any path; the caller sends the bar or the message window
// afterwards.
void CHAT_PostMsg(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_PostMsg"));
    CUser& user = *cgi.currentUser;
    CForum& room = userRoom(cgi);
    QString text = GetFormField(cgi, QStringLiteral("message"));
    // The mark is stripped even when no page sound follows, so "!hello" is posted as "hello".
    // "!r=30" passes CHAT_BarMessage as a normal line and is recognised as a refresh command only
    // here.
    if (text.startsWith(QLatin1Char('!'))) {
        text.remove(0, 1);
        if (text.contains(QStringLiteral("PAGE"), Qt::CaseInsensitive)) {
            PlayAlertSound(cgi.htmlDir + QStringLiteral("Chat/PAGE.WAV"));
            return;
        }
    }
    if (isRefreshCommand(text)) {
        CHAT_Interval(cgi, text);
        return;
    }

    const QString color = fontColor(GetFormField(cgi, QStringLiteral("color")));
    const QString size = fontSize(GetFormField(cgi, QStringLiteral("size")));
    QString open, close;
    for (const auto& [field, tag] : {std::pair{"bold", "b"}, std::pair{"italic", "i"}, std::pair{"center", "center"}}) {
        // Presence alone switches a style on; the field's value is not read.
        if (FormFieldPresent(cgi, QLatin1String(field))) {
            open += QLatin1Char('<') + QLatin1String(tag) + QLatin1Char('>');
            close += QStringLiteral("</") + QLatin1String(tag) + QLatin1Char('>');
        }
    }
    open += QStringLiteral("<font size=") + size + QStringLiteral(" color=\"#") + color + QStringLiteral("\">");
    close += QStringLiteral("</font>");

    // The limit applies to what was typed, so that no generated tag is cut.
    text = firstCharacters(text, MaxPostedLength);
    // Done before the links and the font tags are added, so that only typed brackets are changed.
    // The log gets the text at this point, without the generated tags.
    text.replace(QLatin1Char('<'), QLatin1Char('(')).replace(QLatin1Char('>'), QLatin1Char(')'));
    CHAT_Log(cgi, text);
    AutoLinkUrls(text, room.chatActiveLinks, room.chatActiveImages);

    // Addressee 0 makes the line public.
    ChatAddLine(room, user.userId, 0, open + text + close, ChatShownName(cgi), QString());
    // CHAT_Rooms marks a room with "(A)" while this time is less than 15 minutes old.
    room.lastChatDate = QDateTime::currentDateTime();
    logActivity(cgi, QStringLiteral("posted msg in chat room #") + QString::number(room.forumId));
}

void CHAT_BarMessage(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_BarMessage"));
    const QString text = GetFormField(cgi, QStringLiteral("message"));
    if (text.isEmpty()) {
        if (ServerAnswersNoContent(cgi.serverSoftware))
            SendNoResponse(cgi);
        else
            CHAT_BarStart(cgi);
        return;
    }
    if (isRefreshCommand(text))
        CHAT_Interval(cgi, text);
    else
        CHAT_PostMsg(cgi);
    // Has to come last: CHAT_BarStart rewinds the response and keeps only the cookies of what was
    // written before.
    CHAT_BarStart(cgi);
}

void CHAT_Interval(CGI& cgi, const QString& command)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Interval"));
    if (command.isEmpty()) {
        if (ServerAnswersNoContent(cgi.serverSoftware))
            SendNoResponse(cgi);
        else
            CHAT_BarStart(cgi);
        return;
    }
    CUser& user = *cgi.currentUser;
    // Skips the "r=" that both callers have checked for. Text without a number reads as 0, so
    // "r=abc" turns the refresh off; a negative rate is ignored without a word.
    const double value = leadingNumber(command.mid(2));
    if (value < 0)
        return;
    const QString name = HtmlEscape(user.fullName(cgi.authMode));
    if (value == 0) {
        CHAT_ActivityWhisper(cgi, name + QStringLiteral(", your refresh rate has been turned off."), user.userId);
        user.SetChatRefresh(0);
        return;
    }
    // The range is checked before rounding, so 9.6 is refused although it would round to 10.
    const bool valid = value >= 10 && value <= 120;
    if (value == double(user.chatRefresh))
        return;
    if (valid) {
        // Whispered before the new rate is stored, because the message quotes the old one. It
        // shows the number as typed: "r=44.5" is announced as 44.5 but stored as 44.
        CHAT_ActivityWhisper(cgi,
                             name + QStringLiteral(", your refresh rate has been changed from ") + QString::number(user.chatRefresh)
                                 + QStringLiteral(" seconds to ") + QString::number(value) + QStringLiteral(" seconds."),
                             user.userId);
        // Whole seconds, a half going to the even neighbour.
        user.SetChatRefresh(qint32(std::nearbyint(value)));
    } else {
        CHAT_ActivityWhisper(cgi,
                             QStringLiteral("<font color=red>") + name
                                 + QStringLiteral(", you specified an invalid refresh rate. It must be between 10 and 120 "
                                                  "seconds.</font>"),
                             user.userId);
    }
}

// The message has the form "id|name~text". In "42|Ann~hi" the bar is at 2 and the tilde at 6,
// which gives the id "42", the name "Ann" and the text "hi". The first tilde ends the name; later
// ones belong to the text.
void CHAT_Whisper(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Whisper"));
    CForum& room = userRoom(cgi);
    const QString message = GetFormField(cgi, QStringLiteral("message"));
    const qsizetype tilde = message.indexOf(QLatin1Char('~'));
    if (tilde < 0) {
        SendNoResponse(cgi);
        return;
    }
    const qsizetype bar = message.indexOf(QLatin1Char('|'));
    // A bar after the tilde belongs to the text, and the length of the name computed below would
    // be negative.
    if (bar < 0 || bar > tilde)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
    const QString idText = message.left(bar).trimmed();
    const QString name = ChatWhisperText(message.mid(bar + 1, tilde - bar - 1));
    const QString text = ChatWhisperText(message.mid(tilde + 1));
    // A whisper goes to one user (an id above 0) or to its author alone
    // (-1); any other addressee would make it a public line.
    bool number = false;
    const qint32 to = idText.toInt(&number);
    // A whisper that fails this test is dropped silently, and its author still gets the bar back.
    if (number && !text.isEmpty() && (to > 0 || to == -1))
        ChatAddLine(room, cgi.currentUser->userId, to, QStringLiteral("<font size=-1>") + text + QStringLiteral("</font>"),
                    ChatShownName(cgi), name);
    room.lastChatDate = QDateTime::currentDateTime();
    CHAT_BarStart(cgi);
}

// The message field holds the id of the user to page, not a text.
void CHAT_Page(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Page"));
    const QString message = GetFormField(cgi, QStringLiteral("message")).trimmed();
    if (message.isEmpty()) {
        CHAT_BarStart(cgi);
        return;
    }
    bool ok = false;
    const qint32 paged = message.toInt(&ok);
    if (!ok)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    CForum& room = userRoom(cgi);
    CUser& user = *cgi.currentUser;
    // Delivered once to the paged user by the message frame, then removed.
    if (paged > 0) {
        // The names stand inside a JavaScript string in single quotes, so they are escaped for
        // that; a bare quote in a room name would end the string and break the alert.
        const QString script = QStringLiteral("<script>alert('You have been paged by ") + JavaScriptEscape(ChatShownName(cgi))
            + QStringLiteral(" from chat room \"") + JavaScriptEscape(room.name) + QStringLiteral("\"')</script>");
        ChatAddLine(room, user.userId, paged, script, user.fullName(cgi.authMode), message);
    }
    const CBoard* board = oCatalog ? oCatalog->board(user.boardId) : nullptr;
    // Only the log entry depends on this lookup: the line above is added for every id above 0,
    // whether or not such a user exists. Ids of 0 and below count as unknown without asking the
    // catalog.
    const bool known = paged > 0 && oCatalog
        && !oCatalog->UserExistsById(paged, board && board->showRealNames, cgi.authMode).isEmpty();
    CHAT_Log(cgi, known ? QStringLiteral("Page") : QStringLiteral("Paged non-existent user"));
    CHAT_BarStart(cgi);
}
