// The preview of a message being written, with the spelling round trip
// ("PREVIEW", and the preview step of "MSGDONE").
#include "HtmlSanitiser.h"
#include "PostingCommon.h"
#include "PostingSteps.h"
#include "Spelling.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/fs/Fs.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/BoardAddress.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/request/reading/ReadingCommon.h"
#include "server/settings/Settings.h"
#include "server/request/ChangeGuard.h"
#include "server/request/HandOff.h"

#include <QFile>
#include <QLocale>

#include <optional>

using namespace posting;

namespace {

QByteArray previewBytes(const QString& body) { return (body + QStringLiteral("\r\n")).toUtf8(); }

// Writes a preview file whole (temp file, flush, rename), or throws and
// leaves the former content as it was.
void writePreviewFile(const QString& path, const QString& body)
{
    Fs::replaceAtomically(path, previewBytes(body), 0600);
}

QString readPreviewFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error"));
    return QString::fromUtf8(f.readAll());
}

bool noLogin(const CGI& cgi) { return cgi.authMode == 2; }

// The preview's values from the post form's fields, or from a spelling link.
PreviewForm readPreviewForm(CGI& cgi)
{
    const QString data = GetFormField(cgi, QStringLiteral("DATA"));
    if (!data.isEmpty())
        return parseSpellingData(data, noLogin(cgi));
    PreviewForm f;
    if (noLogin(cgi)) {
        f.name = cleanLine(GetFormField(cgi, QStringLiteral("NAME"))).left(40);
        f.email = cleanLine(GetFormField(cgi, QStringLiteral("EMAIL"))).left(50);
    }
    f.breaks = !GetFormField(cgi, QStringLiteral("BREAKS")).isEmpty();
    f.anonymous = !GetFormField(cgi, QStringLiteral("ANONYMOUS")).isEmpty();
    f.file = !GetFormField(cgi, QStringLiteral("FILE")).isEmpty();
    f.pre = !GetFormField(cgi, QStringLiteral("PRE")).isEmpty();
    f.spell = !GetFormField(cgi, QStringLiteral("SPELL")).isEmpty();
    if (f.pre)
        f.breaks = false;
    f.subject = previewSubject(GetFormField(cgi, QStringLiteral("SUBJECT")));
    f.parentId = toIdOrZero(GetFormField(cgi, QStringLiteral("PARENTMSG")));
    f.editId = toIdOrZero(GetFormField(cgi, QStringLiteral("EDITMSG")));
    f.forumId = toId(GetFormField(cgi, QStringLiteral("FORUMID")));
    return f;
}

// The conference the preview is for, from the form or a spelling link's
// data; 0 when they name none plainly (the page then reports that itself).
qint32 previewForumId(CGI& cgi)
{
    try {
        return readPreviewForm(cgi).forumId;
    } catch (const RuntimeError&) {
        return 0;
    }
}

// The preview's own tests, after the post form's: an edit of a message the
// user may change, a reply to a message the user may see. `edited` gets the
// message an edit changes.
Refusal checkPreview(const PreviewForm& form, CForum& forum, const CUser& user, std::shared_ptr<CMessage>& edited)
{
    if (form.editId > 0) {
        edited = forum.message(form.editId);
        if (!edited || !mayEdit(user, edited->userId, forum.forumId))
            return Refusal::NoResponse;
    }
    if (form.parentId != 0 && !visibleMessage(forum, user, form.parentId))
        return Refusal::MissingParent;
    return Refusal::None;
}

// A word for the custom dictionary, from logged-in users only.
void addCustomWord(CGI& cgi)
{
    if (GetFormField(cgi, QStringLiteral("ADD")).isEmpty() || cgi.isGuest || noLogin(cgi) || cgi.currentUser->userId <= 0)
        return;
    const QString bad = GetFormField(cgi, QStringLiteral("BADWORD")).trimmed();
    if (SpellingEngine* engine = Speller(); engine && AcceptableCustomWord(bad))
        engine->AddWord(bad);
}

