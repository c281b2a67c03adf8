/*
 * Deletes a user account in two requests: PX_UserDelete shows a page naming the account, and
 * PX_UserDeleteYes carries the deletion out. Both call judge, which weighs the id in the query
 * string against the requesting user's rights and returns a Target with a verdict. The second
 * request judges afresh and relies on nothing from the first. answered then replies to each
 * verdict except Allowed, and only Allowed lets a page go on.
 */
#include "Users.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Maintenance.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/ChangeGuard.h"
#include "server/request/RequestIds.h"
#include "server/request/Templates.h"

namespace {

// The closing font tag in these texts matches the one sendRefusal opens just before the reason.
const QString FirstAccountReason =
    QStringLiteral("<p>You cannot delete UserId #1, the Parlorix Administrator account.</font>");
const QString ManagerReason = QStringLiteral("<p>Managers cannot delete Parlorix Managers.</font>");
const QString LastAdminReason = QStringLiteral("<p>You cannot delete the last system administrator.</font>");

// The reason goes out as markup without escaping, so pass fixed text only, never typed values.
void sendRefusal(CGI& cgi, const QString& reason)
{
    cgi.SendHeader();
    for (const QString& line : {QStringLiteral("<html><head><title>Delete Restriction</title></head>"), QStringLiteral("<body>"),
                                QStringLiteral("<font face=\"Arial,Helv\" color=\"Red\"><b>"), QStringLiteral("Delete Restriction"),
                                QStringLiteral("</b></font>"), QStringLiteral("<font face=\"Arial,Helv\">"), reason,
                                QStringLiteral("</body></html>")})
        cgi.SendLine(line);
}

// The id of the query: digits only (surrounding blanks allowed), else nothing.
std::optional<qint32> userIdOf(const QString& query)
{
    return DigitsId(query.trimmed());
}

bool managesSomeBoard(const CUser& user)
{
    for (const CAccess& a : user.security)
        if (a.permissionId == CAccess::Manager)
            return true;
    return false;
}

// What a deletion request may do with its target.
enum class Verdict { Refused,
                     NoSuchUser,
                     FirstAccount,
                     LastAdmin,
                     Manager,
                     Allowed };

struct Target {
    // Starts as Refused, so an early return in judge that sets no verdict denies the request.
    Verdict verdict = Verdict::Refused;
    qint32 id = 0;
    // Filled only once the profile is found; a FirstAccount verdict reached before the lookup
    // leaves it empty.
    PublicProfile row;
};

// The rights test of both pages: system administrators, and managers of
// their current board for the members they may manage who manage no board.
Target judge(CGI& cgi, bool firstAccountFirst)
{
    Target t;
    CUser& me = *cgi.currentUser;
    const std::optional<qint32> id = userIdOf(cgi.queryString);
    if (cgi.isGuest || me.userId <= 0 || !(me.isSysAdmin || me.isManager) || !id)
        return t;
    t.id = *id;
    // With the flag set, id 1 is answered without a lookup. Without it, id 1 is looked up first
    // and gives NoSuchUser if it has no row.
    if (firstAccountFirst && t.id == 1) {
        t.verdict = Verdict::FirstAccount;
        return t;
    }
    const std::optional<PublicProfile> row = PublicProfileOf(t.id);
    if (!row) {
        t.verdict = Verdict::NoSuchUser;
        return t;
    }
    t.row = *row;
    if (t.id == 1) {
        t.verdict = Verdict::FirstAccount;
        return t;
    }
    // Stands before the split by rights, so it binds system administrators too, even one deleting
    // himself.
    if (IsLastSysAdmin(t.id)) {
        t.verdict = Verdict::LastAdmin;
        return t;
    }
    // A manager's target is loaded as a full user, because the checks below need its board
    // permissions. If loading fails, the verdict stays Refused although id and row are already
    // set.
    if (!me.isSysAdmin) {
        CUser target;
        if (!target.GetUserInfo(row->login, RowContextOf(cgi), t.id).loaded)
            return t;
        if (managesSomeBoard(target)) {
            t.verdict = Verdict::Manager;
            return t;
        }
        if (!MayManageUser(me, target))
            return t;
    }
    t.verdict = Verdict::Allowed;
    return t;
}

// A missing name part counts as empty but the blank stays: first name "Ann" alone gives "Ann ".
// The result is not escaped; callers do that.
QString fullName(const PublicProfile& row)
{
    return row.firstName.value_or(QString()) + QLatin1Char(' ') + row.lastName.value_or(QString());
}

// Answers every verdict but Allowed; false when the page goes on.
bool answered(CGI& cgi, const Target& t, const TemplateParts& parts)
{
    switch (t.verdict) {
    case Verdict::Refused: Refuse(cgi); return true;
    case Verdict::FirstAccount: sendRefusal(cgi, FirstAccountReason); return true;
    case Verdict::LastAdmin: sendRefusal(cgi, LastAdminReason); return true;
    case Verdict::Manager: sendRefusal(cgi, ManagerReason); return true;
    // The only verdict here that uses parts, so the template must have been read before it is
    // answered.
    case Verdict::NoSuchUser: {
        cgi.SendHeader();
        cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("NOEXIST")),
                                  {{QStringLiteral("<PX-USERID>"), QString::number(t.id)}}));
        return true;
    }
    case Verdict::Allowed: break;
    }
    return false;
}

bool readTemplate(CGI& cgi, TemplateParts& parts)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("USERDELETE.HTML"), true);
    if (path.isEmpty())
        return false;
    parts = SplitTemplate(ReadFile(cgi, path));
    return true;
}

}   // namespace

void PX_UserDelete(CGI& cgi)
{
    const Target t = judge(cgi, false);
    if (t.verdict == Verdict::Refused) {
        Refuse(cgi);
        return;
    }
    TemplateParts parts;
    if (!readTemplate(cgi, parts) || answered(cgi, t, parts))
        return;
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, parts.page,
                              {{QStringLiteral("<PX-LOGIN>"), HtmlEscape(t.row.login)},
                               {QStringLiteral("<PX-FULLNAME>"), HtmlEscape(fullName(t.row))},
                               {QStringLiteral("<PX-USERID>"), QString::number(t.id)}}));
}

void PX_UserDeleteYes(CGI& cgi)
{
    if (!RequireChange(cgi))
        return;
    const Target t = judge(cgi, true);
    if (t.verdict == Verdict::Refused) {
        Refuse(cgi);
        return;
    }
    TemplateParts parts;
    // The other verdicts need no template. For Allowed it is read before the deletion, so a
    // missing file ends the request with the account still in place.
    if (t.verdict == Verdict::Allowed || t.verdict == Verdict::NoSuchUser) {
        if (!readTemplate(cgi, parts))
            return;
    }
    if (answered(cgi, t, parts))
        return;

    // Forgets the user's cached logins too: his next request is refused.
    deleteUsers(TheDatabase(), {t.id});
    QString line = QStringLiteral("deleting user #") + QString::number(t.id);
    cgi.LogActivity(line);

    // The name comes from the row judge copied, as the account is already deleted by now.
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("CONFIRM")),
                              {{QStringLiteral("<PX-USERID>"), QString::number(t.id)},
                               {QStringLiteral("<PX-FULLNAME>"), HtmlEscape(fullName(t.row))}}));
}
