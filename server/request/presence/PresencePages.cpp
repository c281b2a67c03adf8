// The presence pages (logins today and now) and paging.
#include "PresencePages.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Presence.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/RequestContext.h"
#include "server/request/RequestIds.h"
#include "server/request/Templates.h"
#include "server/request/boards/BoardAdmin.h"
#include "server/settings/Settings.h"

#include <QLocale>

#include <optional>

namespace {

constexpr int PageUserLimit = 150;
constexpr int PageAllLimit = 500;

// Digits only (surrounding blanks allowed), else nothing.
std::optional<qint32> idOf(const QString& text)
{
    return DigitsId(text.trimmed());
}

const CBoard* currentBoard(const CGI& cgi)
{
    return oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
}

bool pagingAllowed(const CGI& cgi)
{
    const CBoard* board = currentBoard(cgi);
    return board && board->paging != 0;
}

// "<px-paging>" blocks: their tags go when the board allows paging, the
// whole blocks (and the character after each) when it does not.
void pagingBlocks(QString& text, bool allowed)
{
    if (allowed) {
        ReplaceStr(text, QStringLiteral("<px-paging>"), QString());
        ReplaceStr(text, QStringLiteral("</px-paging>"), QString());
    } else {
        CutBlocks(text, QStringLiteral("<px-paging>"), QStringLiteral("</px-paging>"), 1);
    }
}

QString connectTime(const QDateTime& when)
{
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    return when.isValid() ? us.toString(when.time(), QStringLiteral("hh:mm AP")) : QString();
}

bool firstLoginToday(const QDateTime& firstLogin)
{
    return firstLogin.isValid() && firstLogin.date() == QDate::currentDate();
}

QString newImage()
{
    return QStringLiteral("<img border=0 src=\"") + HtmlEscape(ImagePath) + QStringLiteral("new.gif\" alt=\"New!\">");
}

// The name shown for the sender of a page.
QString senderName(const CGI& cgi)
{
    const CUser& me = *cgi.currentUser;
    return cgi.showRealNames ? me.fullName(cgi.authMode) : me.authUser;
}

void sendTemplate(CGI& cgi, const QString& name)
{
    const QString path = GetHTMLFile(cgi, name, true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, {}));
}

void logActivity(CGI& cgi, const QString& text)
{
    QString line = text;
    cgi.LogActivity(line);
}

QString oneLine(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    return text;
}

}   // namespace

void PX_LoginsToday(CGI& cgi)
{
    const qint32 boardId = cgi.currentUser ? cgi.currentUser->boardId : cgi.currentBoardId;
    const QList<Presence::MemberLogin> members = Presence::LoginsToday(boardId);
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("LoginsToday.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    const TemplateRow row(cgi, TakeLoopRow(text), {QStringLiteral("<PX-FIRST>"), QStringLiteral("<PX-LAST>"), QStringLiteral("<PX-USERID>"),
                                       QStringLiteral("<PX-CONNECT>"), QStringLiteral("<PX-LOCATION>")});
    QString rows;
    for (const Presence::MemberLogin& m : members) {
        const bool isNew = firstLoginToday(m.firstLogin);
        QString last;
        if (cgi.showRealNames)
            last = HtmlEscape(m.lastName) + (isNew ? QStringLiteral(" ") + newImage() : QString());
        else
            last = isNew ? newImage() : QString();
        rows += row.fill({HtmlEscape(cgi.showRealNames ? m.firstName : m.login), last, QString::number(m.userId),
                          connectTime(m.lastLogin), HtmlEscape(Presence::LocationText(m.city, m.state, m.country))});
    }
    cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<REPLACE>"), rows}}));
}