// The body of a spelling link's round trip: the user's preview file, with
// the chosen word in place of the misspelled one. Refused when the file is
// not there (or not the user's). `changed`: the file is to be written anew.
Refusal spelledBody(CGI& cgi, const PreviewForm& form, QString& body, bool& changed)
{
    const QString path = ownedPreviewPath(form.tmpName, previewOwner(cgi));
    if (path.isEmpty()) {
        // The answer starts afresh, without the header sent so far.
        cgi.response.Rewind();
        cgi.headerSent = false;
        return Refusal::MissingPreview;
    }
    body = readPreviewFile(path);
    TrimTrailingNewlines(body);
    QString replacement = GetFormField(cgi, QStringLiteral("CHANGE"));
    if (replacement.isEmpty())
        replacement = GetFormField(cgi, QStringLiteral("WORD"));
    changed = replaceSpelledWord(body, form.word, form.position, replacement);
    return Refusal::None;
}

// The body of the post form, to be kept in a new preview file of the user;
// the form gets the file's name (registered to the user).
QString newPreview(CGI& cgi, PreviewForm& form)
{
    const QString body = withoutMarks(NeutraliseScriptFully(GetFormField(cgi, QStringLiteral("BODY"))));
    form.tmpName = newPreviewName(previewOwner(cgi), previewBytes(body).size());
    if (form.tmpName.isEmpty())
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error (no preview file name)"));
    return body;
}

// A preview file written (and flushed) on a worker: the page runs again
// with it.
struct WrittenPreview {
    QString name;
    QString body;
    bool isNew = false;   // a new file, not a spelling round trip's
};

// A new preview file that the second run does not get to show (a refusal
// or an error on the way) goes again, as if it had never been made.
struct UnshownPreview {
    QString name;
    ~UnshownPreview()
    {
        if (name.isEmpty())
            return;
        forgetPreview(name);
        QFile::remove(PreviewFolder() + QLatin1Char('/') + name);
    }
};

// The shown copy before the conversions: a mark for each misspelled word
// (when spelling is asked for), with the links that replace the marks.
MarkedBody markedPreviewBody(const CGI& cgi, const PreviewForm& form, const QString& body)
{
    const QString shown = withoutMarks(body);
    std::vector<CWord> words;
    if (form.spell)
        CheckSpelling(shown, words);
    return markWords(shown, words, HtmlEscape(BoardAddress(cgi, u"spell?")), form.tail);
}

// Who the preview names as the author. An edit of a message stored as
// anonymous stays anonymous here; a board that hides real names shows the
// login alone.
struct ShownAuthor {
    bool anonymous = false;
    QString name;
    QString email;
};
ShownAuthor previewAuthor(const CGI& cgi, const PreviewForm& form, const CBoard& board, const CMessage* edited)
{
    ShownAuthor a;
    a.anonymous = form.anonymous || (edited && edited->anonymous);
    if (a.anonymous) {
        a.name = QStringLiteral("Anonymous");
    } else if (noLogin(cgi)) {
        a.name = form.name;
        a.email = form.email;
    } else if (edited) {
        a.name = board.showRealNames ? edited->fullName() : edited->firstName;
        a.email = edited->email;
    } else {
        const CUser& user = *cgi.currentUser;
        a.name = board.showRealNames ? user.fullName(cgi.authMode) : user.authUser;
        a.email = user.email;
    }
    return a;
}

// The preview page: the template expanded, then the form's values, the
// author and the shown body put in (FillTemplate), so that nothing the user
// typed is rewritten by the page's macros.
void sendPreviewPage(CGI& cgi, const QString& page, const PreviewForm& form, const CForum& forum, const ShownAuthor& author,
                     const QString& shown)
{
    const QString filled = FillTemplate(
        cgi, page,
        {{PreviewFieldsMarker, previewHiddenFields(form, noLogin(cgi))},
         {QStringLiteral("<PX-CONFNAME>"), HtmlEscape(forum.name)},
         {QStringLiteral("<PX-CONFID>"), QString::number(form.forumId)},
         {QStringLiteral("<PX-USERID>"), author.anonymous ? QString() : QString::number(cgi.currentUser->userId)},
         {QStringLiteral("<PX-USERNAME>"), HtmlEscape(author.name)},
         {QStringLiteral("<PX-USEREMAIL>"), HtmlEscape(author.email)},
         {QStringLiteral("<PX-TOPIC>"), HtmlEscape(form.subject)},
         {QStringLiteral("<PX-DATE>"),
          QLocale(QLocale::English, QLocale::UnitedStates).toString(QDate::currentDate(), QStringLiteral("dddd, MMMM d, yyyy"))},
         {QStringLiteral("<PX-MSGBODY>"), shown}});
    cgi.SendLine(filled);
}

