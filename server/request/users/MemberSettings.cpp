// The notice and list settings of a member, and the top-ten pages.
#include "MemberSettings.h"

#include "common/KeyedCollection.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/data/UserSettings.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/RequestContext.h"
#include "server/request/RequestIds.h"
#include "server/request/Templates.h"

#include <QLocale>
#include <QSet>

namespace {

// Builds four HTML pages: two per-conference checkbox forms that can also save, and two ranking
// lists. A settings page first finds the member and the conferences he may see; that list limits
// which posted ticks count and also supplies the rows drawn. A save runs before the stored state
// is read back, so the page shows what was stored. The ranking pages share one routine and need no
// member. Each page takes its row pattern out of the template, fills it per entry and puts the
// joined rows in at "<REPLACE>".
const QString kSaved =
    QStringLiteral("<p><font face=\"Arial,Helv\" color=\"Red\" size=+1>Your changes have been saved!</font><p>");
// Carries the closing tag itself because it replaces "</form>" in the template. The field tells a
// submit with no box ticked from a plain page view.
const QString kHiddenField = QStringLiteral("<input name=\"hidden\" type=\"hidden\" value=\"true\"></form>");

// The member of the request, or null for the guest (and for user 0, the
// nobody of boards without login): such a request gets GUEST.HTML.
CUser* member(CGI& cgi)
{
    // The null test must come before the userId test, which reads through the pointer.
    if (cgi.isGuest || !cgi.currentUser || cgi.currentUser->userId <= 0)
        return nullptr;
    // A borrowed pointer: the request's currentUser keeps ownership, so it is good only while that
    // stays in place.
    return cgi.currentUser.get();
}

void sendGuestPage(CGI& cgi)
{
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("GUEST.HTML"), true);
    if (!path.isEmpty())
        SendFile(cgi, path);
}

// The conferences of the member's board that he may see, in the board's
// order; `listsOnly` keeps those that offer a mailing list.
QList<std::shared_ptr<CForum>> visibleConferences(const CUser& user, bool listsOnly)
{
    QList<std::shared_ptr<CForum>> out;
    // Having no catalog at all is an error, while a board the catalog doesn't hold just gives an
    // empty list.
    if (!oCatalog)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    // Boards are keyed by the id as decimal text, so board 3 is looked up as "3".
    const QString key = QString::number(user.boardId);
    if (!oCatalog->boards.contains(key))
        return out;
    for (const auto& f : oCatalog->boards.item(key)->VisibleForums(user))
        if (!listsOnly || f->subscribe)
            out << f;
    return out;
}

// The ticked conferences of the form: values "`<id>" naming one of the
// listed conferences; anything else is skipped.
QList<qint32> tickedConferences(const CGI& cgi, const QList<std::shared_ptr<CForum>>& listed)
{
    // Holds only ids from the caller's list, so a posted id of a conference the member can't see,
    // or one without a mailing list on that page, is never saved.
    QSet<qint32> allowed;
    for (const auto& f : listed)
        allowed.insert(f->forumId);
    QList<qint32> out;
    for (const QString& value : GetFormFieldValues(cgi, QStringLiteral("forums"))) {
        if (!value.startsWith(QLatin1Char('`')))
            continue;
        // Skips the backtick before parsing: "`12" gives 12, while "12" was already passed over
        // above. An id posted twice comes out twice.
        const std::optional<qint32> id = DigitsId(QStringView(value).mid(1));
        if (id && allowed.contains(*id))
            out << *id;
    }
    return out;
}

QString checkbox(qint32 forumId, bool on)
{
    // The backtick before the id is what tickedConferences looks for; change both together.
    return QStringLiteral("<input name=\"forums\" value=\"`") + QString::number(forumId)
        + (on ? QStringLiteral("\" type=\"checkbox\" checked>") : QStringLiteral("\" type=\"checkbox\">"));
}

QList<qint32> idsOf(const QList<std::shared_ptr<CForum>>& forums)
{
    QList<qint32> ids;
    for (const auto& f : forums)
        ids << f->forumId;
    return ids;
}

void logActivity(CGI& cgi, const QString& text)
{
    // Hands over a local copy, so the caller's text stays as it is whatever the call does to its
    // argument.
    QString line = text;
    cgi.LogActivity(line);
}

}   // namespace

void PX_EmailNotify(CGI& cgi)
{
    CUser* user = member(cgi);
    if (!user) {
        sendGuestPage(cgi);
        return;
    }
    const QList<std::shared_ptr<CForum>> listed = visibleConferences(*user, false);
    // A submit is this page's own form posted from this server; anything
    // else only shows the page.
    const bool submit = !GetFormField(cgi, QStringLiteral("HIDDEN")).isEmpty() && MayChange(cgi);
    if (submit) {
        // Browsers send nothing for an unticked box, so a post with none ticked passes an empty
        // list here.
        UserSettings::SaveNotify(user->userId, user->boardId, tickedConferences(cgi, listed));
        logActivity(cgi, QStringLiteral("modified email notifications"));
    } else {
        logActivity(cgi, QStringLiteral("listed email notification page"));
    }

    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFNOTIFY.HTML"), true);
    // By now a submit has been stored, so a missing template loses the page but not the save.
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    // The order of these tags is the order of the values given to fill() below.
    const TemplateRow row(cgi, TakeLoopRow(text), {QStringLiteral("<px-forumname>"), QStringLiteral("<checkbox>")});
    ReplaceStr(text, QStringLiteral("</form>"), kHiddenField);

    // One query for the states of every listed conference; a conference
    // without a row is off.
    const QSet<qint32> on = UserSettings::NotifyOn(user->userId, idsOf(listed));
    QString rows;
    for (const auto& f : listed)
        rows += row.fill({HtmlEscape(f->name), checkbox(f->forumId, on.contains(f->forumId))});
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text,
                              {{QStringLiteral("<px-message>"), submit ? kSaved : QString()}, {QStringLiteral("<REPLACE>"), rows}}));
}

