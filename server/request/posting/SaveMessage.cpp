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
#include "server/data/MessageSearch.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/request/ChangeGuard.h"
#include "server/request/HandOff.h"
#include "server/request/reading/ReadingCommon.h"

#include <QFile>

#include <functional>
#include <limits>
#include <memory>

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

// What the stored body is made of: the text as typed and the settings that
// shape it (storedBody).
struct BodyInputs {
    QString typed;
    bool activeLinks = false;
    bool activeImages = false;
    bool breaks = false;
    bool pre = false;
    bool operator==(const BodyInputs&) const = default;
    QString stored() const { return storedBody(typed, activeLinks, activeImages, breaks, pre); }
};

// The body file of a save, written on a worker before the page runs again
// to store the rows, with what its body was made from.
struct WrittenBody {
    BodyInputs inputs;  // what its body was made from
    QString stored;     // the body it holds, as storedBody made it
    WrittenBodyFile file;
    bool indexAheadAsked = false;   // its search text went to the second connection (indexThenSave)
};

// Whether `written` is the file this save stores: the same message and the
// same text made the same way (a conference's settings may have changed
// meanwhile).
bool fits(const WrittenBody* written, const SaveForm& form, const BodyInputs& inputs)
{
    if (!written || written->file.forumId != form.forumId || !(written->inputs == inputs))
        return false;
    return form.editMsgId > 0 ? written->file.msgId == form.editMsgId : written->file.reserved && written->file.msgId > 0;
}

