// The message frame of a chat room and the list of the users present.
#include "ChatCommon.h"

#include "common/CommonCode.h"
#include "common/Strings.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/settings/Settings.h"

namespace {

constexpr int PresenceSeconds = 5 * 60;

const QString NoActivity = QStringLiteral(
    "<font face=\"Arial,Helv\" size=\"-1\">There is currently no activity in this room.  Why not start some?</a>");

// Where the rendered lines go into the message template: the lines are
// put in after the macros ran, so that nothing a user typed is ever
// expanded. No macro value can hold it, since every value is escaped.
const QString LinesMarker = QStringLiteral("<!--PX-CHAT-LINES-->");

// The chat room of the "PX-RoomId" cookie; 0 when there is none.
QString roomCookie(const QString& cookieHeader)
{
    for (const QString& pair : cookieHeader.split(QLatin1Char(';'))) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (eq > 0 && pair.left(eq).trimmed().compare(QLatin1String("PX-RoomId"), Qt::CaseInsensitive) == 0)
            return pair.mid(eq + 1).trimmed();
    }
    return QString();
}

// "h:mm:ss AM", as the time of an entry.
QString longTime(const QDateTime& when)
{
    const QTime t = when.time();
    const int hour = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    QString out = QString::number(hour);
    out += QLatin1Char(':');
    out += QString::number(t.minute()).rightJustified(2, QLatin1Char('0'));
    out += QLatin1Char(':');
    out += QString::number(t.second()).rightJustified(2, QLatin1Char('0'));
    out += t.hour() < 12 ? QLatin1String(" AM") : QLatin1String(" PM");
    return out;
}

// Draws one entry. On a board without login every user is 0: there
// `noLogin` draws names without profile links and lines without icons.
void drawEntry(QString& out, const CChat& line, qint32 viewer, bool noLogin)
{
    const qint32 author = noLogin ? (line.fullName.isEmpty() ? 0 : 999) : line.userId;
    if (noLogin)
        viewer = 999;
    const QString name = noLogin ? HtmlEscape(line.fullName)
                                 : QStringLiteral("<a href=\"javascript:openPeek(") + QString::number(line.userId)
                                       + QStringLiteral(")\">") + HtmlEscape(line.fullName) + QStringLiteral("</a>");
    const auto icons = [&] {
        const QString id = QString::number(line.userId);
        return QStringLiteral(" <a href=\"javascript:top.RefreshBar.Whisper('") + ChatScriptArgument(id + QLatin1Char('|') + line.fullName)
               + QStringLiteral("')\"><img src=\"") + ImagePath
               + QStringLiteral("chat/whispericon.gif\" alt=\"Whisper to user\" align=top border=0 width=16 height=14></a>"
                                " <a href=\"javascript:top.RefreshBar.Page(")
               + id + QStringLiteral(")\"><img src=\"") + ImagePath
               + QStringLiteral("chat/chatpage.gif\" alt=\"Page user\" align=top border=0 width=16 height=14></a>");
    };
    const QString time = longTime(line.postDate);

    if (line.whisperId > 0 && (author == viewer || (author != 0 && line.whisperId == viewer))) {
        out += QStringLiteral("<img src=\"") + ImagePath + QStringLiteral("chat/whisper.gif\" align=right alt=\"Whisper from ")
               + HtmlEscape(line.fullName) + QStringLiteral("\"><font size=\"-1\">") + time + QStringLiteral("<font color=\"blue\"> ")
               + name + QStringLiteral("</font> ");
        if (author == viewer)
            out += QStringLiteral(" (to <a href=\"javascript:openPeek(") + QString::number(line.whisperId) + QStringLiteral(")\">")
                   + HtmlEscape(line.whisperName) + QStringLiteral("</a>)");
        else
            out += icons();
        out += QStringLiteral("<br>") + CHAT_Icon(line.message) + QStringLiteral("</font>");
    } else if (author == 0) {
        out += QStringLiteral("<font size=\"-1\">") + time + QLatin1Char(' ') + line.message + QStringLiteral("</font>");
    } else if (line.whisperId == -1) {
        out += QStringLiteral("<font size=\"-1\">") + time + QStringLiteral("<font color=\"blue\"> ") + name
               + QStringLiteral("</font>  ") + CHAT_Icon(line.message) + QStringLiteral("</font>");
    } else {
        out += QStringLiteral("<font size=\"-1\">") + time + QStringLiteral("<font color=\"blue\"> ") + name
               + QStringLiteral("</font> ");
        if (author != viewer)
            out += icons();
        out += QStringLiteral("<br>") + CHAT_Icon(line.message) + QStringLiteral("</font>");
    }
}

// The lines of the room that the viewer may see, newest first. A page
// meant for the viewer is written as its script once and leaves the room.
QString drawRoom(CForum& room, qint32 viewer, bool noLogin)
{
    // Lines only their authors see, at the top of a room that holds
    // nothing else, leave it without activity.
    int entries = room.chat.count();
    for (const auto& line : room.chat) {
        if (line->whisperId != -1)
            break;
        --entries;
    }
    if (entries < 1)
        return NoActivity;

    QString out;
    out.reserve(room.chat.count() * 400);
    QString scripts;
    QList<qint32> delivered;
    bool any = false;
    for (const auto& line : room.chat) {
        const bool visible = noLogin ? line->whisperId == 0
                                     : line->userId == viewer || line->whisperId == viewer || line->whisperId == 0;
        if (!visible)
            continue;
        if (line->message.startsWith(QLatin1String("<script>"))) {
            if (!noLogin && line->whisperId == viewer) {
                scripts += line->message + QStringLiteral("\r\n");
                delivered << line->chatId;
            }
            continue;
        }
        if (any)
            out += QStringLiteral("<hr size=0>\r\n");
        drawEntry(out, *line, viewer, noLogin);
        out += QStringLiteral("\r\n");
        any = true;
    }
    for (qint32 id : delivered)
        room.chat.remove(id);
    return scripts + (any ? out : NoActivity);
}

