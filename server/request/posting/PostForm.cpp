// The post form ("POST", "EDIT") and its router ("MSGDONE").
#include "PostingCommon.h"
#include "PostingSteps.h"
#include "common/PlainText.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/request/ChangeGuard.h"
#include "server/request/reading/ReadingCommon.h"

#include <QFileInfo>

using namespace posting;

namespace {

// What the form is about once its tests passed: the conference and the
// message answered or edited.
struct PostTarget {
    Refusal refusal = Refusal::None;
    CForum* forum = nullptr;
    std::shared_ptr<CMessage> msg;
};

// The form's tests: a conference the user may see, not read-only for the
// user, and the message answered or edited one the user may see (the
// reading page's rule: a message that waits for a moderator is neither
// quoted nor answered by anyone else) and, for an edit, change.
PostTarget checkPostForm(const PostRequest& request, CBoard& board, const CUser& user)
{
    PostTarget t;
    const QString visible = board.SecureForumListStr(user);
    if (!visible.contains(QLatin1Char(' ') + QString::number(request.forumId) + QLatin1Char(' '))) {
        t.refusal = Refusal::NoResponse;
        return t;
    }
    CForum& forum = boardForum(board, request.forumId);
    if (forum.readOnly && !user.isSysAdmin && !user.isManager && !user.IsModeratorOf(forum.forumId)) {
        t.refusal = Refusal::ReadOnly;
        return t;
    }
    forum.ConfirmLoad();
    t.forum = &forum;
    if (request.isReply || request.editForm) {
        t.msg = visibleMessage(forum, user, request.msgId);
        if (!t.msg) {
            t.refusal = request.editForm ? Refusal::NoResponse : Refusal::MissingParent;
            return t;
        }
    }
    if (request.editForm && !mayEdit(user, t.msg->userId, forum.forumId))
        t.refusal = Refusal::NoResponse;
    return t;
}

// The form's values of the answered or edited message: the subject, and
// the text the text area starts with (the quote shows the text as written,
// the edit gives the text, not its entities: the text area escapes it
// again).
PostFormView postFormView(const CGI& cgi, const PostRequest& request, const CForum& forum, const CMessage* msg)
{
    PostFormView view;
    view.request = request;
    view.confName = HtmlEscape(forum.name);
    view.noLogin = cgi.authMode == 2;
    if (request.isReply) {
        view.subject = msg->subject;
        if (request.quote && msg->hasBodyFile())
            view.text = quoteText(msg->postDate, quoteAuthor(msg->anonymous, msg->firstName, msg->lastName, cgi.showRealNames),
                                  DecodeHtmlEntities(msg->BodyWrap()));
    }
    if (request.editForm) {
        view.text = DecodeHtmlEntities(msg->body());
        TrimTrailingNewlines(view.text);
        view.subject = msg->subject;
        view.edited = {msg->fullName(), msg->email, msg->subject, msg->anonymous};
    }
    return view;
}

}   // namespace

void PX_MsgPost(CGI& cgi, bool isEdit)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgPost"));
    if (cgi.isGuest) {
        cgi.SendHeader();
        SendFile(cgi, GetHTMLFile(cgi, QStringLiteral("GUEST.HTML"), true));
        return;
    }
    CUser& user = *cgi.currentUser;
    const QString query = postQueryText(cgi.queryString, user.tree);
    if (query.isEmpty()) {
        cgi.SendHeader();
        SendFile(cgi, GetHTMLFile(cgi, QStringLiteral("CONFSELECT.HTML"), true));
        return;
    }
    const QString templ = GetHTMLFile(cgi, user.layout > 0 ? QStringLiteral("POSTMSG-F.HTML") : QStringLiteral("POSTMSG.HTML"), true);
    if (templ.isEmpty())
        return;
    const PostRequest request = parsePostQuery(query, isEdit);
    if (Reading::VisibleTreeFirst(cgi, request.forumId, [isEdit](CGI& c) { PX_MsgPost(c, isEdit); }))
        return;
    const PostTarget target = checkPostForm(request, userBoard(cgi), user);
    if (refused(cgi, target.refusal))
        return;
    const CForum& forum = *target.forum;
    QString activity = postFormActivity(request, forum.name);
    cgi.LogActivity(activity);

    const PostFormView view = postFormView(cgi, request, forum, target.msg.get());
    cgi.SendHeader();
    QString page = postFormLines(ReadFile(cgi, templ), view,
                                 [&cgi](const QString& line, const LineValues& values) { return FillTemplate(cgi, line, values); });
    page = finishPostForm(page, view.noLogin, postFormPrefill(request, view.text, user.signature), forum.spellChecking, forum.attachments);
    Macros_Color(cgi, page);
    cgi.SendLine(page);
}

void PX_MsgDone(CGI& cgi)
{
    if (!RequireChange(cgi))
        return;
    QString preview = GetFormField(cgi, QStringLiteral("PREVIEW"));
    CBoard& board = userBoard(cgi);
    CForum& forum = boardForum(board, GetFormField(cgi, QStringLiteral("forumid")));
    if (forum.spellChecking && !GetFormField(cgi, QStringLiteral("SPELL")).isEmpty())
        preview = QStringLiteral("spell");
    if (!preview.isEmpty())
        PX_MsgPreview(cgi);
    else
        PX_MsgSave(cgi, false);
}
