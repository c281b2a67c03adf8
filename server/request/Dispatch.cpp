#include "Dispatch.h"
#include "Authentication.h"
#include "CGI.h"
#include "CGIFramework.h"
#include "ChangeGuard.h"
#include "chat/ChatPages.h"
#include "FixedPages.h"
#include "boards/BoardAdmin.h"
#include "confadmin/ConfAdmin.h"
#include "moderation/Moderation.h"
#include "posting/Posting.h"
#include "reading/ReadingPages.h"
#include "presence/PresencePages.h"
#include "users/MemberSettings.h"
#include "users/Users.h"
#include "common/Logs.h"
#include "common/Html.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

namespace {

DispatchProbe dispatchProbe;
ServerStopHook serverStop;

const QString ConfListName = QStringLiteral("PX_ConfList");

void logLine(CGI& cgi, const QString& text)
{
    if (text.isEmpty())
        return;
    QString line = text;
    cgi.LogActivity(line);
}

// Runs a page unless the test probe takes the call.
void run(CGI& cgi, const QString& name, const std::function<void(CGI&)>& page)
{
    if (dispatchProbe && dispatchProbe(name))
        return;
    RunPage(cgi, name, page);
}

void conferenceList(CGI& cgi, const QString& logText)
{
    logLine(cgi, logText);
    run(cgi, ConfListName, PX_ConfList);
}

// "PLEASEDIE": the shell's stop, for a system administrator outside service
// mode, and only from a form of this server, so that a link or an image in a
// page cannot stop the server. Every caller gets "204 No Response".
void serverStopCommand(CGI& cgi)
{
    if (!RequireChange(cgi))
        return;
    SendNoResponse(cgi);
    if (ServiceMode || !cgi.currentUser || !cgi.currentUser->isSysAdmin || !serverStop)
        return;
    logLine(cgi, QStringLiteral("Parlorix Admin shut down Parlorix"));
    serverStop();
}

// "READ": the whole thread for a reader who reads threads, else the one
// message. The reading page reports no failure of its own.
void readCommand(CGI& cgi)
{
    if (MsgReadWaitsForTree(cgi, [](CGI& c) { readCommand(c); }))
        return;
    if (cgi.currentUser && cgi.currentUser->fullView) {
        PX_MsgReadTopic(cgi);
        return;
    }
    try {
        PX_MsgRead(cgi, 0, 0, 0);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Parlorix"), e);
    }
}

struct Row {
    const char* word;
    const char* procedure;
    // The activity-log text of the row from q (the query) and the argument;
    // null for none.
    QString (*logText)(const QString& q, const QString& arg);
    // Null while the page is not part of this server.
    void (*page)(CGI& cgi, const QString& arg);
};

#define PX_LOG(text) [](const QString&, const QString&) { return QStringLiteral(text); }
#define PX_LOGQ(text) [](const QString& q, const QString&) { return QStringLiteral(text) + q; }

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        {"READ", "PX_MsgRead", nullptr, [](CGI& c, const QString&) { readCommand(c); }},
        {"TREE", "PX_TreeMove", nullptr, [](CGI& c, const QString&) { PX_TreeMove(c); }},
        {"LOGINAGAIN", "Auth_LoginAgain", nullptr, [](CGI& c, const QString&) { Auth_LoginAgain(c); }},
        {"CHAT", "CHAT_Main", nullptr, [](CGI& c, const QString&) { CHAT_Main(c); }},
        {"CHATROOMS", "PX_ChatRooms", nullptr, [](CGI& c, const QString&) { PX_ChatRooms(c); }},
        {"PLEASEDIE", "ServerStop", nullptr, [](CGI& c, const QString&) { serverStopCommand(c); }},
        {"ADMIN", "Admin", nullptr, [](CGI& c, const QString&) { Admin(c); }},
        {"TOOLBAR", "PX_Toolbar", nullptr, [](CGI& c, const QString&) { PX_Toolbar(c); }},
        {"EXPAND", "PX_Tree", nullptr, [](CGI& c, const QString&) { PX_Tree(c, true); }},
        {"COLLAPSE", "PX_Tree", nullptr, [](CGI& c, const QString&) { PX_Tree(c, false); }},
        {"SEARCH", "PX_MsgSearch", nullptr, [](CGI& c, const QString&) { PX_MsgSearch(c); }},
        {"MAINMENU", "PX_ConfList", PX_LOG("requested topics"), [](CGI& c, const QString&) { PX_ConfList(c); }},
        {"LIST", "PX_ConfList", nullptr, [](CGI& c, const QString&) { PX_ConfList(c); }},
        {"FORUMS", "PX_ConfList", nullptr, [](CGI& c, const QString&) { PX_ConfList(c); }},
        {"CONFERENCES", "PX_ConfList", nullptr, [](CGI& c, const QString&) { PX_ConfList(c); }},
        {"CONFS", "PX_ConfList", nullptr, [](CGI& c, const QString&) { PX_ConfList(c); }},
        {"TOP10", "PX_Top10", PX_LOG("requested top 10 posters"), [](CGI& c, const QString&) { PX_Top10(c); }},
        {"TOP10POSTERS", "PX_Top10", PX_LOG("requested top 10 posters"), [](CGI& c, const QString&) { PX_Top10(c); }},
        {"TOP10USERS", "PX_Top10Users", PX_LOG("requested top 10 users"), [](CGI& c, const QString&) { PX_Top10Users(c); }},
        {"CONFINFO", "PX_ConfProfile", nullptr, [](CGI& c, const QString&) { PX_ConfProfile(c); }},
        {"LOGINSTODAY", "PX_LoginsToday", PX_LOG("requested logins today"), [](CGI& c, const QString&) { PX_LoginsToday(c); }},
        {"LOGINSNOW", "PX_LoginsNow", PX_LOG("requested current logins"), [](CGI& c, const QString&) { PX_LoginsNow(c); }},
        {"CONFEDIT", "PX_ConfEdit", PX_LOGQ("editing conference #"), [](CGI& c, const QString&) { PX_ConfEdit(c); }},
        {"CONFDELETE", "PX_ConfDelete", PX_LOGQ("prompting to delete conference #"),
         [](CGI& c, const QString&) { PX_ConfDelete(c); }},
        // The two deletions write their lines themselves, once the deletion is done.
        {"DELETECONFYES", "PX_ConfDeleteYes", nullptr, [](CGI& c, const QString&) { PX_ConfDeleteYes(c); }},
        {"CONFEDITSAVE", "PX_ConfEditSave", PX_LOGQ("edited conference #"), [](CGI& c, const QString&) { PX_ConfEditSave(c); }},
        {"CONFORDER", "PX_ConfOrder", PX_LOG("editing order of conference"), [](CGI& c, const QString&) { PX_ConfOrder(c); }},
        {"NEWUSER", "PX_UserSaveNew", PX_LOG("saving new user"), [](CGI& c, const QString&) { PX_UserSaveNew(c); }},
        {"USERPEEK", "PX_UserPeek", nullptr, [](CGI& c, const QString&) { PX_UserPeek(c); }},
        {"PAGEUSER", "PX_PageUser", nullptr, [](CGI& c, const QString&) { PX_PageUser(c); }},
        {"PAGEALL", "PX_PageAll", nullptr, [](CGI& c, const QString&) { PX_PageAll(c); }},
        {"USERDELETE", "PX_UserDelete", nullptr, [](CGI& c, const QString&) { PX_UserDelete(c); }},
        {"DELETEUSERYES", "PX_UserDeleteYes", nullptr, [](CGI& c, const QString&) { PX_UserDeleteYes(c); }},
        {"EDITUSER", "PX_UserEdit", nullptr, [](CGI& c, const QString&) { PX_UserEdit(c, 0); }},
        {"PROFILE", "PX_Profiles", nullptr, [](CGI& c, const QString&) { PX_Profiles(c); }},
        {"MARKREAD", "PX_MsgMarkRead", nullptr, [](CGI& c, const QString&) { PX_MsgMarkRead(c); }},
        {"SAVEUSER", "PX_UserSaveEdit",
         [](const QString&, const QString& arg) {
             return arg.size() < 2 ? QStringLiteral("saving edits to profile") : QStringLiteral("saving edits to user #") + arg;
         },
         [](CGI& c, const QString&) { PX_UserSaveEdit(c); }},
        {"USERS", "PX_UserSearch", PX_LOG("searching users"), [](CGI& c, const QString& arg) { PX_UserSearch(c, arg); }},
        {"USERSELECT", "PX_UserSelect", PX_LOGQ("selecting private users of forum #"),
         [](CGI& c, const QString&) { PX_UserSelect(c, QString()); }},
        {"USERSELECTED", "PX_UserSelected", PX_LOGQ("saving changes to private users of forum #"),
         [](CGI& c, const QString&) { PX_UserSelected(c); }},
        {"DELETE", "PX_MsgDelete", nullptr, [](CGI& c, const QString&) { PX_MsgDelete(c); }},
        {"DELETEMSGYES", "PX_MsgDeleteYes", nullptr, [](CGI& c, const QString&) { PX_MsgDeleteYes(c); }},
        {"SAVEPREVIEW", "PX_MsgSave", PX_LOG("saved a previewed msg"), [](CGI& c, const QString&) { PX_MsgSave(c, true); }},
        {"PREVIEW", "PX_MsgPreview", nullptr, [](CGI& c, const QString&) { PX_MsgPreview(c); }},
        {"UPLOAD", "PX_SendAttach", nullptr, [](CGI& c, const QString&) { PX_SendAttach(c); }},
        {"JAVA", "PX_SendJava", nullptr, [](CGI& c, const QString&) { PX_SendJava(c); }},
        {"UPFILE", "PX_Upload", nullptr,
         [](CGI& c, const QString&) { WebServerActive ? IS_Upload(c) : PX_Upload(c); }},
        {"MSGDONE", "PX_MsgDone", nullptr, [](CGI& c, const QString&) { PX_MsgDone(c); }},
        {"POST", "PX_MsgPost", nullptr, [](CGI& c, const QString&) { PX_MsgPost(c, false); }},
        {"EDIT", "PX_MsgPost", nullptr, [](CGI& c, const QString&) { PX_MsgPost(c, true); }},
        {"SPELL", "PX_Spell", nullptr, [](CGI& c, const QString&) { PX_Spell(c); }},
        {"HELP", "PX_Help", nullptr, [](CGI& c, const QString&) { PX_Help(c); }},
        {"NOTIFY", "PX_EmailNotify", nullptr, [](CGI& c, const QString&) { PX_EmailNotify(c); }},
        {"EMPTY", "PX_Empty", nullptr, [](CGI& c, const QString&) { PX_Empty(c); }},
        {"ADDUSERS", "AddUsers", nullptr, [](CGI& c, const QString&) { AddUsers(c); }},
        {"ADDBOARD", "AddBoard", nullptr, [](CGI& c, const QString&) { AddBoard(c); }},
        {"ADDCONFERENCE", "AddConference", nullptr, [](CGI& c, const QString&) { AddConference(c); }},
        {"OPTIONS", "PX_Options", nullptr, [](CGI& c, const QString&) { PX_Options(c); }},
        {"EDITBOARD", "PX_BoardEdit", nullptr, [](CGI& c, const QString&) { PX_BoardEdit(c); }},
        {"DELETEBOARD", "PX_BoardDelete", nullptr, [](CGI& c, const QString&) { PX_BoardDelete(c); }},
        {"VERIFY", "PX_MsgVerify", nullptr, [](CGI& c, const QString&) { PX_MsgVerify(c); }},
        {"ARCHIVE", "PX_ConfArchive", nullptr, [](CGI& c, const QString&) { PX_ConfArchive(c, QString()); }},
        {"ARCHIVEVIEW", "PX_MsgArchiveView", nullptr, [](CGI& c, const QString&) { PX_MsgArchiveView(c); }},
        {"RETRIEVE", "PX_MsgArchiveRetrieve", nullptr, [](CGI& c, const QString&) { PX_MsgArchiveRetrieve(c); }},
        {"LOGOFF", "PX_LogOff", nullptr, [](CGI& c, const QString&) { PX_LogOff(c); }},
        {"LISTBOARDS", "PX_BoardList", nullptr, [](CGI& c, const QString&) { PX_BoardList(c); }},
        {"LISTS", "PX_MailingLists", nullptr, [](CGI& c, const QString&) { PX_MailingLists(c); }},
        {"ERRORLOG", "PX_ErrorLog", nullptr, [](CGI& c, const QString&) { PX_ErrorLog(c); }},
        {"COLORS", "PX_ColorSelect", nullptr, [](CGI& c, const QString&) { PX_ColorSelect(c); }},
        {"EDITCOLORS", "PX_ColorChange", nullptr, [](CGI& c, const QString&) { PX_ColorChange(c); }},
    };
    return table;
}