// The version of the room that the browser shows: the number after
// "ENTRIES=", else the form field "COUNT"; 0 when neither holds one.
quint64 shownVersion(const CGI& cgi, const QString& query)
{
    QString digits;
    const qsizetype at = query.indexOf(QLatin1String("ENTRIES="));
    if (at >= 0) {
        for (qsizetype i = at + 8; i < query.size() && query.at(i).isDigit() && query.at(i).unicode() < 128; ++i)
            digits += query.at(i);
    } else {
        digits = GetFormField(cgi, QStringLiteral("COUNT")).trimmed();
    }
    bool ok = false;
    const quint64 v = digits.size() <= 19 ? digits.toULongLong(&ok) : 0;
    return ok ? v : 0;
}

} // namespace

void CHAT_Refresh(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Refresh"));
    CUser& user = *cgi.currentUser;
    const QString query = cgi.queryString.toUpper();
    if (user.chatRoom == 0) {
        const qint32 id = ChatRoomNamed(cgi, roomCookie(cgi.cookie));
        if (id == 0) {
            SendNoResponse(cgi);
            return;
        }
        user.SetChatRoom(id);
    }
    CForum* room = UserChatRoom(cgi);
    if (!room) {
        SendNoResponse(cgi);
        return;
    }

    // Nothing changed since the browser's copy: the three lines of the 204
    // answer and nothing else.
    const bool incremental = query.contains(QLatin1String(".1"));
    if (incremental && !room->chat.isEmpty() && shownVersion(cgi, query) == room->chat.version()
        && ServerAnswersNoContent(cgi.serverSoftware)) {
        SendNoResponse(cgi);
        return;
    }

    cgi.SendHeaderNoCache();
    const QString path = GetHTMLFile(cgi, QStringLiteral("Chat\\messages.HTML"), true);
    if (path.isEmpty())
        return;
    QString page = ReadFile(cgi, path);
    ReplaceStr(page, QStringLiteral("<PX-JSCRIPT>"),
               user.chatRefresh > 0 ? QStringLiteral("window.setTimeout(\"doUpdate(),updatePage();\", ")
                                          + QString::number(qint64(user.chatRefresh) * 1000) + QStringLiteral(");")
                                    : QStringLiteral("// Refresh has been turned off"));
    const QString lines = drawRoom(*room, user.userId, cgi.authMode == 2);
    // The version after drawing: a delivered page has left the room.
    ReplaceStr(page, QStringLiteral("<PX-ENTRIES>"), QString::number(room->chat.version()));
    ReplaceStr(page, QStringLiteral("<PX-MESSAGES>"), LinesMarker);
    Macros(cgi, page);
    const qsizetype at = page.indexOf(LinesMarker);
    if (at >= 0)
        page.replace(at, LinesMarker.size(), lines);
    cgi.SendLine(page);
}

void CHAT_Users(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Users"));
    CUser& user = *cgi.currentUser;
    const QStringList selected = GetFormFieldValues(cgi, QStringLiteral("users"));
    const QString message = GetFormField(cgi, QStringLiteral("message"));
    if (!selected.isEmpty() && !message.isEmpty()) {
        CForum* room = UserChatRoom(cgi);
        if (!room)
            throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("The user is in no chat room of this board"));
        const QString text = ChatWhisperText(message);
        // One whisper per selected user: values "USERS_<id>|<name>".
        for (const QString& value : selected.mid(0, 100)) {
            if (text.isEmpty() || !value.startsWith(QLatin1String("USERS_"), Qt::CaseInsensitive))
                continue;
            const QString rest = value.mid(6);
            const qsizetype bar = rest.indexOf(QLatin1Char('|'));
            bool ok = false;
            const qint32 to = rest.left(bar < 0 ? rest.size() : bar).trimmed().toInt(&ok);
            if (!ok || to <= 0)
                continue;
            ChatAddLine(*room, user.userId, to, text, ChatShownName(cgi), bar < 0 ? QString() : ChatWhisperText(rest.mid(bar + 1)));
            CHAT_Log(cgi, text);
        }
    }

    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("Chat\\users.HTML"), true);
    if (path.isEmpty())
        return;
    QString options;
    if (oCatalog && user.chatRoom > 0) {
        const QDateTime since = QDateTime::currentDateTime().addSecs(-PresenceSeconds);
        for (const auto& entry : oCatalog->users) {
            const CUser& u = *entry.value;
            if (u.chatRoom != user.chatRoom || !u.chatRoomDate.isValid() || u.chatRoomDate <= since)
                continue;
            const QString label = cgi.showRealNames ? u.fullName(cgi.authMode) : u.authUser;
            options += QStringLiteral("    <option value=\"USERS_") + QString::number(u.userId) + QLatin1Char('|')
                       + HtmlEscape(label) + QStringLiteral("\">") + HtmlEscape(label.left(20)) + QStringLiteral("\r\n");
        }
    }
    SendChatList(cgi, ReadFile(cgi, path), QStringLiteral("name=\"users"), options);
}
