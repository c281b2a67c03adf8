// The chat dispatcher: presence, the room the user is in (with the entry,
// exit and welcome lines), the frameset and its frames, and the room list.
#include "ChatCommon.h"
#include "ChatPages.h"
#include "ChatPace.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"
#include "server/request/presence/PresencePages.h"

namespace {

void logActivity(CGI& cgi, const QString& text)
{
    QString line = text;
    cgi.LogActivity(line);
}

// Sends a template of the chat folder after the status lines.
void sendChatTemplate(CGI& cgi, const char* name)
{
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("Chat\\") + QLatin1String(name), true);
    if (!path.isEmpty())
        SendFile(cgi, path);
}

// The sub-commands that open the chat frameset.
bool isFrameset(const QString& command)
{
    return command == QLatin1String("START") || command.startsWith(QLatin1String("DIALOG"))
        || (!command.isEmpty() && command.at(0).isDigit());
}

// The sub-commands that change something and therefore must be a POST from
// this server's pages.
bool changesSomething(const CGI& cgi, const QString& command)
{
    static const QStringList changing = {QStringLiteral("POST"), QStringLiteral("BARMESSAGE"), QStringLiteral("WHISPER"),
                                         QStringLiteral("PAGE"), QStringLiteral("EXIT")};
    if (changing.contains(command))
        return true;
    if (command == QLatin1String("ROOMS"))
        return !GetFormField(cgi, QStringLiteral("rooms")).isEmpty();
    if (command == QLatin1String("USERS"))
        return !GetFormField(cgi, QStringLiteral("message")).isEmpty();
    return false;
}

// The sub-commands that put text into the user's room.
bool speaks(const CGI& cgi, const QString& command)
{
    static const QStringList speaking = {QStringLiteral("POST"), QStringLiteral("BARMESSAGE"), QStringLiteral("WHISPER"),
                                         QStringLiteral("PAGE")};
    return speaking.contains(command)
        || (command == QLatin1String("USERS") && !GetFormField(cgi, QStringLiteral("message")).isEmpty());
}

// Leaving the chat: the exit line in the user's room, and the user is in no
// room and has visited none since.
void exitChat(CGI& cgi)
{
    CUser& user = *cgi.currentUser;
    if (UserChatRoom(cgi))
        CHAT_Activity(cgi, ChatLinkedName(cgi, true) + QStringLiteral(" exited chat."));
    user.SetChatRoom(0);
    user.chatRoomsVisited = QStringLiteral(" ");
    SendNoResponse(cgi);
}

// The first conference of the board that the user may see; 0 for none.
qint32 firstRoom(CGI& cgi)
{
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board || !cgi.currentUser)
        return 0;
    const auto visible = board->SecureForumList(*cgi.currentUser);
    if (!visible || visible->isEmpty())
        return 0;
    return visible->at(0)->forumId;
}

// Why the chat answers without its page: a refusal, or the page that says
// the chat is off.
enum class ChatStop { None,
                      Refused,
                      Off };

void answerStop(CGI& cgi, ChatStop stop)
{
    if (stop == ChatStop::Off)
        sendChatTemplate(cgi, "off.HTML");
    else
        Refuse(cgi);
}

// The room the request moves the user to, 0 when he stays where he is: a
// dialog's room by name, a room by number (entered at once, and the command
// becomes "START"), or for a user in no room the conference whose topic
// list he has open, else the board's first.
ChatStop chooseTarget(CGI& cgi, QString& command, qint32* target)
{
    CUser& user = *cgi.currentUser;
    const qint32 oldRoom = user.chatRoom;
    *target = 0;
    if (command.startsWith(QLatin1String("DIALOG")) && command.contains(QLatin1Char('%'))) {
        *target = ChatRoomNamed(cgi, command.mid(command.indexOf(QLatin1Char('%')) + 1));
        if (*target == 0)
            return ChatStop::Refused;
    }
    if (!command.isEmpty() && command.at(0).isDigit()) {
        // Moved at once: entering by number writes no "left" line.
        *target = ChatRoomNamed(cgi, command);
        if (*target == 0)
            return ChatStop::Refused;
        user.SetChatRoom(*target);
        command = QStringLiteral("START");
    } else if (oldRoom == 0) {
        if (!user.tree.isEmpty() && user.tree.contains(QLatin1Char(':'))) {
            *target = ChatRoomNamed(cgi, user.tree.section(QLatin1Char(':'), 0, 0));
            if (*target == 0)
                return ChatStop::Refused;
        }
        if (*target == 0)
            *target = firstRoom(cgi);
        if (*target == 0)
            return ChatStop::Off;
    }
    return ChatStop::None;
}