#undef PX_LOG
#undef PX_LOGQ

// Whether a cached entry is of the kind this request uses: on a board
// without login the visitor's entry, or a system administrator's own entry
// for him (proven by his cookies); on the other boards an entry made from
// the database (or the guest's). An entry of the other kind is never filled
// again in place (requests under way may hold it, and its owner uses it):
// the request loads a user of its own.
bool entryOfThisKind(const CGI& cgi, const CUser& entry)
{
    if (cgi.authMode != 2)
        return !entry.IsNoLoginVisitor();
    if (cgi.provenByCookie)
        return !entry.IsNoLoginVisitor() && entry.isSysAdmin;
    return entry.IsNoLoginVisitor();
}

// Whether a cached entry may serve this request: the guest only gets the
// guest's entry and nobody else does; an entry with rights or a database row
// only serves a request whose login is proven.
bool entryServes(const CGI& cgi, const CUser& entry)
{
    const bool guestEntry = entry.userId == 0 && entry.storedPassword() == GuestPasswordPlaceholder;
    if (cgi.isGuest != guestEntry)
        return false;
    if ((entry.userId > 0 || entry.isSysAdmin) && !cgi.loginProven)
        return false;
    return true;
}

void userBookkeeping(CGI& cgi)
{
    if (cgi.authUser.isEmpty() || !oCatalog)
        return;
    std::shared_ptr<CUser>* cached = oCatalog->users.find(cgi.authUser);
    if (cached && entryOfThisKind(cgi, **cached) && entryServes(cgi, **cached)) {
        cgi.currentUser = *cached;
        if (cgi.currentUser->boardId != cgi.currentBoardId)
            cgi.currentUser->SetBoardId(cgi.currentBoardId, false, LoginContextOf(cgi));
    } else {
        // The object the authentication left (the request's own; a password
        // check counted the connection in it), never the entry refused.
        if (!cgi.currentUser || (cached && cgi.currentUser == *cached))
            cgi.currentUser = std::make_shared<CUser>();
        const UserLoad load = cgi.currentUser->GetUserInfo(cgi.authUser, LoginContextOf(cgi));
        cgi.isGuest = load.isGuest;
        // An entry that may not serve this request stays for its owner; this
        // request gets an uncached user of its own.
        if (load.loaded && !cached)
            oCatalog->users.add(cgi.authUser, cgi.currentUser);
        if (cgi.authMode != 2)
            cgi.currentUser->SetBoardId(cgi.currentBoardId, false, LoginContextOf(cgi));
    }
    cgi.currentUser->lastLogin = QDateTime::currentDateTime();
    cgi.currentUser->boardId = cgi.currentBoardId;
}

