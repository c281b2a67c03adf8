// Deleting a message (after a confirmation) and approving waiting messages.
#include "Moderation.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/User.h"
#include "server/request/BoardAddress.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/RequestContext.h"
#include "server/request/Templates.h"
#include "server/request/posting/PostingCommon.h"
#include "server/request/reading/ReadingCommon.h"
#include "server/request/reading/ReadingPages.h"
#include "server/settings/Settings.h"

using Reading::ParseId;

namespace {

// "msgId,forumId" with both ids digits only.
bool splitIds(const QString& query, qint32& msgId, qint32& forumId)
{
    const qsizetype comma = query.indexOf(QLatin1Char(','));
    if (comma < 0)
        return false;
    const auto m = ParseId(query.left(comma));
    const auto f = ParseId(query.mid(comma + 1));
    if (!m || !f)
        return false;
    msgId = *m;
    forumId = *f;
    return true;
}

// Who may delete: the author (a real user, or on a board without login the
// visitor who posted it; never the guest matching a gone author), a
// moderator of the conference, a manager, a system administrator.
bool mayDelete(const CUser& user, qint32 authorId, qint32 forumId)
{
    return user.IsAuthorOf(authorId) || user.IsModeratorOf(forumId) || user.isManager
        || user.isSysAdmin;
}

bool mayModerate(const CUser& user, qint32 forumId)
{
    return user.IsModeratorOf(forumId) || user.isManager || user.isSysAdmin;
}

// The message as `user` may see it, else none: a conference he may not see
// holds nothing for him, and a message waiting for a moderator is there
// only for its author and those who may approve it. The pages answer every
// "none" alike, as for an id that is nowhere, so that an id tells nothing
// of what the user may not see; the right to delete is asked only of a
// message he sees.
std::shared_ptr<CMessage> visibleMessage(const CBoard& board, CForum& forum, const CUser& user, qint32 msgId)
{
    if (!board.VisibleForum(user, forum.forumId))
        return nullptr;
    forum.ConfirmLoad();
    std::shared_ptr<CMessage> msg = forum.message(msgId);
    return msg && Reading::MayReadMessage(user, *msg) ? msg : nullptr;
}

// The "<NOEXIST>" answer of the confirmation template for a message id.
void sendNoExist(CGI& cgi, const QString& head, qint32 msgId)
{
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, NamedBlock(head, QStringLiteral("NOEXIST"), 1),
                              {{QStringLiteral("<PX-MSGID>"), QString::number(msgId)}}));
}

}   // namespace

QString VerifyButton(const CGI& cgi, qint32 msgId, qint32 forumId, bool backToToday)
{
    return QStringLiteral(" <form method=\"post\" action=\"") + BoardAddress(cgi, u"verify?")
        + (backToToday ? QStringLiteral("y") : QString()) + QString::number(msgId) + QLatin1Char(',')
        + QString::number(forumId)
        + QStringLiteral("\" style=\"display:inline;margin:0\"><input type=\"image\" src=\"") + ImagePath
        + QStringLiteral("verify.gif\" width=10 height=10 alt=\"Verify this message\" title=\"Verify this message\"></form>");
}

void PX_MsgDelete(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgDelete"));
    CUser& user = Reading::RequestUser(cgi);
    qint32 msgId = 0, forumId = 0;
    if (!splitIds(cgi.queryString, msgId, forumId)) {
        SendNoResponse(cgi);
        return;
    }
    CBoard& board = Reading::UserBoard(cgi);
    CForum* forum = board.forum(forumId);
    if (!forum) {
        SendNoResponse(cgi);
        return;
    }
    if (Reading::VisibleTreeFirst(cgi, forumId, [](CGI& c) { PX_MsgDelete(c); }))
        return;
    const QString path = GetHTMLFile(cgi, QStringLiteral("MSGDELETE.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    const std::shared_ptr<CMessage> msg = visibleMessage(board, *forum, user, msgId);
    if (!msg) {
        sendNoExist(cgi, parts.head, msgId);
        return;
    }
    if (!mayDelete(user, msg->userId, forumId)) {
        SendNoResponse(cgi);
        return;
    }
    QString author;
    if (msg->anonymous)
        author = QStringLiteral("Anonymous");
    else
        author = HtmlEscape(cgi.showRealNames ? msg->fullName() : msg->firstName);
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, parts.page,
                              {{QStringLiteral("<PX-forumid>"), QString::number(forumId)},
                               {QStringLiteral("<PX-msgid>"), QString::number(msgId)},
                               {QStringLiteral("<PX-subject>"), HtmlEscape(msg->subject)},
                               {QStringLiteral("<PX-creatorname>"), author}}));
}

