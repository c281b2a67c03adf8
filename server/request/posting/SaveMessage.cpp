// Storing what a user wrote: a new topic, a reply or an edit.
#include "HtmlSanitiser.h"
#include "PostingCommon.h"
#include "PostingSteps.h"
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

CDatabase& database()
{
    if (!oDatabase)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("No database"));
    return *oDatabase;
}

// What the save stores, from the form.
struct SaveForm {
    Refusal refusal = Refusal::None;   // found while reading; nothing after it is read
    qint32 forumId = 0;
    QString body;   // the text, or with a preview the name of its file
    bool pre = false;
    bool breaks = false;
    bool anonymous = false;
    bool file = false;
    QString previewName;
    QString previewPath;
    qint32 parentMsgId = 0;
    qint32 editMsgId = 0;
    QString subject;
    QString authorName;   // on a board without login
    QString authorEmail;
};

// Reads the form. A save without a conference, and a previewed save whose
// BODY names anything but one of this user's preview files, are refused
// before the rest is read.
SaveForm readSaveForm(CGI& cgi, bool previewed)
{
    SaveForm f;
    f.forumId = toIdOrZero(GetFormField(cgi, QStringLiteral("FORUMID")));
    if (f.forumId == 0) {
        f.refusal = Refusal::NoResponse;
        return f;
    }
    f.body = GetFormField(cgi, QStringLiteral("BODY"));
    f.pre = !GetFormField(cgi, QStringLiteral("PRE")).isEmpty();
    f.breaks = !f.pre && !GetFormField(cgi, QStringLiteral("BREAKS")).isEmpty();
    f.anonymous = !GetFormField(cgi, QStringLiteral("ANONYMOUS")).isEmpty();
    f.file = !GetFormField(cgi, QStringLiteral("FILE")).isEmpty();
    if (previewed) {
        f.previewName = f.body;
        if (!previewNameValid(f.previewName)) {
            f.refusal = Refusal::NoResponse;
            return f;
        }
        f.previewPath = ownedPreviewPath(f.previewName, previewOwner(cgi));
        if (f.previewPath.isEmpty()) {
            f.refusal = Refusal::MissingPreview;
            return f;
        }
    }
    f.parentMsgId = toIdOrZero(GetFormField(cgi, QStringLiteral("PARENTMSG")));
    f.editMsgId = toIdOrZero(GetFormField(cgi, QStringLiteral("EDITMSG")));
    f.subject = savedSubject(GetFormField(cgi, QStringLiteral("SUBJECT")));
    if (cgi.authMode == 2) {
        f.authorName = cleanLine(GetFormField(cgi, QStringLiteral("NAME"))).left(40);
        f.authorEmail = cleanLine(GetFormField(cgi, QStringLiteral("EMAIL"))).left(50);
    }
    return f;
}

// An edit: the row must exist, belong to this conference and be the user's
// to change. `cached` gets the message of the conference's tree.
Refusal checkEdit(const SaveForm& form, CForum& forum, const CUser& user, std::shared_ptr<CMessage>& cached)
{
    if (form.editMsgId < 1)
        return Refusal::None;
    RecordsetPtr row = database().Query(QStringLiteral("GetMsgById"), form.editMsgId);
    const bool found = row && row->RecordCount() == 1;
    if (!found || row->Field(QStringLiteral("ForumID")).toInt() != forum.forumId
        || !mayEdit(user, row->Field(QStringLiteral("UserID")).toInt(), forum.forumId))
        return Refusal::NoResponse;
    cached = forum.message(form.editMsgId);
    if (!cached)
        throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (message %1)").arg(form.editMsgId));
    return Refusal::None;
}

// The text of a preview file, without the line end the preview put after it.
QString readPreviewBody(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error"));
    QString body = QString::fromUtf8(f.readAll());
    f.close();
    if (body.endsWith(QLatin1String("\r\n")))
        body.chop(2);
    return body;
}

// A reply answers a message of this conference that the user may see;
// anything else stores nothing.
Refusal checkParent(const SaveForm& form, CForum& forum, const CUser& user)
{
    if (form.editMsgId < 1 && form.parentMsgId != 0 && !visibleMessage(forum, user, form.parentMsgId))
        return Refusal::MissingParent;
    return Refusal::None;
}

