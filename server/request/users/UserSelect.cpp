/*
 * Serves the form that edits who belongs to a conference, and handles its submit. Both entry
 * points get the conference from conferenceOf and refuse when it returns null; the code after that
 * reads currentUser unchecked because this gate has passed. The form marks its choices with a
 * sign, "-" for people with access and "+" for people without, and the submit accepts only the
 * sign that fits the list it reads. After a save the form is drawn again from freshly fetched
 * lists.
 */
#include "Users.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/PrivateMembers.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"

#include <QSet>

namespace {

const QString SavedLine = QStringLiteral(
    "<center><p><font face=\"Arial,Helv\" color=\"red\"><b>Changes have been saved!</font></b></center>");

// Digits only, else nothing.
std::optional<qint32> idOf(const QString& text)
{
    // Nine digits are at most 999999999, which fits a qint32, so toInt cannot overflow. Leading
    // zeros pass: "007" gives 7.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return text.toInt();
}

// The conference of the query when the requesting user may choose its
// members: a system administrator, a manager of the current board or a
// moderator of the conference, and only for conferences of that board.
CForum* conferenceOf(CGI& cgi)
{
    const CUser* me = cgi.currentUser.get();
    const std::optional<qint32> id = idOf(cgi.queryString.trimmed());
    // The lookup below dereferences `me`, `id` and oCatalog, so all three are tested first.
    if (!me || cgi.isGuest || me->userId <= 0 || !id || !oCatalog)
        return nullptr;
    const CBoard* board = oCatalog->board(me->boardId);
    CForum* forum = board ? board->forum(*id) : nullptr;
    if (!forum)
        return nullptr;
    if (!(me->isSysAdmin || me->isManager || me->IsModeratorOf(forum->forumId)))
        return nullptr;
    return forum;
}

// Each value is the sign followed by the id: user 42 with "-" gives "-42". The `none` line also
// appears when the requesting user was the sole entry; its empty value carries no sign, so
// chosen() drops it.
QString optionLines(const QList<PrivateMembers::Person>& people, qint32 me, QChar sign, const QString& none)
{
    QStringList lines;
    for (const PrivateMembers::Person& p : people) {
        if (p.userId == me)
            continue;
        lines << QStringLiteral("<option value=\"") + sign + QString::number(p.userId) + QStringLiteral("\"> ")
                + HtmlEscape(p.firstName + QLatin1Char(' ') + p.lastName + QStringLiteral(" (") + p.login
                             + QLatin1Char(')'));
    }
    if (lines.isEmpty())
        return QStringLiteral("<option value=\"\"> ") + none + QStringLiteral("\r\n");
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

void showForm(CGI& cgi, CForum& forum, const QString& message)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("USERSELECT.HTML"), true);
    if (path.isEmpty())
        return;
    const qint32 me = cgi.currentUser->userId;
    // A public conference gets just the PUBLIC block of the template's head; `message` is not
    // shown there.
    if (!forum.isPrivate) {
        const QString text = NamedBlock(SplitTemplate(ReadFile(cgi, path)).head, QStringLiteral("PUBLIC"));
        cgi.SendHeader();
        cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<PX-FORUMID>"), QString::number(forum.forumId)}}));
        return;
    }
    const QString with = optionLines(PrivateMembers::WithAccess(forum.forumId), me, QLatin1Char('-'),
                                     QStringLiteral("No users have access."));
    const QString without = optionLines(PrivateMembers::WithoutAccess(forum.forumId, cgi.currentUser->boardId), me,
                                        QLatin1Char('+'), QStringLiteral("All users have access."));
    const QString page = FillTemplate(cgi, SplitTemplate(ReadFile(cgi, path)).page,
                                      {{QStringLiteral("<PX-forumid>"), QString::number(forum.forumId)},
                                       {QStringLiteral("<PX-message>"), message},
                                       {QStringLiteral("<PX-forumname>"), HtmlEscape(forum.name)},
                                       {QStringLiteral("<PX-with>"), QStringLiteral("\r\n") + with},
                                       {QStringLiteral("<PX-without>"), QStringLiteral("\r\n") + without}});
    cgi.SendHeader();
    cgi.SendLine(page);
}

// The ids of the values of `field` that begin with `sign` and name a user
// of `listed`, the requesting user never.
QList<qint32> chosen(CGI& cgi, const QString& field, QChar sign, const QList<PrivateMembers::Person>& listed, qint32 me)
{
    // The submitted ids are checked against the list as it stands at the submit, so a user who has
    // left it since the form was drawn is dropped. With "+" and user 42 listed, the values "+42",
    // "+42", "-7" and "" give 42 once.
    QSet<qint32> offered;
    for (const PrivateMembers::Person& p : listed)
        offered.insert(p.userId);
    QList<qint32> out;
    for (const QString& value : GetFormFieldValues(cgi, field)) {
        if (!value.startsWith(sign))
            continue;
        const std::optional<qint32> id = idOf(value.mid(1));
        if (id && *id != me && offered.contains(*id) && !out.contains(*id))
            out << *id;
    }
    return out;
}

}   // namespace

void PX_UserSelect(CGI& cgi, const QString& message)
{
    CForum* forum = conferenceOf(cgi);
    if (!forum) {
        Refuse(cgi);
        return;
    }
    showForm(cgi, *forum, message);
}

void PX_UserSelected(CGI& cgi)
{
    if (!RequireChange(cgi))
        return;
    CForum* forum = conferenceOf(cgi);
    if (!forum) {
        Refuse(cgi);
        return;
    }
    const qint32 me = cgi.currentUser->userId;
    const qint32 boardId = cgi.currentUser->boardId;
    QList<qint32> add, remove;
    // Only one of the two lists is filled. With nothing chosen both stay empty, yet the save still
    // runs and the conference still becomes private.
    if (FormFieldPresent(cgi, QStringLiteral("add")))
        add = chosen(cgi, QStringLiteral("without"), QLatin1Char('+'), PrivateMembers::WithoutAccess(forum->forumId, boardId), me);
    else
        remove = chosen(cgi, QStringLiteral("with"), QLatin1Char('-'), PrivateMembers::WithAccess(forum->forumId), me);
    PrivateMembers::Save(forum->forumId, boardId, add, remove);
    forum->GetAuthorizedUsers();
    // Must be set before showForm, which would otherwise take the public branch and leave out
    // SavedLine.
    forum->isPrivate = true;
    showForm(cgi, *forum, SavedLine);
}