void PX_LoginsNow(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_LoginsNow"));
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("LoginsNow.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    const bool paging = pagingAllowed(cgi);
    pagingBlocks(text, paging);
    const QString row = TakeLoopRow(text);
    const qint32 boardId = cgi.currentUser ? cgi.currentUser->boardId : cgi.currentBoardId;
    const QDateTime since = QDateTime::currentDateTime().addSecs(-30 * 60);
    QString rows;
    if (oCatalog) {
        for (const auto& entry : oCatalog->users) {
            const CUser& u = *entry.value;
            if (u.boardId != boardId || !u.lastLogin.isValid() || u.lastLogin <= since)
                continue;
            QString copy = row;
            // The link that pages this user: only where paging is allowed,
            // for a registered requester and a user who accepts pages.
            if (paging && !cgi.isGuest && u.canPage) {
                ReplaceStr(copy, QStringLiteral("<px-page>"), QString());
                ReplaceStr(copy, QStringLiteral("</px-page>"), QString());
            } else {
                CutBlocks(copy, QStringLiteral("<px-page>"), QStringLiteral("</px-page>"), 1);
            }
            const bool isNew = u.userId > 0 && cgi.authMode != 2 && firstLoginToday(u.firstLogin);
            QString last;
            if (cgi.showRealNames)
                last = HtmlEscape(u.lastName) + (isNew ? QStringLiteral(" ") + newImage() : QString());
            else
                last = isNew ? QStringLiteral(" ") + newImage() : QString();
            rows += TemplateRow(cgi, copy, {QStringLiteral("<PX-FIRST>"), QStringLiteral("<PX-LAST>"), QStringLiteral("<PX-USERID>"),
                                       QStringLiteral("<PX-CONNECT>"), QStringLiteral("<PX-LOCATION>")})
                        .fill({HtmlEscape(cgi.showRealNames ? u.firstName : u.authUser), last, QString::number(u.userId),
                               connectTime(u.lastLogin), HtmlEscape(Presence::LocationText(u.city, u.state, u.country))});
        }
    }
    cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<REPLACE>"), rows}}));
}

void PX_PageUser(CGI& cgi)
{
    if (!pagingAllowed(cgi) || !cgi.currentUser) {
        SendNoResponse(cgi);
        return;
    }
    if (cgi.requestMethod.compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0) {
        if (!RequireChange(cgi))
            return;
        const QString login = GetFormField(cgi, QStringLiteral("pageid"));
        if (login.isEmpty()) {
            SendNoResponse(cgi);
            return;
        }
        // The sender is not told whether the addressee was there.
        if (oCatalog && oCatalog->UserExists(login))
            oCatalog->users.item(login)->AddPage(senderName(cgi), GetFormField(cgi, QStringLiteral("msg")).left(PageUserLimit),
                                                 false);
        PX_LoginsNow(cgi);
        return;
    }
    const std::optional<qint32> id = idOf(cgi.queryString);
    if (!id) {
        SendNoResponse(cgi);
        return;
    }
    const std::optional<Presence::MemberLogin> user = Presence::UserById(*id);
    if (!user) {
        cgi.SendHeader();
        cgi.SendLine(QStringLiteral("<HTML><HEAD><TITLE>User Information Error</TITLE></HEAD><body bgcolor=#ffffff>"));
        cgi.SendLine(QStringLiteral("<font face=\"Arial,Helv\" size=\"-1\"><br><b>&nbsp;User id #") + QString::number(*id)
                     + QStringLiteral(" does not exist.<p>&nbsp;The user may have been deleted, or is anonymous.</b></font>"));
        cgi.SendPageEnd();
        return;
    }
    logActivity(cgi, QStringLiteral("paging user ") + user->firstName + QLatin1Char(' ') + user->lastName + QStringLiteral(" (") + user->login + QLatin1Char(')'));
    const QString path = GetHTMLFile(cgi, QStringLiteral("PAGEUSER.HTML"), true);
    if (path.isEmpty())
        return;
    const QString text = ReadFile(cgi, path);
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(
        cgi, text,
        {{QStringLiteral("<PX-PAGENAME>"),
          HtmlEscape(cgi.showRealNames ? user->firstName + QLatin1Char(' ') + user->lastName : user->login)},
         {QStringLiteral("<PX-PAGEID>"), HtmlEscape(user->login)}}));
}

void PX_PageAll(CGI& cgi)
{
    CUser* me = cgi.currentUser.get();
    if (!me || !(me->isSysAdmin || me->isManager)) {
        SendNoResponse(cgi);
        return;
    }
    if (cgi.requestMethod.compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0) {
        logActivity(cgi, QStringLiteral("broadcasting msg to all users (this board only)."));
        sendTemplate(cgi, QStringLiteral("PAGEALL.HTML"));
        return;
    }
    if (!RequireChange(cgi))
        return;
    const QString msg = GetFormField(cgi, QStringLiteral("msg")).left(PageAllLimit);
    const QString sender = senderName(cgi);
    if (oCatalog)
        for (const auto& entry : oCatalog->users)
            if (entry.value->boardId == cgi.currentBoardId)
                entry.value->AddPage(sender, msg, true);
    logActivity(cgi, QStringLiteral("broadcasted to this board: ") + oneLine(msg));
    // The sender lands on the administration menu (whatever the address
    // carried after "?": no console action runs from here).
    cgi.queryString.clear();
    Admin(cgi);
}
