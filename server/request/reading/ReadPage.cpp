// The reading page of one message and the whole-thread page.
#include "ReadingCommon.h"
#include "ReadingPages.h"
#include "ReadPageText.h"

#include "common/KeyedCollection.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/User.h"
#include "server/request/BoardAddress.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/HandOff.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"

#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QStringBuilder>
#include <vector>

using namespace Reading;

namespace {

// The conference of the reference when the reader may see it; null otherwise.
CForum* visibleForum(CGI& cgi, qint32 forumId)
{
    return UserBoard(cgi).VisibleForum(RequestUser(cgi), forumId);
}

bool mayModerate(const CUser& user, qint32 forumId)
{
    return user.isSysAdmin || user.isManager(user.boardId) || user.IsModeratorOf(forumId);
}

// The link tags "<NAME>" … "</NAME>": an anchor to the target when shown,
// else removed (or left as they are with `keepTags`). The target is made
// only for a link that is shown.
template <typename Target>
void link(TemplateValues& values, const QString& open, const QString& close, bool shown, const Target& target, bool keepTags)
{
    if (shown) {
        values.emplace_back(open, QStringLiteral("<a href=\"") % target() % QStringLiteral("\">"));
        values.emplace_back(close, QStringLiteral("</a>"));
    } else if (!keepTags) {
        values.emplace_back(open, QString());
        values.emplace_back(close, QString());
    }
}

bool noNewWindow(const QString& fileName)
{
    static const char* const kinds[] = {".wav", ".au", ".aiff", ".aif", ".aifc", ".snd", ".exe", ".zip", ".mid"};
    for (const char* k : kinds)
        if (fileName.contains(QLatin1String(k), Qt::CaseInsensitive))
            return true;
    return false;
}

// How one call of the page shows its message: alone, or as a section of the
// whole-thread page (the first one, or a later one up to `lastMsgId`).
struct ReadMode {
    bool fullMode;
    bool first;
    qint32 lastMsgId;
};

// The reading template taken apart for one way of showing: its definitions
// as the template has them (before any block is cut), and its page part
// with the "<viaemail>" blocks kept or cut (the cut runs over the whole
// template, so it may move where the page begins).
// The page part of the template as one message shows it: the archive link
// kept or cut, the attachment count put in and the attachment row taken
// out (see shownPage).
struct ShownPage {
    QString page;
    QString row;
};

struct ReadTemplate {
    QString head;
    QString page[2];   // [0] for a message sent by mail, [1] for any other
    // The page parts as messages were shown with them (see shownPage),
    // shared by the copies of the kept template.
    std::shared_ptr<QHash<quint64, ShownPage>> shown;
};

ReadTemplate takeApart(QString text, const ReadMode& mode, bool keepScript)
{
    if (!keepScript) {
        const qsizetype open = IndexOfIgnoringCase(text, u"<script", 0);
        const qsizetype close = IndexOfIgnoringCase(text, u"</script>", 0);
        if (open >= 0 && close > open)
            text.remove(open, qMin(text.size(), close + 10) - open);
    }
    ReadTemplate parts;
    parts.shown = std::make_shared<QHash<quint64, ShownPage>>();
    const qsizetype end = DefinitionsEnd(text, mode.fullMode, mode.first);
    parts.head = text.left(end);
    parts.page[0] = text.mid(end);
    CutBlocks(text, QStringLiteral("<viaemail>"), QStringLiteral("</viaemail>"));
    parts.page[1] = text.mid(DefinitionsEnd(text, mode.fullMode, mode.first));
    return parts;
}

// The reading template as the reader gets it, taken apart; nothing when
// there is no template (then the page is answered). The template reader
// gives the same text to most readers, so the parts of the last few texts
// are kept and found again by the text itself.
std::optional<ReadTemplate> readTemplate(CGI& cgi, const ReadMode& mode, bool keepScript)
{
    const QString path = GetHTMLFile(cgi, mode.fullMode ? QStringLiteral("READFull.HTML") : QStringLiteral("READ.HTML"), true);
    if (path.isEmpty())
        return std::nullopt;
    const QString text = ReadFile(cgi, path);
    struct Kept {
        QString text;
        bool fullMode;
        bool first;
        bool keepScript;
        ReadTemplate parts;
    };
    static Kept kept[8];
    static unsigned next = 0;
    for (const Kept& k : kept)
        if (k.fullMode == mode.fullMode && k.first == mode.first && k.keepScript == keepScript
            && !k.text.isNull()
            && (k.text.isSharedWith(text) || k.text == text))
            return k.parts;
    Kept& k = kept[next++ % std::size(kept)];
    k = Kept{text, mode.fullMode, mode.first, keepScript, takeApart(text, mode, keepScript)};
    return k.parts;
}

// The message when the reader may see it. One waiting for a moderator is
// there for its author and for those who may approve it; for everyone else
// it does not exist. (The whole-thread page decides on its sections itself.)
std::shared_ptr<CMessage> readableMessage(CForum& forum, const CUser& user, qint32 msgId, const ReadMode& mode)
{
    std::shared_ptr<CMessage> msg = forum.MsgExists(msgId) ? forum.message(msgId) : nullptr;
    if (msg && !mode.fullMode && !MayReadMessage(user, *msg))
        msg.reset();
    return msg;
}

// The links of the page: new topic, reply, quote, mail to the author,
// delete, edit, the conference's archive for its moderators, and the way to
// the neighbouring messages and topics.
void putLinks(const CGI& cgi, TemplateValues& tags, CForum& forum, const CUser& user, const CMessage& msg, bool moderator,
              const ReadMode& mode, bool addressShown)
{
    const QString P = BoardAddress(cgi);
    const QString id = QString::number(msg.msgId);
    const QString F = QString::number(forum.forumId);
    const bool mayPost = !forum.readOnly || moderator;
    const QChar comma = QLatin1Char(',');
    link(
        tags, QStringLiteral("<PN>"), QStringLiteral("</PN>"), mayPost, [&]() -> QString { return P % QStringLiteral("/post?") % F; }, true);
    link(
        tags, QStringLiteral("<PF>"), QStringLiteral("</PF>"), mayPost, [&]() -> QString { return P % QStringLiteral("/post?") % F % comma % id; }, true);
    link(
        tags, QStringLiteral("<PQ>"), QStringLiteral("</PQ>"), mayPost,
        [&]() -> QString { return P % QStringLiteral("/post?") % F % comma % id % QLatin1Char('r'); }, true);
    // "From": the author's address for those who may see it, else his
    // public profile (an author who is no member has none: on a board
    // without login the author id names a Users_Msgs row, not a member).
    const bool memberAuthor = msg.userId > 0 && cgi.authMode != 2;
    link(
        tags, QStringLiteral("<ER>"), QStringLiteral("</ER>"), !msg.anonymous && (addressShown || memberAuthor),
        [&]() -> QString {
            if (addressShown)
                return QStringLiteral("mailto:") % HtmlEscape(msg.email);
            return P % QStringLiteral("/userpeek?") % QString::number(msg.userId);
        },
        false);
    const bool mayEdit = user.IsAuthorOf(msg.userId) || moderator;
    link(
        tags, QStringLiteral("<DM>"), QStringLiteral("</DM>"), mayEdit, [&]() -> QString { return P % QStringLiteral("/delete?") % id % comma % F; }, false);
    link(
        tags, QStringLiteral("<ED>"), QStringLiteral("</ED>"), mayEdit, [&]() -> QString { return P % QStringLiteral("/edit?") % F % comma % id; }, false);
    link(
        tags, QStringLiteral("<AR>"), QStringLiteral("</AR>"), moderator, [&]() -> QString { return P % QStringLiteral("/archive?") % F; }, false);
    // Within a whole-thread page the previous and next messages are anchors
    // of the same page.
    const bool navigate = !(user.fullView && !msg.verified);
    const auto readTarget = [&](qint32 other) -> QString {
        return P % QStringLiteral("/read?") % QString::number(other) % comma % F;
    };
    const auto anchor = [](qint32 other) -> QString { return QLatin1Char('#') % QString::number(other); };
    const qint32 previous = forum.PreviousMsg(msg.msgId);
    link(
        tags, QStringLiteral("<PV>"), QStringLiteral("</PV>"), navigate && previous >= 1,
        [&]() -> QString { return mode.fullMode && !mode.first ? anchor(previous) : readTarget(previous); }, false);
    const qint32 next = forum.NextMsg(msg.msgId);
    link(
        tags, QStringLiteral("<NX>"), QStringLiteral("</NX>"), navigate && next >= 1,
        [&]() -> QString { return mode.fullMode && msg.msgId != mode.lastMsgId ? anchor(next) : readTarget(next); }, false);
    const qint32 previousTopic = forum.PreviousTopic(msg.msgId);
    link(
        tags, QStringLiteral("<PT>"), QStringLiteral("</PT>"), navigate && previousTopic >= 1, [&]() -> QString { return readTarget(previousTopic); },
        false);
    const qint32 nextTopic = forum.NextTopic(msg.msgId);
    link(
        tags, QStringLiteral("<NT>"), QStringLiteral("</NT>"), navigate && nextTopic >= 1, [&]() -> QString { return readTarget(nextTopic); }, false);
}

// The body to show: the body file, or the template's NOFILE text without one.
QString bodyOf(const CGI& cgi, const CMessage& msg, const QString& head)
{
    QString body = cgi.bodyAhead && cgi.bodyAhead->first == msg.msgId ? cgi.bodyAhead->second : msg.body();
    if (body.isEmpty()) {
        const QString id = QString::number(msg.msgId);
        body = NamedBlock(head, QStringLiteral("NOFILE"), 1);
        ReplaceStr(body, QStringLiteral("<PX-MSGID>"), id);
        ReplaceStr(body, QStringLiteral("<PX-MSGFILE>"), id + QStringLiteral(".HTM"));
    }
    return body;
}

// The message's own values: conference, author, subject, position in the
// conference and read count. They go in after the page's own text was
// expanded (FillTemplate), so what users typed is shown as typed.
void putMessageValues(TemplateValues& tags, const CGI& cgi, const CForum& forum, const CMessage& msg,
                      const std::array<qint32, 2>& position, bool addressShown)
{
    QString author;
    if (msg.anonymous)
        author = QStringLiteral("Anonymous");
    else
        author = HtmlEscape(VCleanUp(cgi.showRealNames ? msg.fullName() : msg.firstName));
    tags.emplace_back(QStringLiteral("<PX-FORUMNAME>"), HtmlEscape(forum.name));
    tags.emplace_back(QStringLiteral("<PX-FORUMID>"), QString::number(forum.forumId));
    tags.emplace_back(QStringLiteral("<PX-USERID>"), msg.anonymous ? QString() : QString::number(msg.userId));
    tags.emplace_back(QStringLiteral("<PX-USERNAME>"), author);
    tags.emplace_back(QStringLiteral("<PX-USEREMAIL>"),
                msg.anonymous || !addressShown ? QString() : HtmlEscape(VCleanUp(msg.email)));
    tags.emplace_back(QStringLiteral("<PX-MSGID>"), QString::number(msg.msgId));
    tags.emplace_back(QStringLiteral("<PX-TOPIC>"), HtmlEscape(msg.subject));
    tags.emplace_back(QStringLiteral("<PX-POSITION>"), QString::number(position[0]));
    tags.emplace_back(QStringLiteral("<PX-COUNT>"), QString::number(position[1]));
    tags.emplace_back(QStringLiteral("<PX-TIMESREAD>"), QString::number(msg.timesRead));
}

// The "<PX-ATTACH none=.. one=.. many=..>" tag: the text for the message's
// number of attachments ("#" in "many" stands for it).
void putAttachmentCount(QString& page, const CMessage& msg)
{
    if (IndexOfIgnoringCase(page, u"<PX-ATTACH") < 0)
        return;
    KeyedCollection<QString> attrs;
    ParseTag(page, QStringLiteral("<PX-ATTACH"), attrs);
    const char* which = msg.attachments == 0 ? "none" : msg.attachments == 1 ? "one"
                                                                             : "many";
    const QString* chosen = attrs.find(QString::fromLatin1(which));
    if (!chosen)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument (<PX-ATTACH without ") + QString::fromLatin1(which) + QLatin1Char(')'));
    QString countText = *chosen;
    if (msg.attachments > 1)
        countText.replace(QLatin1Char('#'), QString::number(msg.attachments));
    ReplaceStr(page, QStringLiteral("<PX-ATTACH>"), countText);
}

// The template's loop row for an attachment, taken out of the page; the
// rows go where "<PX-FILES>" now stands.
QString takeAttachmentRow(QString& page)
{
    if (IndexOfIgnoringCase(page, u"<LOOP>") < 0)
        return QString();
    QString row = TakeLoopRow(page);
    ReplaceStr(page, QStringLiteral("<REPLACE>"), QStringLiteral("<PX-FILES>"));
    return row;
}

// The page part for a message: the same for every message sent the same
// way, to the same kind of reader, with as many attachments, so the last
// few are kept with the template. A template whose count tag lacks the
// text asked for fails (nothing is kept then).
ShownPage shownPage(const ReadTemplate& parts, int way, bool moderator, const CMessage& msg)
{
    constexpr qsizetype MostKept = 64;
    const quint64 key = quint64(way) | quint64(moderator) << 1 | quint64(quint32(msg.attachments)) << 2;
    if (const auto it = parts.shown->constFind(key); it != parts.shown->cend())
        return it.value();
    QString page = parts.page[way];
    // The link to the conference's archive is for its moderators only.
    if (moderator) {
        ReplaceStr(page, QStringLiteral("<px-archive>"), QString());
        ReplaceStr(page, QStringLiteral("</px-archive>"), QString());
    } else {
        CutBlocks(page, QStringLiteral("<px-archive>"), QStringLiteral("</px-archive>"));
    }
    // The attachment count is text of the template's own tag.
    putAttachmentCount(page, msg);
    ShownPage shown;
    shown.row = takeAttachmentRow(page);
    shown.page = std::move(page);
    if (parts.shown->size() >= MostKept)
        parts.shown->clear();
    parts.shown->insert(key, shown);
    return shown;
}

// One row of the template's loop for each attachment of the message. The
// row holds the message's values as the page does (`tags`).
QString attachmentRows(CGI& cgi, CMessage& msg, const QString& rowText, const TemplateValues& tags)
{
    QString rows;
    if (msg.attachments == 0)
        return rows;
    msg.GetAttachments();
    if (!msg.files)
        return rows;
    QStringList markers = {QStringLiteral("<PX-TARGET>"),    QStringLiteral("<PX-LOCATION>"), QStringLiteral("<PX-CAT_IMAGE>"),
                           QStringLiteral("<PX-CAT_NAME>"),  QStringLiteral("<PX-FILENAME>"), QStringLiteral("<PX-FILEDESCRIPTION>"),
                           QStringLiteral("<PX-FILESIZE>")};
    QStringList messageValues;
    for (const auto& [marker, value] : tags) {
        markers << marker;
        messageValues << value;
    }
    const TemplateRow row(cgi, rowText, markers);
    for (const auto& file : *msg.files) {
        if (!oCatalog || !oCatalog->CategoryExists(QString::number(file->categoryId)))
            file->categoryId = 0;
        const QString fileName = file->location.mid(file->location.lastIndexOf(QLatin1Char('/')) + 1);
        const bool plain = file->categoryId == 4 || file->categoryId == 6 || noNewWindow(fileName);
        const QString location = AttachmentAddress(cgi, file->location);
        // A category the catalogue does not know shows empty.
        const std::shared_ptr<CCategory>* cat =
            oCatalog ? oCatalog->categories.find(QString::number(file->categoryId)) : nullptr;
        const QString stored = AttachmentFilePath(file->location);
        const QFileInfo info(stored);
        const bool exists = !stored.isEmpty() && info.isFile();
        rows += row.fill(QStringList{plain ? QString() : QStringLiteral("target=_new"), HtmlEscape(location),
                                     cat ? HtmlEscape((*cat)->image) : QString(), cat ? HtmlEscape((*cat)->name) : QString(),
                                     HtmlEscape(fileName.toUpper()), HtmlEscape(file->description),
                                     AttachmentSizeText(exists ? info.size() : 0, exists)}
                         + messageValues);
    }
    return rows;
}

// The conference a message reference names, loaded, when the reader may
// see it.
CForum* referencedForum(CGI& cgi, const MsgRef& ref)
{
    CForum* forum = visibleForum(cgi, ref.forumId);
    if (forum)
        forum->ConfirmLoad();
    return forum;
}

// The conference of the message reference, or none when the reference or
// the conference is not there; then the answer is "204 No Response".
CForum* forumOrNoResponse(CGI& cgi, const std::optional<MsgRef>& ref)
{
    CForum* forum = ref ? referencedForum(cgi, *ref) : nullptr;
    if (!forum)
        SendNoResponse(cgi);
    return forum;
}

// Reads the body of the message a reading page shows before the page
// writes anything. From memory it is read at once; a file whose pages are
// not in memory is read on a file thread, so that the loop does not wait
// for the disk, and the page runs again (`again`) with the body at hand.
// True when the page is to return and wait. The sections of a whole-thread
// page are written one after the other and read their bodies as they go.
bool bodyFirst(CGI& cgi, CForum& forum, const CUser& user, qint32 msgId, const ReadMode& mode,
               std::function<void(CGI&)> again)
{
    if (mode.fullMode || mode.first || mode.lastMsgId != 0 || (cgi.bodyAhead && cgi.bodyAhead->first == msgId))
        return false;
    if (!cgi.handOffs)
        return false;   // the page reads it as it goes
    const std::shared_ptr<CMessage> msg = readableMessage(forum, user, msgId, mode);
    if (!msg)
        return false;
    if (std::optional<QString> body = msg->bodyInMemory()) {
        cgi.bodyAhead.emplace(msgId, std::move(*body));
        return false;
    }
    HandOff(
        cgi, [path = msg->bodyFilePath()] { return CMessage::ReadBodyFile(path); },
        [msgId, again = std::move(again)](CGI& c, Async::Outcome<QString> outcome) {
            c.bodyAhead.emplace(msgId, outcome.ok() ? std::move(*outcome.value) : QString());
            again(c);
        },
        Async::Lane::Files);
    return true;
}

}   // namespace

void PX_MsgRead(CGI& cgi, int first, qint32 lastMsgId, int keepScript)
{
    CUser& user = RequestUser(cgi);
    const std::optional<MsgRef> ref = ParseMsgRef(cgi.queryString);
    CForum* forumPtr = forumOrNoResponse(cgi, ref);
    if (!forumPtr)
        return;
    CForum& forum = *forumPtr;
    const ReadMode mode{lastMsgId != 0 && user.fullView, first != 0, lastMsgId};
    if (bodyFirst(cgi, forum, user, ref->msgId, mode,
                  [first, lastMsgId, keepScript](CGI& c) { PX_MsgRead(c, first, lastMsgId, keepScript); }))
        return;

    const std::optional<ReadTemplate> parts = readTemplate(cgi, mode, keepScript != 0);
    if (!parts)
        return;
    if (!mode.fullMode)
        cgi.SendHeader();
    const bool moderator = mayModerate(user, forum.forumId);
    const QString& head = parts->head;

    const std::shared_ptr<CMessage> msg = readableMessage(forum, user, ref->msgId, mode);
    if (!msg) {
        cgi.SendLine(FillTemplate(cgi, NamedBlock(head, QStringLiteral("NOEXIST"), 1),
                                  {{QStringLiteral("<PX-MSGID>"), QString::number(ref->msgId)}}));
        return;
    }
    if (mode.fullMode && !moderator && !msg->verified)
        return;
    const QString id = QString::number(msg->msgId);
    if (lastMsgId == 0)
        Log(cgi, QStringLiteral("read msg #") + id + QStringLiteral(" in \"") + forum.name + QLatin1Char('"'));

    // Each marker once: the page's links, then the message's values.
    TemplateValues values;
    values.reserve(40);
    // The author sees his own address (on a board without login the author
    // id is no user id: MaySeeAddress knows only users).
    const bool addressShown = !msg->anonymous && (user.IsAuthorOf(msg->userId) || MaySeeAddress(user, msg->userId));
    putLinks(cgi, values, forum, user, *msg, moderator, mode, addressShown);
    msg->IncrementCount();
    const QString body = bodyOf(cgi, *msg, head);
    putMessageValues(values, cgi, forum, *msg, forum.Position(msg->msgId, moderator), addressShown);

    const ShownPage shown = shownPage(*parts, msg->viaEmail ? 0 : 1, moderator, *msg);
    QString page = shown.page;
    const QString& row = shown.row;
    const QString files = attachmentRows(cgi, *msg, row, values);
    values.emplace_back(QStringLiteral("<PX-FILES>"), files);
    values.emplace_back(QStringLiteral("<PX-DATE>"), LongDateTime(msg->postDate));
    values.emplace_back(QStringLiteral("<PX-MSGBODY>"), body);
    page = FillTemplate(cgi, page, values);
    if (mode.fullMode && !mode.first)
        cgi.SendLine(QStringLiteral("<a name=\"") + id + QStringLiteral("\">"));
    cgi.SendLine(page);
}

bool MsgReadWaitsForTree(CGI& cgi, std::function<void(CGI&)> again)
{
    const std::optional<MsgRef> ref = ParseMsgRef(cgi.queryString);
    return ref && VisibleTreeFirst(cgi, ref->forumId, std::move(again));
}

void PX_MsgReadTopic(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgReadTopic"));
    const std::optional<MsgRef> ref = ParseMsgRef(cgi.queryString);
    CForum* forumPtr = forumOrNoResponse(cgi, ref);
    if (!forumPtr)
        return;
    CForum& forum = *forumPtr;
    const QString F = QString::number(forum.forumId);
    if (!forum.MsgExists(ref->msgId)) {
        const QString path = GetHTMLFile(cgi, QStringLiteral("READFull.HTML"), true);
        if (path.isEmpty())
            return;
        const QString text = ReadFile(cgi, path);
        const QString block = FillTemplate(cgi, NamedBlock(SplitTemplate(text, 1).head, QStringLiteral("NOEXIST"), 1),
                                           {{QStringLiteral("<PX-MSGID>"), QString::number(ref->msgId)}});
        cgi.SendHeader();
        cgi.SendLine(block);
        return;
    }
    const std::vector<qint32> children = forum.children(ref->msgId);
    cgi.queryString = QString::number(ref->msgId) + QLatin1Char(',') + F;
    if (children.empty()) {
        PX_MsgRead(cgi, 0, 0, 0);
        return;
    }
    CUser& user = RequestUser(cgi);
    Log(cgi, QStringLiteral("read full topic from msg #") + QString::number(ref->msgId) + QStringLiteral(" in \"") + forum.name + QLatin1Char('"'));
    cgi.SendHeader();
    const qint32 lastMsgId = forum.LastMsg(ref->msgId);
    PX_MsgRead(cgi, 1, lastMsgId, 0);

    // The replies, depth first, each before its own replies. The walk
    // keeps its own stack, so the depth of a thread has no limit; each entry
    // carries its reply level (1 for the replies of the requested message).
    // A failure is reported and ends only the level it happened in: its
    // remaining replies, which lie on top of the stack, are dropped, and the
    // levels above go on with their next replies.
    struct Pending {
        qint32 id;
        int level;
    };
    std::vector<Pending> stack;
    const auto pushReplies = [&stack](const std::vector<qint32>& replies, int level) {
        for (auto it = replies.rbegin(); it != replies.rend(); ++it)
            stack.push_back({*it, level});
    };
    pushReplies(children, 1);
    QDateTime lastAccess;
    try {
        if (user.showNew)
            lastAccess = user.GetLastAccess(forum.forumId);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("PX_MsgRead_Recur"), e);
        stack.clear();
    }
    while (!stack.empty()) {
        const Pending entry = stack.back();
        stack.pop_back();
        try {
            const std::shared_ptr<CMessage> msg = forum.message(entry.id);
            if (!msg)
                continue;
            if (!(user.showNew && msg->postDate < lastAccess)) {
                cgi.queryString = QString::number(entry.id) + QLatin1Char(',') + F;
                PX_MsgRead(cgi, 0, lastMsgId, 0);
            }
            pushReplies(msg->children, entry.level + 1);
        } catch (const RuntimeError& e) {
            cgi.ReportPageError(QStringLiteral("PX_MsgRead_Recur"), e);
            while (!stack.empty() && stack.back().level >= entry.level)
                stack.pop_back();
        }
    }
    cgi.SendLine(QStringLiteral("</body>"));
    cgi.SendLine(QStringLiteral("</html>"));
}
