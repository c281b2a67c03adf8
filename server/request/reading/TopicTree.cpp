// The topic tree page, its tree commands, the toolbar and marking read.
#include "ReadingCommon.h"
#include "ReadingPages.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/ConferenceRows.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/request/moderation/Moderation.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Reading;

namespace {

const QString CrLf = QStringLiteral("\r\n");

QString prefix() { return ScriptPath + ScriptName; }

// The author as the list shows it.
QString authorText(CGI& cgi, const CMessageTree::Author& a)
{
    QString name = a.firstName;
    if (cgi.showRealNames && !a.lastName.isEmpty())
        name += QLatin1Char(' ') + a.lastName;
    return HtmlEscape(name);
}

// Appends each piece to `out`, without building the joined text first.
template <typename... Pieces>
void put(QString& out, const Pieces&... pieces)
{
    (out.append(pieces), ...);
}

// "MM/dd" of a stored date; nothing for none.
void putShortDate(QString& out, qint64 wall)
{
    if (wall == CMessageTree::NullDate)
        return;
    constexpr qint64 MsPerDay = 24 * 60 * 60 * 1000;   // as CMessageTree keeps dates
    const QDate d = QDate::fromJulianDay(wall / MsPerDay);
    const char16_t text[5] = {char16_t(u'0' + d.month() / 10), char16_t(u'0' + d.month() % 10), u'/',
                              char16_t(u'0' + d.day() / 10), char16_t(u'0' + d.day() % 10)};
    out.append(reinterpret_cast<const QChar*>(text), 5);
}

bool verifiedBelow(const CMessageTree& t, quint32 root)
{
    for (quint32 s = t.nextInSubtree(root, root); s != CMessageTree::None; s = t.nextInSubtree(root, s))
        if (t.isVerified(s))
            return true;
    return false;
}

bool newBelow(const CMessageTree& t, quint32 root, qint64 since)
{
    for (quint32 s = t.nextInSubtree(root, root); s != CMessageTree::None; s = t.nextInSubtree(root, s))
        if (t.isVerified(s) && t.node(s).postDate > since)
            return true;
    return false;
}

// The approve mark: a one-button form, so that no link or image can approve.
QString verifyLink(qint32 msgId, qint32 forumId) { return VerifyButton(msgId, forumId, false); }

QString readLink(bool frames, qint32 msgId, qint32 forumId, bool topic)
{
    const QString target = QString::number(msgId) + QLatin1Char(',') + QString::number(forumId);
    if (frames)
        return (topic ? QStringLiteral("<a target=messages  href=\"") : QStringLiteral("<a target=messages href=\""))
            + prefix() + QStringLiteral("/read?") + target + QStringLiteral("\">");
    return QStringLiteral("<a href=\"") + prefix() + QStringLiteral("/read?") + target + QStringLiteral("\">");
}

QString treeLink(int n, const char* image, const char* alt)
{
    return QStringLiteral(" <a href=\"") + prefix() + QStringLiteral("/tree?") + QString::number(n)
        + QStringLiteral("\"><img src=\"") + ImagePath + QString::fromLatin1(image)
        + QStringLiteral("\" border=0 alt=\"") + QString::fromLatin1(alt) + QStringLiteral("\"></a>");
}

struct ListState {
    CGI& cgi;
    const CUser& user;
    bool isManager;
    bool isSysAdmin;
    bool frames;
    bool showNew;
    bool noNewMarks;                   // the guest and boards without login
    QHash<qint32, QDateTime> visits;   // the user's visit marks, read once per page
};

// The replies below one message, depth first. A reply that is not shown
// (unverified for an ordinary reader, or old in the new-only view) still has
// its own replies walked. The walk keeps its own stack, so a deep thread
// costs memory, not call depth.
QString listReplies(const ListState& st, const CForum& forum, quint32 topicSlot, qint64 since, bool privileged)
{
    const CMessageTree& t = forum.tree();
    QString out;
    struct Level {
        quint32 slot;
        int depth;
    };
    std::vector<Level> stack;
    const auto pushChildren = [&](quint32 parent, int depth) {
        const size_t mark = stack.size();
        for (quint32 c = t.node(parent).firstChild; c != CMessageTree::None; c = t.node(c).next)
            stack.push_back({c, depth});
        std::reverse(stack.begin() + qsizetype(mark), stack.end());
    };
    pushChildren(topicSlot, 1);
    while (!stack.empty()) {
        const Level level = stack.back();
        stack.pop_back();
        const CMessageTree::Node& n = t.node(level.slot);
        const bool verified = n.flags & CMessageTree::Verified;
        bool shown = verified || privileged;
        if (shown && st.showNew && n.postDate < since)
            shown = false;
        if (shown) {
            put(out, u"<img src=\"", ImagePath, u"space.gif\"> <img src=\"", ImagePath, u"space.gif\"> ");
            for (int i = 0; i < level.depth; ++i)
                put(out, u"<img src=\"", ImagePath, u"spacehalf.gif\">");
            out += readLink(st.frames, n.msgId, forum.forumId, false);
            const QString subject = HtmlEscape(t.subject(level.slot));
            if (n.postDate > since)
                put(out, u"<i>", subject, u"</i>");
            else
                out += subject;
            out += u"</a>";
            if (!verified)
                out += verifyLink(n.msgId, forum.forumId);
            if (n.flags & CMessageTree::Anonymous)
                out += u" (Anonymous)";
            else
                put(out, u" (", authorText(st.cgi, t.author(level.slot)), u')');
            out += u" <font size=1>";
            putShortDate(out, n.postDate);
            out += u"</font><br>";
        }
        pushChildren(level.slot, level.depth + 1);
    }
    return out;
}

// Whether the thread of `topic` is open in the user's tree text.
bool threadOpen(const QString& tree, qint32 topicId)
{
    char16_t find[16];
    qsizetype n = 0;
    find[n++] = u' ';
    const QString id = QString::number(topicId);
    for (const QChar c : id)
        find[n++] = c.unicode();
    find[n++] = u' ';
    return tree.contains(QStringView(find, n));
}

// The conference open in the tree text, 0 for none.
qint32 openForum(const QString& tree)
{
    if (tree.isEmpty())
        return 0;
    const qsizetype colon = tree.indexOf(QLatin1Char(':'));
    bool ok = false;
    const qint32 id = (colon < 0 ? tree : tree.left(colon)).trimmed().toInt(&ok);
    return ok ? id : 0;
}

// One conference of the list, with its topic window when it is open.
void listForum(ListState& st, CUser& user, CForum& forum, QString& out)
{
    const qint32 fid = forum.forumId;
    const QString fidText = QString::number(fid);
    const bool isMod = user.IsModeratorOf(fid);
    const bool privileged = isMod || st.isManager || st.isSysAdmin;
    forum.ConfirmLoad();
    const bool open = openForum(user.tree) == fid;
    const QDateTime lastAccess = user.GetLastAccess(st.visits, fid);
    const qint64 since = CMessageTree::wallMs(lastAccess);
    qint32 allCount = 0;
    qint32 newCount = forum.NewCount(lastAccess, allCount, user);
    if (st.noNewMarks)
        newCount = 0;
    if (st.showNew && newCount == 0)
        return;

    const CMessageTree& t = forum.tree();
    const bool noTopic = !forum.CheckVerify(st.isManager, st.isSysAdmin, isMod, user.userId) || t.topicCount() == 0;
    QString link;
    if (noTopic) {
        link = (st.frames ? QStringLiteral("<a target=messages href=\"") : QStringLiteral("<a href=\"")) + prefix()
            + QStringLiteral("/post?") + fidText + QStringLiteral("\">");
        out += QStringLiteral("<img src=\"") + ImagePath + QStringLiteral("space.gif\" border=0 width=10 height=10>") + CrLf;
    } else if (open) {
        link = QStringLiteral("<a href=\"") + prefix() + QStringLiteral("/collapse?") + fidText + QStringLiteral("#f")
            + fidText + QStringLiteral("\" onmouseover=\"window.status='Collapse'; return true\">");
        out += link + QStringLiteral("<img src=\"") + ImagePath
            + QStringLiteral("minus.gif\" border=0 width=10 height=10 alt=\"-\"></a>") + CrLf;
    } else {
        link = QStringLiteral("<a href=\"") + prefix() + QStringLiteral("/expand?") + fidText + QStringLiteral("#f")
            + fidText + QStringLiteral("\"  onmouseover=\"window.status='Expand'; return true\">");
        out += link + QStringLiteral("<img src=\"") + ImagePath
            + QStringLiteral("plus.gif\" border=0 width=10 height=10 alt=\"+\"></a>") + CrLf;
    }
    out += QStringLiteral("<a name=\"f") + fidText + QStringLiteral("\">") + CrLf;

    // The window of the open conference.
    const std::vector<qint32> topics = open ? forum.topics() : std::vector<qint32>();
    const int U = int(topics.size()) - 1;
    const int M = qMax<int>(1, MaxTopics);
    const bool R = user.reverse;
    // A position outside the list is taken as the nearest one inside it.
    int T = user.treePos;
    if (open && (T < 0 || T > qMax(0, U))) {
        T = qBound(0, T, qMax(0, U));
    }
    int first = 0, last = U;
    std::optional<int> prev, next;
    bool windowed = false;
    if (open && !st.showNew && M <= U) {
        windowed = true;
        if (T == 0 && !R) {
            first = 0;
            last = M - 1;
            next = M;
        } else if (T == 0) {
            first = U - M + 1;
            last = U;
            next = first;
        } else if (!R) {
            first = T;
            last = qMin(T + M - 1, U);
            prev = qMax(0, T - M);
            if (last < U)
                next = last + 1;
        } else {
            first = qMax(T - M, 0);
            last = T - 1;
            prev = T + M > U ? 0 : T + M;
            if (first > 0)
                next = first;
        }
    }
    const auto prevLink = [&] { return prev ? treeLink(*prev, "up.gif", "Previous Topics") : QString(); };
    const auto nextLink = [&] { return next ? treeLink(*next, "down.gif", "Next Topics") : QString(); };
    if (open && windowed)
        out += prevLink() + nextLink() + CrLf;

    const QString name = HtmlEscape(forum.name);
    if (st.showNew)
        out += QStringLiteral("<b>") + link + name + QStringLiteral("</a></b> (") + QString::number(newCount)
            + QStringLiteral(" New)<br>") + CrLf + CrLf;
    else if (newCount > 0)
        out += QStringLiteral("<b>") + link + name + QStringLiteral("</a></b> (") + QString::number(allCount)
            + QStringLiteral(", ") + QString::number(newCount) + QStringLiteral(" New) <img src=\"") + ImagePath
            + QStringLiteral("new.gif\" border=0><br>") + CrLf + CrLf;
    else
        out += QStringLiteral("<b>") + link + name + QStringLiteral("</a></b> (") + QString::number(allCount)
            + QStringLiteral(")<br>") + CrLf + CrLf;

    if (!open || t.count() == 0)
        return;

    // One shown topic.
    const auto showTopic = [&](quint32 slot) {
        const CMessageTree::Node& n = t.node(slot);
        const bool verified = n.flags & CMessageTree::Verified;
        const QString id = QString::number(n.msgId);
        const bool replies = n.firstChild != CMessageTree::None && (privileged || verifiedBelow(t, slot));
        const bool threadIsOpen = threadOpen(user.tree, n.msgId);
        put(out, u"<img src=\"", ImagePath, u"space.gif\" border=0 width=10 height=10> ", CrLf);
        if (replies && threadIsOpen)
            put(out, u"<a href=\"", prefix(), u"/collapse?", id, u',', fidText, u'#', id,
                u"\" onmouseover=\"window.status='Collapse'; return true\"><img src=\"", ImagePath,
                u"minus.gif\" border=0 width=10 height=10 alt=\"-\"></a> ", CrLf, CrLf);
        else if (replies && st.showNew)
            put(out, u"<img src=\"", ImagePath, u"minus.gif\" border=0 width=10 height=10 alt=\"-\">", CrLf, CrLf);
        else if (replies)
            put(out, u"<a href=\"", prefix(), u"/expand?", id, u',', fidText, u'#', id,
                u"\" onmouseover=\"window.status='Expand'; return true\"><img src=\"", ImagePath,
                u"plus.gif\" border=0 width=10 height=10 alt=\"+\"></a> ", CrLf, CrLf);
        else
            put(out, u"<img src=\"", ImagePath, u"space.gif\" width=10 height=10> ", CrLf, CrLf);
        put(out, u"<a name=\"", id, u"\">", CrLf, CrLf);
        put(out, readLink(st.frames, n.msgId, fid, true), CrLf);
        const QString subject = HtmlEscape(t.subject(slot));
        if (n.postDate > since && !st.noNewMarks)
            put(out, u"<i>", subject, u"</i>", CrLf);
        else
            put(out, subject, CrLf);
        put(out, u"</a>", CrLf, CrLf);
        if (!verified)
            out += verifyLink(n.msgId, fid);
        out += CrLf;
        if (n.flags & CMessageTree::Anonymous)
            put(out, u" (Anonymous)", CrLf);
        else
            put(out, u" (", authorText(st.cgi, t.author(slot)), u')', CrLf, CrLf);
        out += u" <font size=1>";
        putShortDate(out, n.postDate);
        put(out, u"</font>", CrLf);
        if (!st.showNew && !st.noNewMarks && newBelow(t, slot, since))
            put(out, u" <img src=\"", ImagePath, u"new.gif\" border=0>", CrLf);
        put(out, u"<br>", CrLf);
        if (threadIsOpen || st.showNew)
            put(out, listReplies(st, forum, slot, since, privileged), CrLf);
    };
    const auto visible = [&](quint32 slot) { return t.isVerified(slot) || privileged; };

    if (!st.showNew) {
        if (R) {
            for (int pos = last; pos >= first; --pos) {
                const quint32 slot = t.require(topics[size_t(pos)]);
                if (visible(slot))
                    showTopic(slot);
            }
        } else {
            for (int pos = first; pos <= last; ++pos) {
                const quint32 slot = t.require(topics[size_t(pos)]);
                if (visible(slot))
                    showTopic(slot);
            }
        }
    } else {
        // The new-only view counts the topics that qualify (visible, and new
        // or with a new reply) in the order of the walk; a window shows the
        // qualifying topics T .. T + M - 1, so every window holds M of them
        // and no topic shows in two windows.
        int qualifying = 0;
        bool more = false;
        for (int i = 0; i <= U; ++i) {
            const quint32 slot = t.require(topics[size_t(R ? U - i : i)]);
            if (!visible(slot))
                continue;
            if (!(t.node(slot).postDate > since || newBelow(t, slot, since)))
                continue;
            if (qualifying >= T + M) {
                more = true;
                break;
            }
            if (qualifying >= T)
                showTopic(slot);
            ++qualifying;
        }
        if (T > 0)
            prev = qMax(0, T - M);
        if (more)
            next = T + M;
    }

    // Footer: the window links, Top and Bottom.
    if (prev || next) {
        const QString space = QStringLiteral("<img src=\"") + ImagePath + QStringLiteral("space.gif\" border=0 width=10 height=10>");
        if (next)
            out += space + nextLink().replace(QStringLiteral("</a>"), QStringLiteral("<font face=\"Arial,Helv\" size=\"1\" alt=\"Next\"> Next</a></font>"))
                + CrLf;
        if (prev)
            out += (next ? QString() : space + CrLf)
                + prevLink().replace(QStringLiteral("</a>"),
                                     QStringLiteral("<font face=\"Arial,Helv\" size=\"1\" alt=\"Previous\"> Previous</a></font>"))
                + CrLf;
    }
    const QString top = QStringLiteral(" <a href=\"") + prefix() + QStringLiteral("/tree?0\"><img src=\"") + ImagePath
        + QStringLiteral("top.gif\" border=0 alt=\"Move top\"><font face=\"Arial,Helv\" size=\"1\"> Top</a></font>");
    bool writeTop;
    if (st.showNew)
        writeTop = T > 0;
    else if (R)
        writeTop = bool(prev);
    else
        writeTop = !((T + M <= U || U < M) && (!next || T <= 0));
    if (writeTop)
        out += top + CrLf;
    if (!st.showNew && (prev || T <= U)) {
        std::optional<int> bottom;
        if (R && (T > M || T == 0) && U >= M)
            bottom = M;
        else if (!R && T + M <= U)
            bottom = (U / M) * M;
        if (bottom)
            out += QStringLiteral(" <a href=\"") + prefix() + QStringLiteral("/tree?") + QString::number(*bottom)
                + QStringLiteral("\"><img src=\"") + ImagePath
                + QStringLiteral("bottom.gif\" border=0 alt=\"Move bottom\"><font face=\"Arial,Helv\" size=\"1\"> Bottom</a></font>")
                + CrLf;
    }
    if (prev || next)
        out += QStringLiteral("<br>") + CrLf + CrLf;
}

}   // namespace