void dispatch(CGI& cgi)
{
    userBookkeeping(cgi);
    // A login whose row is gone (the user was deleted) is no login: only the
    // guest, a visitor who is not logged in and a board without login run
    // without a user id.
    if (!cgi.isGuest && cgi.authMode != 2 && !cgi.authUser.isEmpty() && cgi.currentUser->userId <= 0) {
        logLine(cgi, QStringLiteral("Login of '") + cgi.authUser + QStringLiteral("' has no user: refused"));
        if (oCatalog && oCatalog->users.contains(cgi.authUser))
            oCatalog->users.remove(cgi.authUser);
        if (cgi.authMode == 1)
            Auth_BrowserSendPage(cgi);
        else
            Auth_CookieSendPage(cgi, true);
        return;
    }

    const CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (board && board->closed && !cgi.currentUser->IsMemberOfBoard(cgi.currentBoardId)) {
        run(cgi, QStringLiteral("PX_BoardClosed"), PX_BoardClosed);
        return;
    }
    if (cgi.logicalPath.isEmpty()) {
        conferenceList(cgi, QStringLiteral("requested topics"));
        return;
    }

    QString word = cgi.logicalPath.mid(1).toUpper();
    if (word.startsWith(QLatin1Char('~')) && word.contains(QLatin1Char('/')))
        word = word.mid(word.indexOf(QLatin1Char('/')) + 1);
    // "F12": the topic tree of conference 12, opened as "expand?12" opens it.
    if (word.size() >= 2 && word.at(0) == QLatin1Char('F') && word.at(1).isDigit()) {
        qsizetype digits = 1;
        while (digits < word.size() && word.at(digits).isDigit())
            ++digits;
        cgi.queryString = word.mid(1, digits - 1);
        run(cgi, QStringLiteral("PX_Tree"), [](CGI& c) { PX_Tree(c, true); });
        return;
    }
    QString arg;
    const qsizetype slash = word.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        arg = word.mid(slash + 1);
        word = word.left(slash);
    }
    if (word.toLower() == QLatin1String("~admin"))
        word.clear();
    else if (word.startsWith(QLatin1Char('~')))
        word.remove(0, 1);

    for (const Row& row : rows()) {
        if (word != QLatin1String(row.word))
            continue;
        if (!row.page)
            break;
        if (row.logText)
            logLine(cgi, row.logText(cgi.queryString, arg));
        const auto page = row.page;
        run(cgi, QString::fromLatin1(row.procedure), [&](CGI& c) { page(c, arg); });
        return;
    }
    conferenceList(cgi, QStringLiteral("requested conferences"));
}

}   // namespace

