// The message frame of a chat room and the list of the users present.
#include "ChatCommon.h"

#include "common/Environment.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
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

// The rendered lines are written straight into UTF-8 bytes, as they go
// into the answer: a full reload of a busy room is some hundred kilobytes,
// and every round trip through QString would convert and copy all of it.

template <qsizetype N>
void put(QByteArray& out, const char (&text)[N])
{
    out.append(text, N - 1);
}

void putNumber(QByteArray& out, qint64 n)
{
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    const bool negative = n < 0;
    quint64 u = negative ? 0 - quint64(n) : quint64(n);
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative)
        *--p = '-';
    out.append(p, end - p);
}

// Text as UTF-8: runs of ASCII are copied as they are, any other run goes
// through Qt's encoder (the bytes are those of QString::toUtf8, lone
// surrogates included, since a run never splits a surrogate pair).
void putText(QByteArray& out, QStringView text)
{
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        qsizetype j = i;
        while (j < n && p[j] < 0x80)
            ++j;
        if (j > i) {
            const qsizetype at = out.size();
            out.resize(at + (j - i));
            char* d = out.data() + at;
            for (qsizetype k = i; k < j; ++k)
                *d++ = char(p[k]);
            i = j;
        }
        while (j < n && p[j] >= 0x80)
            ++j;
        if (j > i) {
            out += text.sliced(i, j - i).toUtf8();
            i = j;
        }
    }
}