void PX_MailingLists(CGI& cgi)
{
    CUser* user = member(cgi);
    if (!user) {
        sendGuestPage(cgi);
        return;
    }
    const QList<std::shared_ptr<CForum>> offered = visibleConferences(*user, true);
    // Unlike the notice page, this one doesn't look at the hidden field; MayChange alone decides.
    const bool submit = MayChange(cgi);
    if (submit) {
        UserSettings::SaveSubscriptions(user->userId, user->boardId, tickedConferences(cgi, offered));
        logActivity(cgi, QStringLiteral("modified mailing list settings"));
    } else {
        logActivity(cgi, QStringLiteral("listed mailing list settings"));
    }

    const QString path = GetHTMLFile(cgi, QStringLiteral("LISTS.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    if (offered.isEmpty()) {
        cgi.SendHeader();
        // The head's "<NOEXIST>" block, up to its end tag or the head's end.
        QString block;
        const qsizetype open = parts.head.indexOf(QLatin1String("<NOEXIST>"), 0, Qt::CaseInsensitive);
        if (open >= 0) {
            // 9 is the length of "<NOEXIST>". With the tag at 20 the text starts at 29, and an end
            // tag at 50 gives the 21 characters between.
            const qsizetype from = open + 9;
            const qsizetype close = parts.head.indexOf(QLatin1String("</NOEXIST>"), from, Qt::CaseInsensitive);
            block = close < 0 ? parts.head.mid(from) : parts.head.mid(from, close - from);
        } else {
            block = QStringLiteral("No mailing lists are offered on this board.");
        }
        cgi.SendLine(FillTemplate(cgi, block, {}));
        return;
    }
    QString text = parts.page;
    const TemplateRow row(cgi, TakeLoopRow(text),
                          {QStringLiteral("<px-forumname>"), QStringLiteral("<px-listname>"), QStringLiteral("<checkbox>")});
    ReplaceStr(text, QStringLiteral("</form>"), kHiddenField);
    const QSet<qint32> subscribed = UserSettings::Subscriptions(user->userId, idsOf(offered));
    QString rows;
    for (const auto& f : offered)
        rows += row.fill({HtmlEscape(f->name), HtmlEscape(f->listName), checkbox(f->forumId, subscribed.contains(f->forumId))});
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text,
                              {{QStringLiteral("<px-message>"), submit ? kSaved : QString()}, {QStringLiteral("<REPLACE>"), rows}}));
}

namespace {

// Counts in the fixed US form: "1,234,567"; "0" for none.
QString groupedCount(qint64 n)
{
    // A fixed locale keeps the grouping the same whatever the server's regional settings; it is
    // built once, on first use.
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    return us.toString(n);
}

void topTen(CGI& cgi, UserSettings::TopList list)
{
    if (cgi.authMode == 2) {
        SendNoResponse(cgi);
        return;
    }
    const bool posters = list == UserSettings::TopList::Posters;
    // A request without a user still gets a list, that of the request's current board.
    const qint32 boardId = cgi.currentUser ? cgi.currentUser->boardId : cgi.currentBoardId;
    const QList<UserSettings::TopUser> top = UserSettings::TopTen(list, boardId);
    const QString path =
        GetHTMLFile(cgi, posters ? QStringLiteral("Top10Posters.HTML") : QStringLiteral("Top10Users.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    // The count's tag differs by list, so each template must use its own.
    const TemplateRow row(cgi, TakeLoopRow(text),
                          {QStringLiteral("<PX-FIRST>"), QStringLiteral("<PX-LAST>"),
                           posters ? QStringLiteral("<PX-POSTS>") : QStringLiteral("<PX-REQUESTS>"), QStringLiteral("<PX-USERID>")});
    QString rows;
    // Without real names the login goes in the first-name column and the last name stays empty.
    // Post counts are plain digits and login counts are grouped: 1234 shows as "1234" or "1,234".
    for (const UserSettings::TopUser& u : top)
        rows += row.fill({HtmlEscape(cgi.showRealNames ? u.firstName : u.login),
                          cgi.showRealNames ? HtmlEscape(u.lastName) : QString(),
                          posters ? QString::number(u.count) : groupedCount(u.count), QString::number(u.userId)});
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<REPLACE>"), rows}}));
}

}   // namespace

void PX_Top10(CGI& cgi)
{
    topTen(cgi, UserSettings::TopList::Posters);
}

void PX_Top10Users(CGI& cgi)
{
    topTen(cgi, UserSettings::TopList::Logins);
}