void RunPage(CGI& cgi, const QString& name, const std::function<void(CGI&)>& page)
{
    cgi.failedProcedure.clear();
    const QString outer = std::exchange(cgi.page, name);
    try {
        page(cgi);
    } catch (const RuntimeError& e) {
        cgi.ReportFailure(name, e);
    }
    cgi.page = outer;
}

void DispatchCommand(CGI& cgi)
{
    try {
        dispatch(cgi);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Parlorix"), e);
    }
}

void PX_LogOff(CGI& cgi)
{
    // Every request expires this browser's login cookies; only the log-off
    // form of this server also ends the login on the server's side, so a
    // link or an image elsewhere logs nobody off anywhere else.
    const bool endLogin = MayChange(cgi);
    QString address;
    try {
        logLine(cgi, QStringLiteral("has logged off"));
    } catch (...) {
    }
    try {
        if (const CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr)
            address = LogFormat::OneLine(board->logOff.trimmed());
        // A board without a log-off address sends the user to its own front page.
        if (address.isEmpty())
            address = LogFormat::OneLine(GetUrl(cgi.serverPort, cgi.currentBoardId, cgi.scriptName));
    } catch (...) {
    }
    try {
        ResponseBuffer& out = cgi.response;
        out.Rewind();
        out.WriteLine(QStringLiteral("HTTP/1.0 302 Object moved"));
        out.WriteLine(QStringLiteral("Location: ") + address);
        out.WriteLine(QStringLiteral("Set-Cookie: PX-Pass=; path=/; expires=Thursday, 01-Jan-70 00:00:00 GMT; "
                                     "HttpOnly; SameSite=Lax"));
        out.WriteLine(QStringLiteral("Content-type: text/html"));
        out.WriteLine(QStringLiteral("Pragma: no-cache"));
        out.WriteLine(QStringLiteral("Cache-Control: no-cache"));
        out.WriteLine(QString());
        out.WriteLine(QStringLiteral("<html><head><title>Logoff</title></head>"));
        out.WriteLine(QStringLiteral("<meta http-equiv=\"Refresh\" content=\"1;URL=") + HtmlEscape(address)
                      + QStringLiteral("\">"));
        out.WriteLine(QStringLiteral("<body bgcolor=#ffffff></body></html>"));
        cgi.headerSent = true;
    } catch (...) {
    }
    if (!endLogin)
        return;
    try {
        // A log-off submitted from the board's own pages revokes every login
        // proof of the user, in every browser; a link only expires this
        // browser's cookies.
        if (cgi.loginProven && cgi.currentUser && cgi.currentUser->userId > 0 && MayChange(cgi))
            CUser::RevokeLogins(cgi.currentUser->userId);
    } catch (...) {
    }
    try {
        if (oCatalog && cgi.currentUser && oCatalog->users.contains(cgi.currentUser->authUser))
            oCatalog->users.remove(cgi.currentUser->authUser);
    } catch (...) {
    }
}

void SetPlace(RequestContext& ctx, const QString& place)
{
    QString path = place;
    const qsizetype q = path.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        ctx.queryString = path.mid(q + 1);
        path = path.left(q);
    }
    ctx.logicalPath = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

void GotoPlace(CGI& cgi)
{
    SetPlace(cgi, GetFormField(cgi, QStringLiteral("PLACE")));
    DispatchCommand(cgi);
}

QList<CommandRow> CommandTable()
{
    QList<CommandRow> out;
    for (const Row& row : rows())
        out.append(CommandRow{QString::fromLatin1(row.word), QString::fromLatin1(row.procedure), row.page != nullptr});
    return out;
}

void SetDispatchProbe(DispatchProbe probe) { dispatchProbe = std::move(probe); }

void SetServerStopHook(ServerStopHook stop) { serverStop = std::move(stop); }