// The preview page; `written`: the preview file that a first run wrote off
// the loop. The second run checks the conference, the rights and the
// messages again (they may have changed meanwhile) and shows the preview,
// or answers the refusal and lets a new preview file go.
void previewPage(CGI& cgi, std::optional<WrittenPreview> written);

void writePreviewThenShow(CGI& cgi, const QString& name, const QString& body, bool isNew)
{
    const QString path = PreviewFolder() + QLatin1Char('/') + name;
    HandOff(
        cgi,
        [path, body] {
            writePreviewFile(path, body);
            return true;
        },
        [name, body, isNew](CGI& c, Async::Outcome<bool> outcome) {
            if (!outcome.ok()) {
                if (isNew)
                    forgetPreview(name);
                throw outcome.error;
            }
            previewPage(c, WrittenPreview{name, body, isNew});
        },
        Async::Lane::Files);
}

void previewPage(CGI& cgi, std::optional<WrittenPreview> written)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgPreview"));
    UnshownPreview unshown;
    if (written && written->isNew)
        unshown.name = written->name;
    // The preview keeps the text in a file, and may add a word to the
    // dictionary: only from this server's form.
    if (!RequireChange(cgi))
        return;
    // The preview's tests read the conference's tree; nothing is written or
    // answered before this, so the page may run again from the top.
    if (!written && Reading::VisibleTreeFirst(cgi, previewForumId(cgi), [](CGI& c) { previewPage(c, std::nullopt); }))
        return;
    cgi.SendHeader();
    PreviewForm form = readPreviewForm(cgi);

    // The post form's tests, before any file is made or changed.
    CBoard& board = userBoard(cgi);
    if (!postAccess(cgi, board, form.forumId))
        return;
    CForum& forum = boardForum(board, form.forumId);
    forum.ConfirmLoad();
    std::shared_ptr<CMessage> edited;
    if (refused(cgi, checkPreview(form, forum, *cgi.currentUser, edited)))
        return;

    QString body;
    if (written) {
        body = written->body;
        if (!form.fromSpelling)
            form.tmpName = written->name;
        unshown.name.clear();
    } else {
        addCustomWord(cgi);
        QString activity = QStringLiteral("previewing a msg");
        cgi.LogActivity(activity);
        // Flushing the preview file would hold the loop: it is written on
        // a worker, then the page runs again.
        bool changed = true;
        if (!form.fromSpelling)
            body = newPreview(cgi, form);
        else if (refused(cgi, spelledBody(cgi, form, body, changed)))
            return;
        if (changed) {
            writePreviewThenShow(cgi, form.tmpName, body, !form.fromSpelling);
            return;
        }
    }
    if (!form.fromSpelling)
        form.tail = spellingTail(form, noLogin(cgi));
    MarkedBody marked = markedPreviewBody(cgi, form, body);

    const QString templ = GetHTMLFile(cgi, QStringLiteral("PREVIEW.HTML"), true);
    if (templ.isEmpty())
        return;
    const QString page = previewTemplateLines(ReadFile(cgi, templ), marked.links.size(), form);
    const QString shown = shownPreviewBody(std::move(marked), forum.activeLinks, forum.activeImages, form.breaks, form.pre);
    sendPreviewPage(cgi, page, form, forum, previewAuthor(cgi, form, board, edited.get()), shown);
}

}   // namespace

void PX_MsgPreview(CGI& cgi) { previewPage(cgi, std::nullopt); }