// The save: the body file complete on disk before the rows are committed;
// on any failure the rows roll back and the files are undone (an edit's
// former body comes back), and the error page and the error log say so.
// With `written` the body file is already there (see saveMessage); without,
// it is written here. Returns the message's id.
qint32 storeMessage(CGI& cgi, const SaveForm& form, bool verified, const CMessage* cached, const QString& body,
                    WrittenBody* written, const std::function<void(qint32 msgId)>& beforeCommit)
{
    const CUser& user = *cgi.currentUser;
    const bool noLogin = cgi.authMode == 2;
    qint32 msgId = 0;
    qint32 noLoginAuthor = 0;
    Fs::SaveSet ownFiles;
    Fs::SaveSet& files = written ? *written->file.files : ownFiles;
    // The flush of the log goes off the loop where the route holds the
    // answer until it is done.
    TransactionGuard transaction(database(), cgi.handOffs ? TransactionGuard::Wait::Later : TransactionGuard::Wait::Disk);
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be saved: no transaction could be started"));
    if (form.editMsgId < 1) {
        const qint32 author = noLogin ? 0 : user.userId;
        msgId = qint32(InsertMessage(database(), form.subject, verified, author, form.forumId, form.parentMsgId, form.anonymous,
                                     false, written ? written->file.msgId : 0));
        if (msgId <= 0)
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be stored"));
        if (noLogin) {
            noLoginAuthor = qint32(InsertMessageAuthor(database(), form.authorName, form.authorEmail));
            if (noLoginAuthor <= 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be stored"));
            if (SetMessageAuthor(database(), msgId, noLoginAuthor) != 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The author could not be stored"));
        } else {
            // The author's count in the same commit (one flush of the log
            // less); afterSave counts the cached user.
            CountPost(database(), user.userId);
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
    if (written) {
        if (!written->file.indexed)
            CMessage::IndexSavedBody(msgId, written->file.indexText);
    } else
        CMessage::SaveBodyFile(files, form.forumId, msgId, body);
    if (!form.previewPath.isEmpty())
        files.remove(form.previewPath);
    beforeCommit(msgId);
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be saved"));
    cgi.logMark = std::max(cgi.logMark, transaction.logMark());
    files.commit();
    // The visitor stays the author of his post in this request and the next
    // ones (the attach form, the upload, editing it): his entry, the one of
    // his address, keeps the author id apart from the user id, which names
    // Users rows only. A system administrator served as himself keeps his
    // entry as it is: his rights cover the post.
    if (noLoginAuthor > 0 && !cgi.provenByCookie && cgi.currentUser->IsNoLoginVisitor())
        cgi.currentUser->noLoginAuthorId = noLoginAuthor;
    return msgId;
}

// Whether a stored message gets a list copy: a new, verified, signed post
// of a board with login (the same hand-over as a message approved later).
bool takesListCopy(const CGI& cgi, const SaveForm& form, bool verified)
{
    return cgi.authMode != 2 && verified && !form.anonymous && form.editMsgId == 0;
}

// Inside the save's transaction, for a message that takes a list copy: the
// message joins the conference's tree and its list copy is queued, so that
// both commit with the save (one wait for the disk, and never a post
// without its copy). A save that fails after this reads the tree again.
void queueListCopyWithSave(CGI& cgi, CForum& forum, qint32 msgId, const QString& submitted)
{
    forum.AddMsg(msgId);
    if (std::shared_ptr<CMessage> saved = forum.message(msgId))
        saved->Verify(cgi.currentBoardId, submitted);
}

// What follows a stored message: the preview forgotten, the author's count,
// the conference's tree (unless the list copy's queueing put it there).
void afterSave(CGI& cgi, const SaveForm& form, CBoard& board, CForum& forum, qint32 msgId, bool verified)
{
    const bool noLogin = cgi.authMode == 2;
    if (!form.previewName.isEmpty())
        forgetPreview(form.previewName);
    if (form.editMsgId < 1 && !noLogin && cgi.currentUser->msgsPosted < std::numeric_limits<qint32>::max())
        ++cgi.currentUser->msgsPosted;   // the row's count went with the save
    if (form.editMsgId < 1) {
        if (!takesListCopy(cgi, form, verified))
            forum.AddMsg(msgId);
    } else {
        // The cached tree holds subjects and flags: read it again.
        forum.LoadMsgs(board.showRealNames);
    }
}

// Writes the body file off the loop, then runs the save again with it.
void writeBodyThenSave(CGI& cgi, bool previewed, qint32 forumId, qint32 msgId, const BodyInputs& inputs,
                       std::shared_ptr<ReservedMessageId> reserved);
// Writes a large new body's search text on the store's second connection,
// then runs the save again with it.
void indexThenSave(CGI& cgi, bool previewed, std::shared_ptr<WrittenBody> written);

// The save page; `written`: the body file that a first run wrote off the
// loop. The second run checks everything again (the conference, the
// user's rights, the edited or answered message may have changed meanwhile)
// and answers as the first would have; a refusal or an error undoes the file.
void saveMessage(CGI& cgi, bool previewed, std::shared_ptr<WrittenBody> written)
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
    // Nothing is written before this: the save may run again from the top.
    if (!written && Reading::VisibleTreeFirst(cgi, form.forumId, [previewed](CGI& c) { saveMessage(c, previewed, nullptr); }))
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

    const BodyInputs inputs{form.body, forum.activeLinks, forum.activeImages, form.breaks, form.pre};
    if (!fits(written.get(), form, inputs)) {
        if (written)
            written->file.files->rollback();
        // The body file's flushes would hold the loop: the file is written
        // on a worker first. A new message needs its id for that; a store
        // that cannot reserve one saves the old way, all on the loop.
        std::shared_ptr<ReservedMessageId> reserved;
        if (form.editMsgId < 1)
            reserved = std::make_shared<ReservedMessageId>(ReserveMessageId(database()));
        if (!reserved || reserved->id > 0) {
            writeBodyThenSave(cgi, previewed, form.forumId, reserved ? reserved->id : form.editMsgId, inputs, reserved);
            return;
        }
        written.reset();
    }
    if (written && form.editMsgId < 1 && cgi.handOffs && !written->indexAheadAsked
        && written->file.indexText.size() > BodyIndexAheadChars) {
        indexThenSave(cgi, previewed, std::move(written));
        return;
    }
    // Made on the worker with the file where it could be.
    const QString stored = written ? written->stored : inputs.stored();
    const bool verified = forum.autoVerify;
    const bool listCopy = takesListCopy(cgi, form, verified);
    bool inTree = false;
    qint32 msgId = 0;
    try {
        msgId = storeMessage(cgi, form, verified, cached.get(), stored, written.get(), [&](qint32 id) {
            if (!listCopy)
                return;
            inTree = true;
            // The list copy carries the text as the author wrote it.
            queueListCopyWithSave(cgi, forum, id, form.body);
        });
    } catch (const RuntimeError&) {
        if (inTree)
            forum.LoadMsgs(board.showRealNames);   // the message was rolled back
        throw;
    }
    written.reset();
    afterSave(cgi, form, board, forum, msgId, verified);

    if (attachPageFollows(form.file, forum.attachments, cgi.serverSoftware)) {
        PX_AttachFile(cgi, msgId, form.forumId);
        return;
    }
    cgi.queryString = QString::number(msgId) + QLatin1Char(',') + QString::number(form.forumId);
    showMessage(cgi, false, 0, true);
}

void writeBodyThenSave(CGI& cgi, bool previewed, qint32 forumId, qint32 msgId, const BodyInputs& inputs,
                       std::shared_ptr<ReservedMessageId> reserved)
{
    HandOff(
        cgi,
        [forumId, msgId, inputs, reserved] {
            WrittenBody w;
            // Cleaning the typed text takes a parse of it: done here too.
            w.inputs = inputs;
            w.stored = inputs.stored();
            w.file = CMessage::WriteBodyAhead(forumId, msgId, w.stored, reserved);
            return w;
        },
        [previewed](CGI& c, Async::Outcome<WrittenBody> outcome) {
            if (!outcome.ok())
                throw outcome.error;
            saveMessage(c, previewed, std::make_shared<WrittenBody>(std::move(*outcome.value)));
        },
        Async::Lane::Files);
}

// The search text of a body of megabytes takes the better part of a second
// to go into the index: the second connection writes it ahead of the rows,
// under the reserved id, and the save then runs again from the top, every
// check made anew. A text whose rows never come to be matches no row, and
// the id's next save replaces it. Without that connection (or its index),
// or when its write failed (reported by it), the text goes with the rows.
void indexThenSave(CGI& cgi, bool previewed, std::shared_ptr<WrittenBody> written)
{
    written->indexAheadAsked = true;
    cgi.BeginHandOff([previewed, written](QObject* context, std::function<void(CGI::Continuation)> resume) {
        const CGI::Continuation again = [previewed, written](CGI& c) { saveMessage(c, previewed, written); };
        const bool started = IndexBodyTextInBackground(
            database(), written->file.msgId, written->file.indexText, context, [written, resume, again](bool committed) {
                if (committed) {
                    written->file.indexed = true;
                    written->file.indexText.clear();
                }
                resume(again);
            });
        if (!started)
            QMetaObject::invokeMethod(context, [resume, again] { resume(again); }, Qt::QueuedConnection);
    });
}

}   // namespace

void PX_MsgSave(CGI& cgi, bool previewed) { saveMessage(cgi, previewed, nullptr); }
