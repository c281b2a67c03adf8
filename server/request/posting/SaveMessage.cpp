// Storing what a user wrote: a new topic, a reply or an edit.
#include "HtmlSanitiser.h"
#include "PostingCommon.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/fs/SaveSet.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/MessageRows.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/request/ChangeGuard.h"

#include <QFile>

using namespace posting;

namespace {

void missingPreviewPage(CGI& cgi)
{
    cgi.SendHeader();
    cgi.SendLine(QStringLiteral("<html><body bgcolor=\"White\"><font face=\"Arial,Helv\"><b>ERROR!</b><p>"));
    cgi.SendLine(QStringLiteral("Your temporary message file was not found. Please use your browser to go BACK to the form "
                                "which contains your message and post the message again.</font>"));
    cgi.SendPageEnd();
}

CDatabase& database()
{
    if (!oDatabase)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("No database"));
    return *oDatabase;
}

}   // namespace

void PX_MsgSave(CGI& cgi, bool previewed)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgSave"));
    if (!RequireChange(cgi))
        return;
    const QString forumText = GetFormField(cgi, QStringLiteral("FORUMID"));
    const qint32 forumId = toIdOrZero(forumText);
    if (forumId == 0) {
        SendNoResponse(cgi);
        return;
    }
    QString body = GetFormField(cgi, QStringLiteral("BODY"));
    const bool pre = !GetFormField(cgi, QStringLiteral("PRE")).isEmpty();
    const bool breaks = !pre && !GetFormField(cgi, QStringLiteral("BREAKS")).isEmpty();
    const bool anonymous = !GetFormField(cgi, QStringLiteral("ANONYMOUS")).isEmpty();
    const bool file = !GetFormField(cgi, QStringLiteral("FILE")).isEmpty();

    QString previewPath;
    const QString tmpName = body;
    if (previewed) {
        // BODY names one of this user's preview files, nothing else.
        if (!previewNameValid(tmpName)) {
            SendNoResponse(cgi);
            return;
        }
        previewPath = ownedPreviewPath(tmpName, previewOwner(cgi));
        if (previewPath.isEmpty()) {
            missingPreviewPage(cgi);
            return;
        }
    }
    const qint32 parentMsgId = toIdOrZero(GetFormField(cgi, QStringLiteral("PARENTMSG")));
    const qint32 editMsgId = toIdOrZero(GetFormField(cgi, QStringLiteral("EDITMSG")));

    CBoard& board = userBoard(cgi);
    if (!postAccess(cgi, board, forumId))
        return;
    CForum& forum = boardForum(board, forumId);
    forum.ConfirmLoad();
    CUser& user = *cgi.currentUser;

    // An edit: the row must exist, belong to this conference and be
    // the user's to change.
    RecordsetPtr editRow;
    std::shared_ptr<CMessage> cached;
    if (editMsgId >= 1) {
        editRow = database().Query(QStringLiteral("GetMsgById"), editMsgId);
        const bool found = editRow && editRow->RecordCount() == 1;
        if (!found || editRow->Field(QStringLiteral("ForumID")).toInt() != forum.forumId
            || !mayEdit(user, editRow->Field(QStringLiteral("UserID")).toInt(), forum.forumId)) {
            SendNoResponse(cgi);
            return;
        }
        cached = forum.message(editMsgId);
        if (!cached)
            throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (message %1)").arg(editMsgId));
    }

    QString subject = GetFormField(cgi, QStringLiteral("SUBJECT"));
    if (subject.isEmpty())
        subject = QStringLiteral("No Topic");
    subject = CleanInput(cleanLine(subject.left(255)));
    QString authorName, authorEmail;
    if (cgi.authMode == 2) {
        authorName = cleanLine(GetFormField(cgi, QStringLiteral("NAME"))).left(40);
        authorEmail = cleanLine(GetFormField(cgi, QStringLiteral("EMAIL"))).left(50);
    }

    if (previewed) {
        QFile f(previewPath);
        if (!f.open(QIODevice::ReadOnly))
            throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error"));
        body = QString::fromUtf8(f.readAll());
        f.close();
        // The line end the preview put after the text is not part of it.
        if (body.endsWith(QLatin1String("\r\n")))
            body.chop(2);
    }

    // A reply answers a message of this conference that the user may see;
    // anything else stores nothing.
    if (editMsgId < 1 && parentMsgId != 0 && !visibleMessage(forum, user, parentMsgId)) {
        missingParentPage(cgi);
        return;
    }

    // The list copy carries the text as the author wrote it.
    const QString submitted = body;
    body = NeutraliseScriptFully(body);
    AutoLinkUrls(body, forum.activeLinks, forum.activeImages);
    if (breaks) {
        QString out;
        for (qsizetype i = 0; i < body.size(); ++i) {
            const QChar c = body.at(i);
            if (c == QLatin1Char('\r') || (c == QLatin1Char('\n') && (i == 0 || body.at(i - 1) != QLatin1Char('\r'))))
                out += QStringLiteral("<br>");
            out += c;
        }
        body = out;
    }
    ReplaceStr(body, QStringLiteral("<!--"), QStringLiteral("(!--"));
    if (pre)
        body = QStringLiteral("\r<PRE>") + body + QStringLiteral("</PRE>");
    body = SanitisePostedHtml(body);

    const bool verified = forum.autoVerify;
    qint32 msgId = 0;
    {
        // The save: the body file complete on disk before the rows are
        // committed; on any failure the rows roll back and the files are
        // undone (an edit's former body comes back), and the error page
        // and the error log say so.
        Fs::SaveSet files;
        TransactionGuard transaction(database());
        if (!transaction.active())
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be saved: no transaction could be started"));
        if (editMsgId < 1) {
            const qint32 author = cgi.authMode == 2 ? 0 : user.userId;
            if (cgi.authMode == 2)
                user.userId = 0;
            msgId = qint32(InsertMessage(database(), subject, verified, author, forumId, parentMsgId, anonymous));
            if (msgId <= 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be stored"));
            if (cgi.authMode == 2) {
                const qint32 userId = qint32(InsertMessageAuthor(database(), authorName, authorEmail));
                if (userId <= 0)
                    throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be stored"));
                if (SetMessageAuthor(database(), msgId, userId) != 0)
                    throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be stored"));
                user.userId = userId;
            }
        } else {
            if (UpdateMessageSubject(database(), editMsgId, subject, anonymous) != 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be changed"));
            if (cgi.authMode == 2) {
                RecordsetPtr author = database().Query(QStringLiteral("GetUsersMsgById"), cached->userId);
                if (author && author->RecordCount() == 1
                    && UpdateMessageAuthor(database(), cached->userId, authorName, authorEmail) != 0)
                    throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be changed"));
            }
            msgId = editMsgId;
        }
        CMessage::SaveBodyFile(files, forumId, msgId, body);
        if (previewed)
            files.remove(previewPath);
        if (!transaction.commit())
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be saved"));
        files.commit();
    }
    if (previewed)
        forgetPreview(tmpName);
    if (editMsgId < 1 && cgi.authMode != 2)
        user.IncrementMsgsPosted();

    if (editMsgId < 1) {
        forum.AddMsg(msgId);
    } else {
        // The cached tree holds subjects and flags: read it again.
        forum.LoadMsgs(board.showRealNames);
    }

    // The list copy of a verified, signed post of a board with login:
    // the same hand-over as a message approved later.
    if (cgi.authMode != 2 && verified && !anonymous && editMsgId == 0) {
        if (std::shared_ptr<CMessage> saved = forum.message(msgId))
            saved->Verify(cgi.currentBoardId, submitted);
    }

    const QString software = cgi.serverSoftware.toLower();
    if (file && forum.attachments
        && (software.contains(QLatin1String("parlorix")) || software.contains(QLatin1String("hostyard")))) {
        PX_AttachFile(cgi, msgId, forumId);
        return;
    }
    cgi.queryString = QString::number(msgId) + QLatin1Char(',') + QString::number(forumId);
    showMessage(cgi, false, 0, true);
}