void PX_MsgList(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgList"));
    CUser& user = RequestUser(cgi);
    const QString q = cgi.queryString.toLower();
    if (q == QLatin1String("new")) {
        user.showNew = true;
        user.treePos = 0;
        Log(cgi, QStringLiteral("listing new messages"));
    } else if (q == QLatin1String("all")) {
        user.showNew = false;
        user.treePos = 0;
        Log(cgi, QStringLiteral("listing all messages"));
    } else {
        Log(cgi, QStringLiteral("refreshing messages"));
    }
    if (user.showNew && PX_MsgsNewCount(cgi) == 0) {
        user.showNew = false;
        user.treePos = 0;
    }

    const QString path = GetHTMLFile(cgi, QStringLiteral("TOPICS.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    const CBoard* current = CurrentBoard(cgi);
    if (user.layout == 0)
        KeepOrCutBlock(text, QStringLiteral("<px-chat>"), QStringLiteral("</px-chat>"), !current || current->chatMode == 0);
    KeepOrCutBlock(text, QStringLiteral("<px-page>"), QStringLiteral("</px-page>"), !current || current->paging == 0);
    const QString view = user.showNew ? QStringLiteral("new") : QStringLiteral("all");
    if (IndexOfIgnoringCase(text, u"<PX-TITLE") < 0)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument (no <PX-TITLE tag)"));
    ReplaceViewTag(text, QStringLiteral("<PX-TITLE"), view);
    // Each pass takes one view tag (a tag without the attribute fails).
    for (int pass = 0; pass < 1000 && IndexOfIgnoringCase(text, u"<PX-VIEW") >= 0; ++pass)
        ReplaceViewTag(text, QStringLiteral("<PX-VIEW"), view);
    TemplateParts parts = SplitTemplate(text, 15);
    cgi.SendHeaderNoCache();

    if (current && current->forums.isEmpty()) {
        ReplaceStr(parts.page, QStringLiteral("<PX-TOPICS>"), NamedBlock(parts.head, QStringLiteral("NOFORUMS"), 0));
        cgi.SendLine(Macros(cgi, parts.page));
        return;
    }

    ListState st{cgi, user, bool(user.isManager), bool(user.isSysAdmin), user.layout > 0, user.showNew,
                 cgi.isGuest || cgi.authMode == 2, user.MarkedLastAccess()};
    // The list is built in memory and put into the page whole.
    QString list;
    CBoard& board = UserBoard(cgi);
    const auto forums = board.SecureForumList(user);
    if (forums)
        for (const auto& entry : *forums)
            listForum(st, user, *entry.value, list);
    // The list goes in after the page's tags are expanded: it is made
    // here, with every user text escaped, and holds no tags, so the
    // expansion need not scan it (nor touch what users wrote).
    static const QString Slot = QStringLiteral("$$TOPICS$$");
    ReplaceStr(parts.page, QStringLiteral("<PX-TOPICS>"), Slot);
    QString page = Macros(cgi, parts.page);
    page.replace(Slot, list);
    cgi.SendLine(page);
}

void PX_Tree(CGI& cgi, bool expand)
{
    try {
        CUser& user = RequestUser(cgi);
        const QString q = cgi.queryString;
        const qsizetype comma = q.indexOf(QLatin1Char(','));
        const QString forumText = comma < 0 ? q : q.mid(comma + 1);
        std::optional<qint32> threadId;
        if (comma >= 0) {
            threadId = ParseId(q.left(comma));
            if (!threadId || *threadId == 0) {
                SendNoResponse(cgi);
                return;
            }
        }
        const std::optional<qint32> forumId = ParseId(forumText);
        if (!q.isEmpty() && !forumId) {
            SendNoResponse(cgi);
            return;
        }
        CBoard& board = UserBoard(cgi);
        CForum* forum = forumId ? board.forum(*forumId) : nullptr;
        if (!forum) {
            PX_MsgList(cgi);
            return;
        }
        forum->ConfirmLoad();
        const QString fid = QString::number(forum->forumId);
        const QString entry = threadId ? QString::number(*threadId) + QLatin1Char(' ') : QString();
        if (expand && !threadId) {
            user.treePos = 0;
            user.tree = fid + QStringLiteral(": ");
        } else if (expand) {
            QString working = user.tree;
            if (!working.contains(QLatin1Char(':')) || openForum(working) != forum->forumId)
                working = fid + QStringLiteral(": ");
            Log(cgi, QStringLiteral("expanded msg #") + entry + QStringLiteral("in \"") + forum->name + QLatin1Char('"'));
            if (!working.contains(QLatin1Char(' ') + entry))
                working += entry;
            user.tree = working;
        } else if (!user.tree.isEmpty()) {
            if (!threadId) {
                user.tree.clear();
                user.treePos = 0;
            } else {
                Log(cgi, QStringLiteral("collapsed msg #") + entry + QStringLiteral(" in \"") + forum->name + QLatin1Char('"'));
                const qsizetype at = user.tree.indexOf(QLatin1Char(' ') + entry);
                if (at >= 0)
                    user.tree.remove(at + 1, entry.size());
            }
        }
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("PX_Tree [Probably an IE cache problem]"), e);
        if (cgi.currentUser) {
            cgi.currentUser->tree.clear();
            cgi.currentUser->treePos = 0;
        }
    }
    PX_MsgList(cgi);
}

void PX_TreeMove(CGI& cgi)
{
    try {
        CUser& user = RequestUser(cgi);
        bool ok = false;
        const double v = cgi.queryString.trimmed().toDouble(&ok);
        const double rounded = ok ? std::nearbyint(v) : 0;
        user.treePos = ok && rounded >= -32768 && rounded <= 32767 ? int(rounded) : 0;
    } catch (const RuntimeError&) {
    }
    PX_MsgList(cgi);
}

void PX_Toolbar(CGI& cgi)
{
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("TOOLBAR.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    const CBoard* board = CurrentBoard(cgi);
    if (!board || board->chatMode == 0) {
        if (IndexOfIgnoringCase(text, u"<px-chat>") >= 0)
            KeepOrCutBlock(text, QStringLiteral("<px-chat>"), QStringLiteral("</px-chat>"), true);
    } else {
        KeepOrCutBlock(text, QStringLiteral("<px-chat>"), QStringLiteral("</px-chat>"), false);
    }
    if (!board || board->paging == 0) {
        if (IndexOfIgnoringCase(text, u"<px-page>") >= 0)
            KeepOrCutBlock(text, QStringLiteral("<px-page>"), QStringLiteral("</px-page>"), true);
    } else {
        KeepOrCutBlock(text, QStringLiteral("<px-page>"), QStringLiteral("</px-page>"), false);
    }
    cgi.SendLine(Macros(cgi, text));
}

void PX_MsgMarkRead(CGI& cgi)
{
    CUser& user = RequestUser(cgi);
    if (cgi.isGuest || cgi.authMode == 2) {
        cgi.SendHeader();
        const QString guest = GetHTMLFile(cgi, QStringLiteral("GUEST.HTML"), true);
        if (!guest.isEmpty())
            SendFile(cgi, guest);
        return;
    }
    // The query: a conference id, or a number below 1 for all of them; with
    // one the page marks, which only this server's form may ask for.
    const QString q = cgi.queryString;
    if (!q.isEmpty() && !RequireChange(cgi))
        return;
    std::optional<qint32> n;
    if (!q.isEmpty()) {
        if (q.startsWith(QLatin1Char('-'))) {
            if (ParseId(q.mid(1)))
                n = 0;
        } else {
            n = ParseId(q);
        }
        if (!n) {
            SendNoResponse(cgi);
            return;
        }
    }
    CBoard& board = UserBoard(cgi);
    CForum* one = n && *n >= 1 ? board.forum(*n) : nullptr;
    if (n && *n >= 1 && !one) {
        SendNoResponse(cgi);
        return;
    }
    const QString path = GetHTMLFile(cgi, QStringLiteral("MARKREAD.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    TemplateParts parts = SplitTemplate(text, 1);
    if (!oDatabase)
        throw NotSet();
    QString message;
    const QDateTime now = QDateTime::currentDateTime();
    if (n && *n >= 1) {
        message = NamedBlock(parts.head, QStringLiteral("ONE"), 0);
        ReplaceStr(message, QStringLiteral("<PX-forumname>"), HtmlEscape(one->name));
        Log(cgi, QStringLiteral("marked msgs read in conf #") + QString::number(*n));
        MarkConferenceRead(*oDatabase, user.userId, *n, now);
    } else if (n) {
        if (oDatabase->isODBC) {
            CBoard* current = CurrentBoard(cgi);
            if (!current)
                throw NotSet();
            const auto forums = current->SecureForumList(user);
            if (forums)
                for (const auto& entry : *forums)
                    MarkConferenceRead(*oDatabase, user.userId, entry.value->forumId, now);
        } else {
            MarkBoardRead(*oDatabase, user.userId, int(user.boardId), now);
        }
        message = NamedBlock(parts.head, QStringLiteral("ALL"), 0);
        Log(cgi, QStringLiteral("marked msgs read all confs"));
    } else {
        if (user.layout > 0)
            ReplaceStr(parts.page, QStringLiteral("onLoad=\"RefreshFrame()\""), QString());
        Log(cgi, QStringLiteral("requested mark read menu"));
    }

    const QString row = TakeLoopRow(parts.page);
    QString rows;
    const auto forums = board.SecureForumList(user);
    if (forums && !row.isEmpty()) {
        const QHash<qint32, QDateTime> visits = user.MarkedLastAccess();
        for (const auto& entry : *forums) {
            const CForum& f = *entry.value;
            QString r = row;
            qint32 all = 0;
            ReplaceStr(r, QStringLiteral("<PX-forumid>"), f.forumId);
            ReplaceStr(r, QStringLiteral("<PX-forumname>"), HtmlEscape(f.name));
            ReplaceStr(r, QStringLiteral("<PX-unread>"), f.NewCount(user.GetLastAccess(visits, f.forumId), all, user));
            rows += r;
        }
    }
    ReplaceStr(parts.page, QStringLiteral("<PX-message>"), message);
    ReplaceStr(parts.page, QStringLiteral("<REPLACE>"), rows);
    cgi.SendHeader();
    cgi.SendLine(Macros(cgi, parts.page));
}