void PX_MsgDeleteYes(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgDeleteYes"));
    if (!RequireChange(cgi))
        return;
    CUser& user = Reading::RequestUser(cgi);
    if (cgi.isGuest) {
        cgi.SendHeader();
        const QString guest = GetHTMLFile(cgi, QStringLiteral("GUEST.HTML"), true);
        if (!guest.isEmpty())
            SendFile(cgi, guest);
        return;
    }
    // Without a comma the one id names both the message and the conference.
    const QString query = cgi.queryString;
    const qsizetype comma = query.indexOf(QLatin1Char(','));
    const auto m = ParseId(comma < 0 ? query : query.left(comma));
    const auto f = ParseId(comma < 0 ? query : query.mid(comma + 1));
    CBoard* board = Reading::CurrentBoard(cgi);
    CForum* forum = board && f ? board->forum(*f) : nullptr;
    if (!m || !forum) {
        SendNoResponse(cgi);
        return;
    }
    if (Reading::VisibleTreeFirst(cgi, forum->forumId, [](CGI& c) { PX_MsgDeleteYes(c); }))
        return;
    const qint32 msgId = *m;
    const QString forumText = QString::number(forum->forumId);
    const std::shared_ptr<CMessage> msg = visibleMessage(*board, *forum, user, msgId);
    if (!msg) {
        // Gone since the confirmation (another moderator, the nightly
        // archiving), or never there for this user.
        const QString path = GetHTMLFile(cgi, QStringLiteral("MSGDELETE.HTML"), true);
        if (path.isEmpty())
            return;
        sendNoExist(cgi, SplitTemplate(ReadFile(cgi, path)).head, msgId);
        return;
    }
    if (!mayDelete(user, msg->userId, forum->forumId)) {
        SendNoResponse(cgi);
        return;
    }

    // The neighbour is chosen while the message is still in the tree.
    qint32 next = forum->NextMsg(msgId);
    if (next == 0)
        next = forum->PreviousMsg(msgId);
    if (!forum->DeleteMsg(msgId))
        throw RuntimeError(ErrNo::Unexpected,
                           QStringLiteral("Message #%1 could not be deleted: it could not be copied to the archive or the "
                                          "database refused the change. Nothing was deleted.")
                               .arg(msgId));
    Reading::Log(cgi, QStringLiteral("deleted msg #") + QString::number(msgId) + QStringLiteral(" in conf #") + forumText);

    if (next >= 1) {
        cgi.queryString = QString::number(next) + QLatin1Char(',') + forumText;
        posting::showMessage(cgi, false, 0, true);
    } else if (user.layout > 0) {
        cgi.queryString = forumText;
        PX_MsgPost(cgi, false);
    } else {
        PX_MsgList(cgi);
    }
}

void PX_MsgVerify(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgVerify"));
    if (!RequireChange(cgi))
        return;
    CUser& user = Reading::RequestUser(cgi);
    // "x" and then "y" (lower case only) may lead; "y" returns to the today list.
    QString work = cgi.queryString;
    if (work.startsWith(QLatin1Char('x')))
        work.remove(0, 1);
    bool today = false;
    if (work.startsWith(QLatin1Char('y'))) {
        work.remove(0, 1);
        today = true;
    }
    qint32 msgId = 0, forumId = 0;
    if (!splitIds(work, msgId, forumId) || !mayModerate(user, forumId)) {
        SendNoResponse(cgi);
        return;
    }
    CBoard* board = Reading::CurrentBoard(cgi);
    CForum* forum = board ? board->forum(forumId) : nullptr;
    if (!forum) {
        SendNoResponse(cgi);
        return;
    }
    if (Reading::VisibleTreeFirst(cgi, forumId, [](CGI& c) { PX_MsgVerify(c); }))
        return;
    forum->ConfirmLoad();
    const std::shared_ptr<CMessage> msg = forum->message(msgId);
    if (!msg) {
        SendNoResponse(cgi);
        return;
    }
    // Approved once: a second approval would send the list copy again.
    if (!msg->verified)
        msg->Verify(quint8(cgi.currentBoardId));

    if (today) {
        cgi.queryString = QStringLiteral("TODAY");
        PX_MsgSearch(cgi);
    } else {
        PX_MsgList(cgi);
    }
}
