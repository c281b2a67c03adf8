// The post form ("POST", "EDIT") and its router ("MSGDONE").
#include "PostingCommon.h"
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

#include <QFileInfo>

using namespace posting;

namespace {

bool lineHas(const QString& line, const char* text) { return line.contains(QLatin1String(text), Qt::CaseInsensitive); }

// The line from its 7th character on: the six characters of "<PX-n>" dropped.
QString afterMarker(const QString& line) { return line.mid(6); }

// Cuts the first block from `open` through `close` and one more character,
// when both are present.
void cutOnce(QString& page, const QString& open, const QString& close)
{
    const qsizetype a = page.indexOf(open, 0, Qt::CaseInsensitive);
    if (a < 0)
        return;
    const qsizetype b = page.indexOf(close, a, Qt::CaseInsensitive);
    if (b < 0)
        return;
    page.remove(a, qMin(page.size(), b + close.size() + 1) - a);
}

// Removes every block from `open` to the next `close`, with its content,
// while both are present.
void cutAll(QString& page, const QString& open, const QString& close)
{
    for (;;) {
        const qsizetype a = page.indexOf(open, 0, Qt::CaseInsensitive);
        if (a < 0)
            return;
        const qsizetype b = page.indexOf(close, a, Qt::CaseInsensitive);
        if (b < 0)
            return;
        page.remove(a, b + close.size() - a);
    }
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
    QString q = cgi.queryString.toUpper().trimmed();
    if (q.isEmpty() && user.tree.contains(QLatin1Char(':')))
        q = user.tree.left(user.tree.indexOf(QLatin1Char(':')));
    if (q.isEmpty()) {
        cgi.SendHeader();
        SendFile(cgi, GetHTMLFile(cgi, QStringLiteral("CONFSELECT.HTML"), true));
        return;
    }
    const QString templ = GetHTMLFile(cgi, user.layout > 0 ? QStringLiteral("POSTMSG-F.HTML") : QStringLiteral("POSTMSG.HTML"), true);
    if (templ.isEmpty())
        return;

    bool quote = false;
    if (q.endsWith(QLatin1Char('R'))) {
        q.chop(1);
        quote = true;
    }
    qint32 forumId = 0, msgId = 0;
    bool isReply = false;
    const qsizetype comma = q.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        forumId = toId(q.left(comma));
        msgId = toId(q.mid(comma + 1));
        isReply = !isEdit;
    } else {
        forumId = toId(q);
    }
    // An edit needs the message it edits.
    const bool editForm = isEdit && comma >= 0;

    CBoard& board = userBoard(cgi);
    const QString visible = board.SecureForumListStr(user);
    if (!visible.contains(QLatin1Char(' ') + QString::number(forumId) + QLatin1Char(' '))) {
        SendNoResponse(cgi);
        return;
    }
    CForum& forum = boardForum(board, forumId);
    if (forum.readOnly && !user.isSysAdmin && !user.isManager && !user.IsModeratorOf(forum.forumId)) {
        const QString path = GetHTMLFile(cgi, QStringLiteral("READONLY.HTML"), true);
        if (!path.isEmpty()) {
            cgi.SendHeader();
            SendFile(cgi, path);
        }
        return;
    }
    forum.ConfirmLoad();
    const QString confName = HtmlEscape(forum.name);

    // The message answered or edited must be one the user may see (the
    // reading page's rule): a message that waits for a moderator is neither
    // quoted nor answered by anyone else.
    std::shared_ptr<CMessage> msg;
    if (isReply || editForm) {
        msg = visibleMessage(forum, user, msgId);
        if (!msg) {
            if (editForm)
                SendNoResponse(cgi);
            else
                missingParentPage(cgi);
            return;
        }
    }
    if (editForm && !mayEdit(user, msg->userId, forum.forumId)) {
        SendNoResponse(cgi);
        return;
    }

    QString activity;
    if (editForm)
        activity = QStringLiteral("editing msg #") + QString::number(msgId) + QStringLiteral(" in \"") + forum.name + QLatin1Char('"');
    else if (isReply)
        activity = QStringLiteral("replying to msg #") + QString::number(msgId) + QStringLiteral(" in \"") + forum.name + QLatin1Char('"');
    else
        activity = QStringLiteral("posting a new msg in \"") + forum.name + QLatin1Char('"');
    cgi.LogActivity(activity);

