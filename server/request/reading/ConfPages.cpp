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
#include "server/settings/Settings.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/request/ChangeGuard.h"

#include <QLocale>

using namespace Reading;

// Answers from the user's own layout template only for an empty query string and a layout above 0:
// layout 2 reads LAYOUT2.HTML. Every other request, including one with a query string from a user
// who has a layout, is handed to PX_MsgList.
void PX_ConfList(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_ConfList"));
    const CUser& user = RequestUser(cgi);
    if (cgi.queryString.isEmpty() && user.layout > 0) {
        const QString path =
            GetHTMLFile(cgi, QStringLiteral("LAYOUT") + QString::number(user.layout) + QStringLiteral(".HTML"), true);
        // An empty path means the lookup has already answered the request, so nothing more may be
        // sent; the header therefore waits until the template is found.
        if (path.isEmpty())
            return;
        cgi.SendHeader();
        cgi.SendLine(FillTemplate(cgi, ReadFile(cgi, path), {}));
        return;
    }
    PX_MsgList(cgi);
}

// Shows and saves through one path: MayChange decides whether the submitted weights are stored
// first, and both cases end by filling the same template with one row per conference.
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
    // TakeLoopRow also changes the text: it lifts the row out and leaves a <REPLACE> marker, which
    // the finished rows fill at the end.
    const TemplateRow row(cgi, TakeLoopRow(text),
                          {QStringLiteral("<px-forumname>"), QStringLiteral("<px-forumid>"), QStringLiteral("<px-forumweight>")});
    // The page shows the order; this server's own form saves it.
    if (MayChange(cgi)) {
        // The success text goes in before anything is stored, but the page is sent only after the
        // loop and the reload, so an exception on the way keeps it from being shown.
        ReplaceStr(text, QStringLiteral("<px-message>"),
                   QStringLiteral("<p><font face=\"Arial,Helv\" color=\"Red\" size=+1>Your changes have been saved!</font><p>"));
        if (!oDatabase)
            throw NotSet();
        // The form names each field by conference id. An empty field fails the number conversion
        // and throws, just as text or a negative number does.
        for (const auto& entry : held) {
            CForum& f = *entry.value;
            const QString field = GetFormField(cgi, QString::number(f.forumId)).trimmed();
            bool ok = false;
            const qint64 value = field.toLongLong(&ok);
            if (!ok || value < 0)
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch (weight of conference ") + QString::number(f.forumId) + QLatin1Char(')'));
            // The weight is held in a quint8, so larger values are capped: 300 becomes 255, where
            // a bare cast would wrap to 44.
            const int weight = int(qMin<qint64>(value, 255));
            f.weight = quint8(weight);
            SetConferenceWeight(*oDatabase, f.forumId, weight);
        }
        // The local shared pointer keeps the board alive while the catalogue does not hold it; the
        // same object then returns under the same key with its conferences reloaded.
        oCatalog->boards.remove(key);
        board->LoadForums();
        oCatalog->boards.add(key, board);
    } else {
        ReplaceStr(text, QStringLiteral("<px-message>"), QString());
    }
    QString rows;
    // The copied collection still owns the conference objects after the reload, so the rows keep
    // the earlier order but carry the weights just set on them.
    for (const auto& entry : held) {
        const CForum& f = *entry.value;
        rows += row.fill({HtmlEscape(f.name), QString::number(f.forumId), QString::number(int(f.weight))});
    }
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<REPLACE>"), rows}}));
}