// The user in the room `target`: the left and entered lines, and on his
// first visit of the room the welcome.
void enterRoom(CGI& cgi, qint32 target)
{
    CUser& user = *cgi.currentUser;
    const QString linked = ChatLinkedName(cgi);
    bool entered = false;
    if (target != user.chatRoom && user.chatRoom > 0) {
        CHAT_Activity(cgi, linked + QStringLiteral(" left the room."));
        user.SetChatRoom(target);
        CHAT_Activity(cgi, linked + QStringLiteral(" entered the room."));
        entered = true;
    } else if (target != user.chatRoom) {
        user.SetChatRoom(target);
        CHAT_Activity(cgi, linked + QStringLiteral(" entered the room."));
        entered = true;
    }
    if (user.chatRoomsVisited.isEmpty())
        user.chatRoomsVisited = QStringLiteral(" ");
    const QString id = QString::number(target);
    if (user.chatRoomsVisited.contains(QLatin1Char(' ') + id + QLatin1Char(' ')))
        return;
    user.chatRoomsVisited += id + QLatin1Char(' ');
    logActivity(cgi, QStringLiteral("entered chat room #") + QString::number(user.chatRoom));
    const CForum* room = UserChatRoom(cgi);
    const QString greeted = cgi.showRealNames ? user.firstName : user.authUser;
    CHAT_ActivityWhisper(cgi,
                         QStringLiteral("<b>Welcome to \"") + HtmlEscape(room ? room->name : QString())
                             + QStringLiteral("\", ") + HtmlEscape(greeted) + QStringLiteral(".</b>"),
                         user.userId);
    if (!entered)
        CHAT_Activity(cgi, HtmlEscape(ChatShownName(cgi)) + QStringLiteral(" entered the room."));
}

// Only a room open to chat takes what users say, and a line past the
// user's pace is dropped (the browser stays where it is).
ChatStop checkSpeech(CGI& cgi, const QString& command)
{
    if (!speaks(cgi, command))
        return ChatStop::None;
    const CForum* room = UserChatRoom(cgi);
    if (!room || !room->chatAllowed)
        return ChatStop::Refused;
    if (!GetFormField(cgi, QStringLiteral("message")).isEmpty() && !TakeChatLine(cgi.currentUser->userId))
        return ChatStop::Refused;
    return ChatStop::None;
}

// The page or frame of the sub-command.
void runCommand(CGI& cgi, const QString& command)
{
    if (command == QLatin1String("START") || command.startsWith(QLatin1String("DIALOG"))) {
        CHAT_Dialog(cgi);
    } else if (command == QLatin1String("BARSTART")) {
        CHAT_BarStart(cgi);
    } else if (command == QLatin1String("BARMESSAGE")) {
        CHAT_BarMessage(cgi);
        CHAT_Spot(cgi);
    } else if (command == QLatin1String("CREATE")) {
        CHAT_CreateWindow(cgi);
    } else if (command == QLatin1String("PAGE")) {
        CHAT_Page(cgi);
    } else if (command == QLatin1String("POST")) {
        CHAT_PostMsg(cgi);
        CHAT_CreateWindow(cgi);
        CHAT_Spot(cgi);
    } else if (command == QLatin1String("USERSLAYOUT")) {
        CHAT_UsersLayout(cgi);
    } else if (command == QLatin1String("USERS")) {
        CHAT_Users(cgi);
        logActivity(cgi, QStringLiteral("viewed active users in chat room #") + QString::number(cgi.currentUser->chatRoom));
    } else if (command == QLatin1String("WHISPER")) {
        CHAT_Whisper(cgi);
    } else if (command == QLatin1String("ROOMSLAYOUT")) {
        CHAT_RoomsLayout(cgi);
    } else if (command == QLatin1String("ROOMS")) {
        CHAT_Rooms(cgi);
    } else {
        CHAT_Refresh(cgi);
    }
}

}   // namespace

void CHAT_Main(CGI& cgi)
{
    QString command = cgi.queryString.toUpper();
    const CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    // Chat mode 1: the rooms of the external chat server.
    if (board && board->chatMode == 1) {
        CHAT_CRoom(cgi);
        return;
    }
    if (!board || board->chatMode != 2 || cgi.isGuest || !cgi.currentUser) {
        answerStop(cgi, isFrameset(command) ? ChatStop::Off : ChatStop::Refused);
        return;
    }
    if (changesSomething(cgi, command) && !RequireChange(cgi))
        return;

    CUser& user = *cgi.currentUser;
    user.chatRoomDate = QDateTime::currentDateTime();
    if (command.contains(QLatin1String("ENTRIES")) || command.contains(QLatin1String("REFRESH"))) {
        CHAT_Refresh(cgi);
        return;
    }
    if (command == QLatin1String("EXIT")) {
        exitChat(cgi);
        return;
    }

    // A room the user may no longer see (a conference gone or made
    // private) is no room.
    if (user.chatRoom != 0 && !UserChatRoom(cgi))
        user.SetChatRoom(0);
    // What is said goes to the room the user is in, which his browser's room
    // cookie names once a page of another board has made the server forget
    // it; never to a room chosen for him here.
    if (speaks(cgi, command) && !ChatRoomFromCookie(cgi)) {
        SendNoResponse(cgi);
        return;
    }
    qint32 target = 0;
    ChatStop stop = chooseTarget(cgi, command, &target);
    if (stop == ChatStop::None) {
        if (target > 0)
            enterRoom(cgi, target);
        stop = checkSpeech(cgi, command);
    }
    if (stop != ChatStop::None) {
        answerStop(cgi, stop);
        return;
    }
    runCommand(cgi, command);
}

