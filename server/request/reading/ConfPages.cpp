// The conference list, the conference order and profile, and the board list.
#include "ReadingCommon.h"
#include "ReadingPages.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/ConferenceRows.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Dispatch.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/request/ChangeGuard.h"

#include <QLocale>

using namespace Reading;

void PX_ConfList(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_ConfList"));
    const CUser& user = RequestUser(cgi);
    if (cgi.queryString.isEmpty() && user.layout > 0) {
        const QString path =
            GetHTMLFile(cgi, QStringLiteral("LAYOUT") + QString::number(user.layout) + QStringLiteral(".HTML"), true);
        if (path.isEmpty())
            return;
        cgi.SendHeader();
        QString text = ReadFile(cgi, path);
        cgi.SendLine(Macros(cgi, text));
        return;
    }
    PX_MsgList(cgi);
}

void PX_ConfOrder(CGI& cgi)
{
    CUser& user = RequestUser(cgi);
    if (!user.isManager && !user.isSysAdmin) {
        SendNoResponse(cgi);
        return;
    }
    if (!oCatalog)
        throw NotSet();
    const QString key = QString::number(user.boardId);
    std::shared_ptr<CBoard> board = oCatalog->boards.item(key);
    // The page lists the conferences as they were before a save.
    const KeyedCollection<std::shared_ptr<CForum>> held = board->forums;
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFORDER.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    const QString row = TakeLoopRow(text);
    // The page shows the order; this server's own form saves it.
    if (MayChange(cgi)) {
        ReplaceStr(text, QStringLiteral("<px-message>"),
                   QStringLiteral("<p><font face=\"Arial,Helv\" color=\"Red\" size=+1>Your changes have been saved!</font><p>"));
        if (!oDatabase)
            throw NotSet();
        for (const auto& entry : held) {
            CForum& f = *entry.value;
            const QString field = GetFormField(cgi, QString::number(f.forumId)).trimmed();
            bool ok = false;
            const qint64 value = field.toLongLong(&ok);
            if (!ok || value < 0)
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch (weight of conference ") + QString::number(f.forumId) + QLatin1Char(')'));
            const int weight = int(qMin<qint64>(value, 255));
            f.weight = quint8(weight);
            SetConferenceWeight(*oDatabase, f.forumId, weight);
        }
        oCatalog->boards.remove(key);
        board->LoadForums();
        oCatalog->boards.add(key, board);
    } else {
        ReplaceStr(text, QStringLiteral("<px-message>"), QString());
    }
    QString rows;
    for (const auto& entry : held) {
        const CForum& f = *entry.value;
        QString r = row;
        ReplaceStr(r, QStringLiteral("<px-forumname>"), HtmlEscape(f.name));
        ReplaceStr(r, QStringLiteral("<px-forumid>"), f.forumId);
        ReplaceStr(r, QStringLiteral("<px-forumweight>"), int(f.weight));
        rows += r;
    }
    ReplaceStr(text, QStringLiteral("<REPLACE>"), rows);
    cgi.SendHeader();
    cgi.SendLine(Macros(cgi, text));
}

void PX_ConfProfile(CGI& cgi)
{
    CUser& user = RequestUser(cgi);
    const std::optional<qint32> id = ParseId(cgi.queryString);
    CBoard& board = UserBoard(cgi);
    if (!id || !board.SecureForumListStr(user).contains(QLatin1Char(' ') + QString::number(*id) + QLatin1Char(' '))) {
        SendNoResponse(cgi);
        return;
    }
    CForum* forum = board.forum(*id);
    if (!forum) {
        SendNoResponse(cgi);
        return;
    }
    if (LoadTreesFirst(cgi, {ForumHandle(board, *id)}, [](CGI& c) { PX_ConfProfile(c); }))
        return;
    forum->ConfirmLoad();
    Log(cgi, QStringLiteral("requested profile for \"") + forum->name + QLatin1Char('"'));
    qint32 total = 0;
    const qint32 fresh = forum->NewCount(user.GetLastAccess(forum->forumId), total, user);
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFPROFILE.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QString name = HtmlEscape(forum->name);
    const QString description = HtmlEscape(forum->description);
    const QString creator = forum->creatorName.trimmed();
    const auto yesNo = [](bool b) { return b ? QStringLiteral("Yes") : QStringLiteral("No"); };
    ReplaceStr(text, QStringLiteral("<PX-FORUMID>"), forum->forumId);
    ReplaceStr(text, QStringLiteral("<PX-FORUMNAME>"), name);
    ReplaceStr(text, QStringLiteral("<PX-FORUMDESCRIPTION>"), description);
    ReplaceStr(text, QStringLiteral("<PX-CREATED>"),
               forum->created.isValid() ? us.toString(forum->created.date(), QStringLiteral("dddd, MMMM d, yyyy")) : QString());
    ReplaceStr(text, QStringLiteral("<PX-USERID>"), forum->creatorId);
    ReplaceStr(text, QStringLiteral("<PX-USERNAME>"), creator.isEmpty() ? QStringLiteral("Deleted User") : HtmlEscape(creator));
    ReplaceStr(text, QStringLiteral("<PX-TOTAL>"), total);
    ReplaceStr(text, QStringLiteral("<PX-NEW>"), fresh);
    ReplaceStr(text, QStringLiteral("<PX-PRIVATE>"), yesNo(forum->isPrivate));
    ReplaceStr(text, QStringLiteral("<PX-READONLY>"), yesNo(forum->readOnly));
    ReplaceStr(text, QStringLiteral("<PX-MODERATED>"), yesNo(forum->moderated));
    Macros(cgi, text);
    cgi.SendHeader();
    cgi.SendLine(text);
}

void PX_BoardList(CGI& cgi)
{
    CUser& user = RequestUser(cgi);
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDLIST.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    Log(cgi, QStringLiteral("listed available boards"));
    const QString row = TakeLoopRow(text);
    if (!oCatalog)
        throw NotSet();
    QString rows;
    for (const auto& entry : oCatalog->boards) {
        const CBoard& b = *entry.value;
        const bool administers = user.isSysAdmin || user.isManager(b.boardId);
        if (!administers && !user.IsMemberOfBoard(b.boardId))
            continue;
        QString r = row;
        ReplaceStr(r, QStringLiteral("<PX-boardalias>"), HtmlEscape(b.alias));
        ReplaceStr(r, QStringLiteral("<PX-boardname>"), HtmlEscape(b.name));
        ReplaceStr(r, QStringLiteral("<PX-icon>"),
                   administers ? QStringLiteral(" <img src=\"/pximages/key.gif\" border=0>") : QString());
        rows += r;
    }
    ReplaceStr(text, QStringLiteral("<REPLACE>"), rows);
    cgi.SendHeader();
    cgi.SendLine(Macros(cgi, text));
}