// Gives no response when the id does not parse, is missing from the user's list of permitted
// conferences, or names no conference of the board.
void PX_ConfProfile(CGI& cgi)
{
    CUser& user = RequestUser(cgi);
    const std::optional<qint32> id = ParseId(cgi.queryString);
    CBoard& board = UserBoard(cgi);
    // The spaces on both sides make the search match whole ids: " 12 " is not found inside " 112
    // ".
    if (!id || !board.SecureForumListStr(user).contains(QLatin1Char(' ') + QString::number(*id) + QLatin1Char(' '))) {
        SendNoResponse(cgi);
        return;
    }
    CForum* forum = board.forum(*id);
    if (!forum) {
        SendNoResponse(cgi);
        return;
    }
    // When the tree must be loaded first, this run stops and the lambda later runs the whole page
    // again, access checks included. Logging and output come after this point, so the abandoned
    // run leaves neither behind.
    if (LoadTreesFirst(cgi, {ForumHandle(board, *id)}, [](CGI& c) { PX_ConfProfile(c); }))
        return;
    forum->ConfirmLoad();
    Log(cgi, QStringLiteral("requested profile for \"") + forum->name + QLatin1Char('"'));
    qint32 total = 0;
    // NewCount returns the number of new messages and sets the total through its second argument.
    const qint32 fresh = forum->NewCount(user.GetLastAccess(forum->forumId), total, user);
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFPROFILE.HTML"), true);
    if (path.isEmpty())
        return;
    // A fixed locale keeps day and month names in English whatever the server's regional settings
    // are.
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QString creator = forum->creatorName.trimmed();
    const auto yesNo = [](bool b) { return b ? QStringLiteral("Yes") : QStringLiteral("No"); };
    const QString text = FillTemplate(
        cgi, ReadFile(cgi, path),
        {{QStringLiteral("<PX-FORUMID>"), QString::number(forum->forumId)},
         {QStringLiteral("<PX-FORUMNAME>"), HtmlEscape(forum->name)},
         {QStringLiteral("<PX-FORUMDESCRIPTION>"), HtmlEscape(forum->description)},
         {QStringLiteral("<PX-CREATED>"),
          forum->created.isValid() ? us.toString(forum->created.date(), QStringLiteral("dddd, MMMM d, yyyy")) : QString()},
         {QStringLiteral("<PX-USERID>"), QString::number(forum->creatorId)},
         {QStringLiteral("<PX-USERNAME>"), creator.isEmpty() ? QStringLiteral("Deleted User") : HtmlEscape(creator)},
         {QStringLiteral("<PX-TOTAL>"), QString::number(total)},
         {QStringLiteral("<PX-NEW>"), QString::number(fresh)},
         {QStringLiteral("<PX-PRIVATE>"), yesNo(forum->isPrivate)},
         {QStringLiteral("<PX-READONLY>"), yesNo(forum->readOnly)},
         {QStringLiteral("<PX-MODERATED>"), yesNo(forum->moderated)}});
    cgi.SendHeader();
    cgi.SendLine(text);
}

// Goes through the whole catalogue, not just the user's current board, and lists the boards the
// user belongs to or administers.
void PX_BoardList(CGI& cgi)
{
    CUser& user = RequestUser(cgi);
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDLIST.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    Log(cgi, QStringLiteral("listed available boards"));
    const TemplateRow row(cgi, TakeLoopRow(text),
                          {QStringLiteral("<PX-boardalias>"), QStringLiteral("<PX-boardname>"), QStringLiteral("<PX-icon>")});
    if (!oCatalog)
        throw NotSet();
    // This is finished HTML and goes into the row unescaped, unlike the alias and name, so the
    // image path is escaped here.
    const QString key = QStringLiteral(" <img src=\"") + HtmlEscape(ImagePath) + QStringLiteral("key.gif\" border=0>");
    QString rows;
    for (const auto& entry : oCatalog->boards) {
        const CBoard& b = *entry.value;
        // Administering is judged for each board separately, and it earns a row with the key image
        // even without membership.
        const bool administers = user.isSysAdmin || user.isManager(b.boardId);
        if (!administers && !user.IsMemberOfBoard(b.boardId))
            continue;
        rows += row.fill({HtmlEscape(b.alias), HtmlEscape(b.name), administers ? key : QString()});
    }
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<REPLACE>"), rows}}));
}
