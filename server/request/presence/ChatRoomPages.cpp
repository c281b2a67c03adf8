// The chat-room list and the room page of the outside chat server.
#include "PresencePages.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/chat/ConfRoom.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/RequestContext.h"
#include "server/request/RequestIds.h"
#include "server/request/Templates.h"
#include "server/settings/ShellState.h"

namespace {

// Where the rows of the room list go until the page is filled.
const QString RowsMarker = QStringLiteral("<PX-ROOMROWS>");

// The text of a head snippet "<NAME>" … "</NAME>" from `skip` characters
// after the opening tag; "" without the opening tag, up to the end without
// the closing one.
QString snippet(const QString& head, const QString& name, int skip)
{
    const QString open = QLatin1Char('<') + name + QLatin1Char('>');
    const qsizetype at = head.indexOf(open, 0, Qt::CaseInsensitive);
    if (at < 0)
        return QString();
    const qsizetype from = qMin(head.size(), at + open.size() + skip);
    const qsizetype end = head.indexOf(QStringLiteral("</") + name + QLatin1Char('>'), from, Qt::CaseInsensitive);
    return end < 0 ? head.mid(from) : head.mid(from, end - from);
}

// People in a built-in room: users of any board whose room it is and whose
// last chat request is less than five minutes old.
int presentIn(qint32 forumId)
{
    if (!oCatalog)
        return 0;
    const QDateTime since = QDateTime::currentDateTime().addSecs(-5 * 60);
    int n = 0;
    for (const auto& entry : oCatalog->users)
        if (entry.value->chatRoom == forumId && entry.value->chatRoomDate.isValid() && entry.value->chatRoomDate > since)
            ++n;
    return n;
}

}   // namespace

void PX_ChatRooms(CGI& cgi)
{
    if (cgi.isGuest || !cgi.currentUser) {
        cgi.SendHeader();
        const QString guest = GetHTMLFile(cgi, QStringLiteral("GUEST.HTML"), true);
        if (!guest.isEmpty())
            SendFile(cgi, guest);
        return;
    }
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    const QString path = GetHTMLFile(cgi, QStringLiteral("CHATROOMS.HTML"), true);
    if (path.isEmpty())
        return;
    QString line = QStringLiteral("requested list of available chat rooms");
    cgi.LogActivity(line);
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    QString page = parts.page;

    QList<std::shared_ptr<CForum>> rooms;
    for (const auto& f : board->VisibleForums(*cgi.currentUser))
        if (f->chatAllowed)
            rooms << f;

    if (board->paging) {
        ReplaceStr(page, QStringLiteral("<px-paging>"), QString());
        ReplaceStr(page, QStringLiteral("</px-paging>"), QString());
    } else {
        CutBlocks(page, QStringLiteral("<px-paging>"), QStringLiteral("</px-paging>"), 1);
    }

    const bool outside = board->chatMode == 1;
    if (board->chatMode == 0 || rooms.isEmpty() || (outside && !ChatServerStarted)) {
        ReplaceStr(page, QStringLiteral("<PX-RESULTS>"), snippet(parts.head, QStringLiteral("NOTFOUND"), 0));
    } else {
        QString block = snippet(parts.head, outside ? QStringLiteral("CRCHAT") : QStringLiteral("JSCHAT"), 1);
        QString rowText = TakeLoopRow(block);
        if (outside)
            ReplaceStr(rowText, QStringLiteral("openChat("), QStringLiteral("openCRoom("));
        QStringList markers = {QStringLiteral("<PX-roomid>"), QStringLiteral("<PX-roomname>")};
        if (outside)
            markers << QStringLiteral("<PX-channelname>") << QStringLiteral("<PX-topic>");
        markers << QStringLiteral("<PX-activeusers>");
        const TemplateRow row(cgi, rowText, markers);
        QString rows;
        CConfRoom link;
        for (const auto& f : rooms) {
            QStringList values = {QString::number(f->forumId), HtmlEscape(f->name)};
            if (outside) {
                QString channel = QStringLiteral("#") + f->chatChannel;
                QString topic;
                qint16 users = 0;
                link.ChannelInfo(channel, topic, users);
                values << HtmlEscape(channel) << HtmlEscape(topic.isEmpty() ? f->description : topic) << QString::number(users);
            } else {
                values << QString::number(presentIn(f->forumId));
            }
            rows += row.fill(values);
        }
        ReplaceStr(block, QStringLiteral("<REPLACE>"), RowsMarker);
        ReplaceStr(page, QStringLiteral("<PX-RESULTS>"), block);
        cgi.SendHeader();
        cgi.SendLine(FillTemplate(cgi, page, {{RowsMarker, rows}}));
        return;
    }
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, page, {}));
}

void CHAT_CRoom(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_CRoom"));
    CUser* user = cgi.currentUser.get();
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!user || !board) {
        SendNoResponse(cgi);
        return;
    }
    // The room must be a conference of this board that the user may see;
    // anything else (another board's, a private one, not a number) is
    // refused before the user's room changes.
    const std::optional<qint32> id = DigitsId(cgi.queryString);
    std::shared_ptr<CForum> room;
    if (id)
        for (const auto& f : board->VisibleForums(*user))
            if (f->forumId == *id)
                room = f;
    if (!room) {
        SendNoResponse(cgi);
        return;
    }
    user->SetChatRoom(room->forumId);
    cgi.SendHeader();
    // The room lives on the outside chat server: without it (not this board's
    // kind of chat, or not running here) there is no room to enter.
    if (cgi.isGuest || !room->chatAllowed || board->chatMode != 1 || !ChatServerStarted) {
        const QString off = GetHTMLFile(cgi, QStringLiteral("Chat/off.HTML"), true);
        if (!off.isEmpty())
            SendFile(cgi, off);
        return;
    }
    const bool op = user->isSysAdmin || user->isManager(cgi.currentBoardId) || user->IsModeratorOf(room->forumId);
    const QString path = GetHTMLFile(cgi, op ? QStringLiteral("Chat/croom-o.HTML") : QStringLiteral("Chat/croom.HTML"), true);
    if (path.isEmpty())
        return;
    const QString registration = user->RegisterUser(room->chatChannel, room->forumId);
    QString text = ReadFile(cgi, path);
    // The page says one of the two: a private room (or any room of a closed
    // board) keeps its "<private>" blocks, a public one its "<public>" ones.
    const bool closedRoom = board->closed || room->isPrivate;
    const QString kept = closedRoom ? QStringLiteral("private") : QStringLiteral("public");
    const QString dropped = closedRoom ? QStringLiteral("public") : QStringLiteral("private");
    CutBlocks(text, QLatin1Char('<') + dropped + QLatin1Char('>'), QStringLiteral("</") + dropped + QLatin1Char('>'));
    ReplaceStr(text, QLatin1Char('<') + kept + QLatin1Char('>'), QString());
    ReplaceStr(text, QStringLiteral("</") + kept + QLatin1Char('>'), QString());
    const QString nick = cgi.authMode == 2 ? QString()
                                           : MakeAlias(cgi.showRealNames ? user->fullName(cgi.authMode) : user->authUser);
    cgi.SendLine(FillTemplate(cgi, text,
                              {{QStringLiteral("<PX-CHATROOM>"), HtmlEscape(room->name)},
                               {QStringLiteral("<PX-CHATCHANNEL>"), HtmlEscape(room->chatChannel)},
                               {QStringLiteral("<PX-NICK>"), HtmlEscape(nick)},
                               {QStringLiteral("<PX-USER>"), HtmlEscape(registration)}}));
}