// HtmlEscape(text) as UTF-8.
void putEscaped(QByteArray& out, QStringView text)
{
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    qsizetype from = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char* entity = nullptr;
        switch (p[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        putText(out, text.sliced(from, i - from));
        out += entity;
        from = i + 1;
    }
    putText(out, text.sliced(from));
}

void putTwoDigits(QByteArray& out, int n)
{
    out += char('0' + n / 10);
    out += char('0' + n % 10);
}

// "h:mm:ss AM", as the time of an entry.
void putTime(QByteArray& out, const QDateTime& when)
{
    const QTime t = when.time();
    const int hour = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    putNumber(out, hour);
    out += ':';
    putTwoDigits(out, t.minute());
    out += ':';
    putTwoDigits(out, t.second());
    if (t.hour() < 12)
        put(out, " AM");
    else
        put(out, " PM");
}

// Draws one entry. On a board without login every user is 0: there
// `noLogin` draws names without profile links and lines without icons.
// `images` is the image path as UTF-8.
void drawEntry(QByteArray& out, const CChat& line, qint32 viewer, bool noLogin, const QByteArray& images)
{
    const qint32 author = noLogin ? (line.fullName.isEmpty() ? 0 : 999) : line.userId;
    if (noLogin)
        viewer = 999;
    const auto name = [&] {
        if (noLogin) {
            putEscaped(out, line.fullName);
            return;
        }
        put(out, "<a href=\"javascript:openPeek(");
        putNumber(out, line.userId);
        put(out, ")\">");
        putEscaped(out, line.fullName);
        put(out, "</a>");
    };
    const auto icons = [&] {
        const QString id = QString::number(line.userId);
        put(out, " <a href=\"javascript:top.RefreshBar.Whisper('");
        putText(out, ChatScriptArgument(id + QLatin1Char('|') + line.fullName));
        put(out, "')\"><img src=\"");
        out += images;
        put(out, "chat/whispericon.gif\" alt=\"Whisper to user\" align=top border=0 width=16 height=14></a>"
                 " <a href=\"javascript:top.RefreshBar.Page(");
        putNumber(out, line.userId);
        put(out, ")\"><img src=\"");
        out += images;
        put(out, "chat/chatpage.gif\" alt=\"Page user\" align=top border=0 width=16 height=14></a>");
    };
    const auto message = [&] { putText(out, CHAT_Icon(line.message)); };

    if (line.whisperId > 0 && (author == viewer || (author != 0 && line.whisperId == viewer))) {
        put(out, "<img src=\"");
        out += images;
        put(out, "chat/whisper.gif\" align=right alt=\"Whisper from ");
        putEscaped(out, line.fullName);
        put(out, "\"><font size=\"-1\">");
        putTime(out, line.postDate);
        put(out, "<font color=\"blue\"> ");
        name();
        put(out, "</font> ");
        if (author == viewer) {
            put(out, " (to <a href=\"javascript:openPeek(");
            putNumber(out, line.whisperId);
            put(out, ")\">");
            putEscaped(out, line.whisperName);
            put(out, "</a>)");
        } else {
            icons();
        }
        put(out, "<br>");
        message();
        put(out, "</font>");
    } else if (author == 0) {
        put(out, "<font size=\"-1\">");
        putTime(out, line.postDate);
        out += ' ';
        putText(out, line.message);
        put(out, "</font>");
    } else if (line.whisperId == -1) {
        put(out, "<font size=\"-1\">");
        putTime(out, line.postDate);
        put(out, "<font color=\"blue\"> ");
        name();
        put(out, "</font>  ");
        message();
        put(out, "</font>");
    } else {
        put(out, "<font size=\"-1\">");
        putTime(out, line.postDate);
        put(out, "<font color=\"blue\"> ");
        name();
        put(out, "</font> ");
        if (author != viewer)
            icons();
        put(out, "<br>");
        message();
        put(out, "</font>");
    }
}

// A public line drawn for its author and for everyone else, kept while the
// line is as it was drawn: a full reload of a busy room draws a thousand
// lines, mostly the same as last time. Used on the loop's thread only.
struct DrawnLine {
    QString message;
    QString fullName;
    QDateTime postDate;
    qint32 userId = 0;
    QByteArray images;
    bool script = false;   // a page's script, never drawn
    QByteArray forOthers;
    QByteArray forAuthor;
};
constexpr qsizetype MostDrawn = 1 << 15;

// Whether two texts are the same; a text kept from the line itself is the
// same without reading it.
bool sameText(const QString& a, const QString& b) { return (a.constData() == b.constData() && a.size() == b.size()) || a == b; }

bool isPageScript(const CChat& line) { return line.message.startsWith(QLatin1String("<script>")); }

// The public line `line` as drawEntry draws it (logged in).
const DrawnLine& drawnPublicLine(const CChat& line, const QByteArray& images)
{
    static QHash<qint32, DrawnLine> drawn;
    auto it = drawn.find(line.chatId);
    if (it == drawn.end() || !sameText(it->message, line.message) || !sameText(it->fullName, line.fullName)
        || it->userId != line.userId || it->postDate != line.postDate || it->images != images) {
        if (it == drawn.end() && drawn.size() >= MostDrawn)
            drawn.clear();
        DrawnLine d{line.message, line.fullName, line.postDate, line.userId, images, isPageScript(line), {}, {}};
        if (!d.script) {
            drawEntry(d.forOthers, line, line.userId == 0 ? 1 : 0, false, images);
            drawEntry(d.forAuthor, line, line.userId, false, images);
        }
        it = drawn.insert(line.chatId, std::move(d));
    }
    return *it;
}

// The pages waiting in the room for the viewer, as their scripts one after
// another, newest first; they leave the room.
QByteArray takePages(CForum& room, qint32 viewer, bool noLogin)
{
    QByteArray scripts;
    if (noLogin)
        return scripts;
    QList<qint32> delivered;
    for (const auto& line : room.chat) {
        if (line->whisperId != viewer || !isPageScript(*line))
            continue;
        putText(scripts, line->message);
        put(scripts, "\r\n");
        delivered << line->chatId;
    }
    for (qint32 id : delivered)
        room.chat.remove(id);
    return scripts;
}

// A room's lines as the drawing of one version of it needs them, in its
// order: each public line drawn for others and for its author, each with
// the rule before it and the line end after it, one after another in two
// buffers, so that a run of others' lines is copied at once. A room's
// version changes with every line that comes or goes, and never repeats
// in any room, so the drawing holds while the version is the room's.
struct RoomLine {
    std::shared_ptr<const CChat> line;
    bool drawn = false;   // public: in the buffers below
    bool script = false;
    qint32 userId = 0;
    qsizetype othersFrom = 0, othersTo = 0, authorFrom = 0, authorTo = 0;
};
struct DrawnRoom {
    quint64 version = 0;
    QByteArray images;
    std::vector<RoomLine> lines;
    QByteArray forOthers;
    QByteArray forAuthors;
};
const char Rule[] = "<hr size=0>\r\n";
constexpr qsizetype RuleLength = sizeof Rule - 1;

// The room's drawing for its version now (logged in).
const DrawnRoom& drawnRoom(const CForum& room, const QByteArray& images)
{
    static QHash<qint32, DrawnRoom> rooms;
    DrawnRoom& d = rooms[room.forumId];
    if (d.version == room.chat.version() && d.version != 0 && d.images == images)
        return d;
    d = DrawnRoom{room.chat.version(), images, {}, {}, {}};
    d.lines.reserve(size_t(room.chat.count()));
    for (const auto& line : room.chat) {
        RoomLine r;
        r.line = line;
        r.userId = line->userId;
        if (line->whisperId == 0 && line->chatId != 0) {
            const DrawnLine& drawn = drawnPublicLine(*line, images);
            r.drawn = true;
            r.script = drawn.script;
            if (!r.script) {
                r.othersFrom = d.forOthers.size();
                put(d.forOthers, Rule);
                d.forOthers += drawn.forOthers;
                put(d.forOthers, "\r\n");
                r.othersTo = d.forOthers.size();
                r.authorFrom = d.forAuthors.size();
                put(d.forAuthors, Rule);
                d.forAuthors += drawn.forAuthor;
                put(d.forAuthors, "\r\n");
                r.authorTo = d.forAuthors.size();
            }
        }
        d.lines.push_back(std::move(r));
    }
    return d;
}

// Appends the lines of the room that the viewer may see, newest first, as
// UTF-8 (after takePages: pages are not drawn).
void drawRoom(QByteArray& out, const CForum& room, qint32 viewer, bool noLogin)
{
    // Lines only their authors see, at the top of a room that holds
    // nothing else, leave it without activity.
    int entries = room.chat.count();
    for (const auto& line : room.chat) {
        if (line->whisperId != -1)
            break;
        --entries;
    }
    if (entries < 1) {
        out += NoActivity.toUtf8();
        return;
    }

    const QByteArray images = ImagePath.toUtf8();
    bool any = false;
    if (noLogin) {
        for (const auto& line : room.chat) {
            if (line->whisperId != 0 || isPageScript(*line))
                continue;
            if (any)
                put(out, Rule);
            drawEntry(out, *line, viewer, noLogin, images);
            put(out, "\r\n");
            any = true;
        }
    } else {
        const DrawnRoom& d = drawnRoom(room, images);
        out.reserve(out.size() + d.forOthers.size() + 1024);
        // A run of others' lines waiting to be copied, in d.forOthers.
        qsizetype runFrom = 0, runTo = 0;
        const auto copyRun = [&] {
            out.append(d.forOthers.constData() + runFrom, runTo - runFrom);
            runFrom = runTo = 0;
        };
        for (const RoomLine& r : d.lines) {
            if (r.drawn) {
                if (r.script)
                    continue;
                const bool own = r.userId == viewer;
                // The first line drawn has no rule before it.
                const qsizetype from = (own ? r.authorFrom : r.othersFrom) + (any ? 0 : RuleLength);
                if (own) {
                    copyRun();
                    out.append(d.forAuthors.constData() + from, r.authorTo - from);
                } else if (runTo != runFrom && runTo == from) {
                    runTo = r.othersTo;
                } else {
                    copyRun();
                    runFrom = from;
                    runTo = r.othersTo;
                }
                any = true;
                continue;
            }
            const CChat& line = *r.line;
            if ((line.userId != viewer && line.whisperId != viewer && line.whisperId != 0) || isPageScript(line))
                continue;
            copyRun();
            if (any)
                put(out, Rule);
            drawEntry(out, line, viewer, noLogin, images);
            put(out, "\r\n");
            any = true;
        }
        copyRun();
    }
    if (!any)
        out += NoActivity.toUtf8();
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

}   // namespace

void CHAT_Refresh(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Refresh"));
    CUser& user = *cgi.currentUser;
    const QString query = cgi.queryString.toUpper();
    if (!ChatRoomFromCookie(cgi)) {
        SendNoResponse(cgi);
        return;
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
    const QString text = ReadFile(cgi, path);
    const QString script = user.chatRefresh > 0 ? QStringLiteral("window.setTimeout(\"doUpdate(),updatePage();\", ")
            + QString::number(qint64(user.chatRefresh) * 1000) + QStringLiteral(");")
                                                : QStringLiteral("// Refresh has been turned off");
    const bool noLogin = cgi.authMode == 2;
    const QByteArray pages = takePages(*room, user.userId, noLogin);
    // The version after the pages left the room.
    const QString page = FillTemplate(cgi, text,
                                      {{QStringLiteral("<PX-JSCRIPT>"), script},
                                       {QStringLiteral("<PX-ENTRIES>"), QString::number(room->chat.version())},
                                       {QStringLiteral("<PX-MESSAGES>"), LinesMarker}});
    // The page as SendLine would write it, with the pages' scripts and the
    // lines in place of the marker; the marker is ASCII, so the page's UTF-8
    // splits there. The answer is made whole in one buffer, the lines drawn
    // straight into it, and the answer takes that buffer as it is: the
    // lines of a busy room are some hundred kilobytes, not copied again.
    const qsizetype at = page.indexOf(LinesMarker);
    if (at < 0) {
        cgi.SendLine(page);
        return;
    }
    ResponseBuffer& out = cgi.response;
    {
        QByteArray answer = out.Bytes();
        answer += QStringView(page).first(at).toUtf8();
        answer += pages;
        drawRoom(answer, *room, user.userId, noLogin);
        answer += QStringView(page).sliced(at + LinesMarker.size()).toUtf8();
        put(answer, "\r\n");
        out.Rewind();
        out.WriteRaw(answer);
    }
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