    QString subject, body;
    if (isReply) {
        subject = msg->subject;
        if (quote) {
            QString author;
            if (msg->anonymous)
                author = QStringLiteral("Anonymous");
            else if (msg->firstName.isNull())
                author = QStringLiteral("a user");
            else if (cgi.showRealNames)
                author = msg->firstName + QLatin1Char(' ') + msg->lastName;
            else
                author = msg->firstName;
            // The quote shows the text as written: "&lt;" is "<" again.
            if (msg->hasBodyFile())
                body = QStringLiteral("On ") + generalDate(msg->postDate) + QStringLiteral(", ") + author.trimmed()
                    + QStringLiteral(" wrote:\r\n") + DecodeHtmlEntities(msg->BodyWrap()) + QStringLiteral("\r\n\r\n\r\n");
        }
    }
    if (editForm) {
        // The text as written, not its entities; the text area escapes it again.
        body = DecodeHtmlEntities(msg->body());
        TrimTrailingNewlines(body);
        subject = msg->subject;
    }

    cgi.SendHeader();
    const QString text = ReadFile(cgi, templ);
    QString page;
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.trimmed().startsWith(QLatin1String("<!--")))
            continue;
        ReplaceStr(line, QStringLiteral("<PX-CONFNAME>"), confName);
        if (editForm) {
            if (cgi.authMode == 2) {
                if (lineHas(line, "NAME=\"NAME"))
                    ReplaceStr(line, QStringLiteral("VALUE=\""), QStringLiteral("VALUE=\"") + HtmlEscape(msg->fullName()));
                if (lineHas(line, "NAME=\"EMAIL"))
                    ReplaceStr(line, QStringLiteral("VALUE=\""), QStringLiteral("VALUE=\"") + HtmlEscape(msg->email));
            }
            ReplaceStr(line, QStringLiteral("<PX-TOPIC>"), HtmlEscape(msg->subject));
            if (lineHas(line, "NAME=\"ANONYMOUS\"")) {
                if (!lineHas(line, "CHECKED") && msg->anonymous)
                    line.replace(QLatin1Char('>'), QStringLiteral(" CHECKED>"));
                if (lineHas(line, "CHECKED") && !msg->anonymous)
                    ReplaceStr(line, QStringLiteral("CHECKED"), QString());
            }
            if (lineHas(line, "NAME=\"BREAKS\"") && lineHas(line, "CHECKED"))
                ReplaceStr(line, QStringLiteral("CHECKED"), QString());
        }
        if (lineHas(line, "<PX-1>"))
            line = (!isReply && !editForm) ? afterMarker(line) : QString();
        if (lineHas(line, "<PX-2>")) {
            if (isReply) {
                line = afterMarker(line);
                ReplaceStr(line, QStringLiteral("<PX-FOLLOW>"), KeepPathsAsTyped(HtmlEscape(subject)));
            } else {
                line.clear();
            }
        }
        if (lineHas(line, "<PX-3>"))
            line = editForm ? afterMarker(line) : QString();
        if (lineHas(line, "FORM ACTION")) {
            QString formLine = line;
            Macros(cgi, formLine);
            formLine += QStringLiteral("<input name=\"forumid\" type=\"hidden\" value=\"") + QString::number(forumId)
                + QStringLiteral("\">");
            if (isReply)
                formLine += QStringLiteral("<input name=\"parentmsg\" type=\"hidden\" value=\"") + QString::number(msgId)
                    + QStringLiteral("\">");
            if (editForm)
                formLine += QStringLiteral("<input name=\"editmsg\" type=\"hidden\" value=\"") + QString::number(msgId)
                    + QStringLiteral("\">");
            page += formLine;
            line.clear();
        }
        if ((isReply || editForm) && lineHas(line, "NAME=\"SUBJECT"))
            ReplaceStr(line, QStringLiteral("VALUE=\""), QStringLiteral("VALUE=\"") + KeepPathsAsTyped(HtmlEscape(subject)));
        if (!editForm)
            Macros(cgi, line);
        page += line + QStringLiteral("\r\n");
    }

    if (cgi.authMode == 2) {
        ReplaceStr(page, QStringLiteral("<noauth>"), QString());
        ReplaceStr(page, QStringLiteral("</noauth>"), QString());
        cutAll(page, QStringLiteral("<anon>"), QStringLiteral("</anon>"));
    } else {
        cutAll(page, QStringLiteral("<noauth>"), QStringLiteral("</noauth>"));
    }

    QString prefill = (isReply || editForm) ? body : QString();
    if (!user.signature.isEmpty() && !editForm) {
        if (!quote)
            prefill += QStringLiteral("\r\n\r\n");
        prefill += user.signature;
    }
    // The text goes into the text area escaped, so nothing in it can end
    // the text area or the form.
    ReplaceStr(page, QStringLiteral("</TEXTAREA>"), HtmlEscape(prefill) + QStringLiteral("</TEXTAREA>"));

    if (!forum.spellChecking)
        cutOnce(page, QStringLiteral("<spell>"), QStringLiteral("</spell>"));
    if (!forum.attachments)
        cutOnce(page, QStringLiteral("<attach>"), QStringLiteral("</attach>"));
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