// The save: the body file complete on disk before the rows are committed;
// on any failure the rows roll back and the files are undone (an edit's
// former body comes back), and the error page and the error log say so.
// Returns the message's id.
qint32 storeMessage(CGI& cgi, const SaveForm& form, bool verified, const CMessage* cached, const QString& body)
{
    CUser& user = *cgi.currentUser;
    const bool noLogin = cgi.authMode == 2;
    qint32 msgId = 0;
    Fs::SaveSet files;
    TransactionGuard transaction(database());
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be saved: no transaction could be started"));
    if (form.editMsgId < 1) {
        const qint32 author = noLogin ? 0 : user.userId;
        if (noLogin)
            user.userId = 0;
        msgId = qint32(InsertMessage(database(), form.subject, verified, author, form.forumId, form.parentMsgId, form.anonymous));
        if (msgId <= 0)
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be stored"));
        if (noLogin) {
            const qint32 userId = qint32(InsertMessageAuthor(database(), form.authorName, form.authorEmail));
            if (userId <= 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be stored"));
            if (SetMessageAuthor(database(), msgId, userId) != 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be stored"));
            user.userId = userId;
        }
    } else {
        if (UpdateMessageSubject(database(), form.editMsgId, form.subject, form.anonymous) != 0)
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be changed"));
        if (noLogin) {
            RecordsetPtr author = database().Query(QStringLiteral("GetUsersMsgById"), cached->userId);
            if (author && author->RecordCount() == 1
                && UpdateMessageAuthor(database(), cached->userId, form.authorName, form.authorEmail) != 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be changed"));
        }
        msgId = form.editMsgId;
    }
    CMessage::SaveBodyFile(files, form.forumId, msgId, body);
    if (!form.previewPath.isEmpty())
        files.remove(form.previewPath);
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be saved"));
    files.commit();
    return msgId;
}

// What follows a stored message: the preview forgotten, the author's count,
// the conference's tree, and the list copy of a verified, signed post of a
// board with login (the same hand-over as a message approved later).
void afterSave(CGI& cgi, const SaveForm& form, CBoard& board, CForum& forum, qint32 msgId, bool verified, const QString& submitted)
{
    const bool noLogin = cgi.authMode == 2;
    if (!form.previewName.isEmpty())
        forgetPreview(form.previewName);
    if (form.editMsgId < 1 && !noLogin)
        cgi.currentUser->IncrementMsgsPosted();
    if (form.editMsgId < 1) {
        forum.AddMsg(msgId);
    } else {
        // The cached tree holds subjects and flags: read it again.
        forum.LoadMsgs(board.showRealNames);
    }
    if (!noLogin && verified && !form.anonymous && form.editMsgId == 0) {
        if (std::shared_ptr<CMessage> saved = forum.message(msgId))
            saved->Verify(cgi.currentBoardId, submitted);
    }
}

}   // namespace

void PX_MsgSave(CGI& cgi, bool previewed)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgSave"));
    if (!RequireChange(cgi))
        return;
    SaveForm form = readSaveForm(cgi, previewed);
    if (refused(cgi, form.refusal))
        return;
    CBoard& board = userBoard(cgi);
    if (!postAccess(cgi, board, form.forumId))
        return;
    CForum& forum = boardForum(board, form.forumId);
    forum.ConfirmLoad();
    const CUser& user = *cgi.currentUser;
    std::shared_ptr<CMessage> cached;
    if (refused(cgi, checkEdit(form, forum, user, cached)))
        return;
    if (previewed)
        form.body = readPreviewBody(form.previewPath);
    if (refused(cgi, checkParent(form, forum, user)))
        return;

    const QString stored = storedBody(form.body, forum.activeLinks, forum.activeImages, form.breaks, form.pre);
    const bool verified = forum.autoVerify;
    const qint32 msgId = storeMessage(cgi, form, verified, cached.get(), stored);
    // The list copy carries the text as the author wrote it.
    afterSave(cgi, form, board, forum, msgId, verified, form.body);

    if (attachPageFollows(form.file, forum.attachments, cgi.serverSoftware)) {
        PX_AttachFile(cgi, msgId, form.forumId);
        return;
    }
    cgi.queryString = QString::number(msgId) + QLatin1Char(',') + QString::number(form.forumId);
    showMessage(cgi, false, 0, true);
}