void CHAT_Dialog(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Dialog"));
    cgi.SendHeader();
    const CForum* room = UserChatRoom(cgi);
    if (!room || !room->chatAllowed || cgi.isGuest) {
        const QString path = GetHTMLFile(cgi, QStringLiteral("Chat\\off.HTML"), true);
        if (!path.isEmpty())
            SendFile(cgi, path);
        return;
    }
    const QString path = GetHTMLFile(cgi, QStringLiteral("Chat\\dialog.HTML"), true);
    if (path.isEmpty())
        return;
    cgi.SendLine(FillTemplate(cgi, ReadFile(cgi, path), {{QStringLiteral("<PX-CHATROOM>"), HtmlEscape(room->name)}}));
}

void CHAT_CreateWindow(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_CreateWindow"));
    sendChatTemplate(cgi, "create.HTML");
}

void CHAT_RoomsLayout(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_RoomsLayout"));
    sendChatTemplate(cgi, "RoomsLayout.HTML");
}

void CHAT_UsersLayout(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_UsersLayout"));
    sendChatTemplate(cgi, "UsersLayout.HTML");
}

void CHAT_BarStart(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_BarStart"));
    // The answer starts again; cookies this request set already (a login)
    // stay, or the user would be logged out again.
    QStringList cookies;
    {
        const QByteArray& bytes = cgi.response.Bytes();
        const qsizetype headerEnd = bytes.indexOf("\r\n\r\n");
        const QByteArray head = headerEnd < 0 ? bytes : bytes.left(headerEnd);
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
            if (l.size() > 11 && qstrnicmp(l.constData(), "Set-Cookie:", 11) == 0
                && !l.contains("PX-RoomId=") && !l.contains("px-roomid="))
                cookies << QString::fromUtf8(l);
        }
    }
    cgi.response.Rewind();
    cgi.SendLine(QStringLiteral("HTTP/1.0 200 OK"));
    cgi.SendLine(QStringLiteral("Content-type: text/html"));
    for (const QString& cookie : cookies)
        cgi.SendLine(cookie);
    cgi.SendLine(QStringLiteral("Set-Cookie: PX-RoomId=") + QString::number(cgi.currentUser ? cgi.currentUser->chatRoom : 0)
                 + QStringLiteral("; path=/; SameSite=Lax"));
    cgi.SendLine(QString());
    cgi.headerSent = true;
    const QString path = GetHTMLFile(cgi, QStringLiteral("Chat\\bar.HTML"), true);
    if (!path.isEmpty())
        SendFile(cgi, path);
}

void CHAT_Rooms(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CHAT_Rooms"));
    CUser& user = *cgi.currentUser;
    const QString wanted = GetFormField(cgi, QStringLiteral("rooms"));
    if (!wanted.isEmpty()) {
        const qint32 id = ChatRoomNamed(cgi, wanted.trimmed());
        if (id == 0) {
            Refuse(cgi);
            return;
        }
        if (id != user.chatRoom) {
            user.SetChatRoom(id);
            CHAT_Activity(cgi, HtmlEscape(ChatShownName(cgi)) + QStringLiteral(" entered the room."));
            logActivity(cgi, QStringLiteral("entered chat room #") + QString::number(id));
        }
    }

    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("Chat\\rooms.HTML"), true);
    if (path.isEmpty())
        return;
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("No board"));
    const QList<std::shared_ptr<CForum>> visible = board->VisibleForums(user);

    const QDateTime activeSince = QDateTime::currentDateTime().addSecs(-15 * 60);
    QString options;
    for (const auto& room : visible) {
        const CForum& f = *room;
        const QString label = HtmlEscape(f.name.left(30).trimmed());
        options += QStringLiteral("    <option value=\"") + QString::number(f.forumId) + QLatin1Char('"')
            + (f.forumId == user.chatRoom ? QStringLiteral(" selected") : QString()) + QLatin1Char('>')
            + (f.lastChatDate.isValid() && f.lastChatDate > activeSince ? QStringLiteral("(A) ") : QString()) + label
            + QStringLiteral("\r\n");
        if (f.forumId == user.chatRoom)
            logActivity(cgi, QStringLiteral("entered chat room #") + QString::number(f.forumId) + QStringLiteral(" (") + f.name.left(30).trimmed() + QLatin1Char(')'));
    }
    SendChatList(cgi, ReadFile(cgi, path), QStringLiteral("name=\"rooms"), options);
}
