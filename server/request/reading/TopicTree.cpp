// The topic tree page, its tree commands, the toolbar and marking read.
#include "ReadingCommon.h"
#include "ReadingPages.h"
#include "TopicWindow.h"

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
#include <cstring>
#include <cmath>
#include <optional>
#include <vector>

using namespace Reading;

namespace {

const QString CrLf = QStringLiteral("\r\n");

QString prefix() { return ScriptPath + ScriptName; }

// The characters of one piece of a line: a literal (without its ending
// zero), a string, a view or one character.
template <std::size_t N>
QStringView pieceOf(const char16_t (&text)[N]) { return QStringView(text, qsizetype(N - 1)); }
inline QStringView pieceOf(const QString& text) { return text; }
inline QStringView pieceOf(QStringView text) { return text; }
inline QStringView pieceOf(const char16_t& c) { return QStringView(&c, 1); }

// Appends the pieces to `out`: the room for all of them is made once (at
// least doubling, as appending would), then each is copied in, without
// building the joined text first.
template <typename... Pieces>
void put(QString& out, const Pieces&... pieces)
{
    const QStringView views[] = {pieceOf(pieces)...};
    qsizetype total = 0;
    for (QStringView v : views)
        total += v.size();
    const qsizetype at = out.size();
    if (out.capacity() < at + total)
        out.reserve(std::max(at + total, 2 * out.capacity()));
    out.resize(at + total);
    char16_t* to = reinterpret_cast<char16_t*>(out.data()) + at;
    for (QStringView v : views) {
        if (!v.isEmpty())
            std::memcpy(to, v.utf16(), size_t(v.size()) * sizeof(char16_t));
        to += v.size();
    }
}

// The decimal digits of a number, as QString::number writes them, without
// a string of their own.
class Digits {
public:
    explicit Digits(qint64 n)
    {
        quint64 v = n < 0 ? 0 - quint64(n) : quint64(n);
        do {
            m_text[--m_at] = char16_t(u'0' + v % 10);
            v /= 10;
        } while (v);
        if (n < 0)
            m_text[--m_at] = u'-';
    }
    QStringView view() const { return QStringView(m_text + m_at, Size - m_at); }

private:
    static constexpr int Size = 24;
    char16_t m_text[Size];
    int m_at = Size;
};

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
    QString prefix;                    // the program's path in links
};

void putReadLink(const ListState& st, qint32 msgId, qint32 forumId, bool topic, QString& out)
{
    if (!st.frames)
        out += u"<a href=\"";
    else if (topic)
        out += u"<a target=messages  href=\"";
    else
        out += u"<a target=messages href=\"";
    put(out, st.prefix, u"/read?", Digits(msgId).view(), u',', Digits(forumId).view(), u"\">");
}

// The author as the list shows it.
void putAuthor(const ListState& st, const CMessageTree::Author& a, QString& out)
{
    AppendHtmlEscaped(out, a.firstName);
    if (st.cgi.showRealNames && !a.lastName.isEmpty()) {
        out += u' ';
        AppendHtmlEscaped(out, a.lastName);
    }
}

// The replies below one message, depth first. A reply that is not shown
// (unverified for an ordinary reader, or old in the new-only view) still has
// its own replies walked. The walk keeps its own stack, so a deep thread
// costs memory, not call depth.
void putReplies(const ListState& st, const CForum& forum, quint32 topicSlot, qint64 since, bool privileged, QString& out)
{
    const CMessageTree& t = forum.tree();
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
            putReadLink(st, n.msgId, forum.forumId, false, out);
            const bool isNew = n.postDate > since;
            if (isNew)
                out += u"<i>";
            AppendHtmlEscaped(out, t.subject(level.slot));
            if (isNew)
                out += u"</i>";
            out += u"</a>";
            if (!verified)
                out += verifyLink(n.msgId, forum.forumId);
            if (n.flags & CMessageTree::Anonymous) {
                out += u" (Anonymous)";
            } else {
                out += u" (";
                putAuthor(st, t.author(level.slot), out);
                out += u')';
            }
            out += u" <font size=1>";
            putShortDate(out, n.postDate);
            out += u"</font><br>";
        }
        pushChildren(level.slot, level.depth + 1);
    }
}

// One conference of the list as this reader sees it.
struct ForumView {
    CForum& forum;
    QString fidText;
    bool privileged;   // sees unverified messages: moderator, manager, system administrator
    bool open;         // the conference open in the user's tree
    bool noTopic;      // nothing to open: the name leads to a new topic
    qint64 since;      // the user's last visit, as the message tree keeps dates
    qint32 allCount;
    qint32 newCount;
};

// The conference with its counts; nothing when the new-only view leaves it out.
std::optional<ForumView> viewOf(const ListState& st, CUser& user, CForum& forum)
{
    const qint32 fid = forum.forumId;
    const bool isMod = user.IsModeratorOf(fid);
    forum.ConfirmLoad();
    const bool open = OpenForum(user.tree) == fid;
    const QDateTime lastAccess = user.GetLastAccess(st.visits, fid);
    qint32 allCount = 0;
    qint32 newCount = forum.NewCount(lastAccess, allCount, user);
    if (st.noNewMarks)
        newCount = 0;
    if (st.showNew && newCount == 0)
        return std::nullopt;
    const bool noTopic = !forum.CheckVerify(st.isManager, st.isSysAdmin, isMod, user.userId) || forum.tree().topicCount() == 0;
    return ForumView{forum, QString::number(fid), isMod || st.isManager || st.isSysAdmin, open, noTopic,
                     CMessageTree::wallMs(lastAccess), allCount, newCount};
}

// The conference's icon (post, collapse or expand) and its anchor; returns
// the opening of the link its name gets.
QString putForumHead(const ListState& st, const ForumView& v, QString& out)
{
    QString link;
    if (v.noTopic) {
        put(link, st.frames ? QStringView(u"<a target=messages href=\"") : QStringView(u"<a href=\""), st.prefix, u"/post?",
            v.fidText, u"\">");
        put(out, u"<img src=\"", ImagePath, u"space.gif\" border=0 width=10 height=10>", CrLf);
    } else if (v.open) {
        put(link, u"<a href=\"", st.prefix, u"/collapse?", v.fidText, u"#f", v.fidText,
            u"\" onmouseover=\"window.status='Collapse'; return true\">");
        put(out, link, u"<img src=\"", ImagePath, u"minus.gif\" border=0 width=10 height=10 alt=\"-\"></a>", CrLf);
    } else {
        put(link, u"<a href=\"", st.prefix, u"/expand?", v.fidText, u"#f", v.fidText,
            u"\"  onmouseover=\"window.status='Expand'; return true\">");
        put(out, link, u"<img src=\"", ImagePath, u"plus.gif\" border=0 width=10 height=10 alt=\"+\"></a>", CrLf);
    }
    put(out, u"<a name=\"f", v.fidText, u"\">", CrLf);
    return link;
}

QString previousLink(const TopicWindow& w) { return w.previous ? treeLink(*w.previous, "up.gif", "Previous Topics") : QString(); }
QString nextLink(const TopicWindow& w) { return w.next ? treeLink(*w.next, "down.gif", "Next Topics") : QString(); }

// The conference's name with its counts.
void putForumName(const ListState& st, const ForumView& v, const QString& link, QString& out)
{
    put(out, u"<b>", link);
    AppendHtmlEscaped(out, v.forum.name);
    out += u"</a></b> (";
    if (st.showNew)
        put(out, Digits(v.newCount).view(), u" New)<br>");
    else if (v.newCount > 0)
        put(out, Digits(v.allCount).view(), u", ", Digits(v.newCount).view(), u" New) <img src=\"", ImagePath,
            u"new.gif\" border=0><br>");
    else
        put(out, Digits(v.allCount).view(), u")<br>");
    put(out, CrLf, CrLf);
}

// One shown topic, with its replies when its thread is open (or in the
// new-only view).
void putTopic(const ListState& st, const ForumView& v, quint32 slot, QString& out)
{
    const CMessageTree& t = v.forum.tree();
    const CMessageTree::Node& n = t.node(slot);
    const bool verified = n.flags & CMessageTree::Verified;
    const Digits idDigits(n.msgId);
    const QStringView id = idDigits.view();
    const bool replies = n.firstChild != CMessageTree::None && (v.privileged || verifiedBelow(t, slot));
    const bool threadIsOpen = ThreadOpen(st.user.tree, n.msgId);
    put(out, u"<img src=\"", ImagePath, u"space.gif\" border=0 width=10 height=10> ", CrLf);
    if (replies && threadIsOpen)
        put(out, u"<a href=\"", st.prefix, u"/collapse?", id, u',', v.fidText, u'#', id,
            u"\" onmouseover=\"window.status='Collapse'; return true\"><img src=\"", ImagePath,
            u"minus.gif\" border=0 width=10 height=10 alt=\"-\"></a> ", CrLf, CrLf);
    else if (replies && st.showNew)
        put(out, u"<img src=\"", ImagePath, u"minus.gif\" border=0 width=10 height=10 alt=\"-\">", CrLf, CrLf);
    else if (replies)
        put(out, u"<a href=\"", st.prefix, u"/expand?", id, u',', v.fidText, u'#', id,
            u"\" onmouseover=\"window.status='Expand'; return true\"><img src=\"", ImagePath,
            u"plus.gif\" border=0 width=10 height=10 alt=\"+\"></a> ", CrLf, CrLf);
    else
        put(out, u"<img src=\"", ImagePath, u"space.gif\" width=10 height=10> ", CrLf, CrLf);
    put(out, u"<a name=\"", id, u"\">", CrLf, CrLf);
    putReadLink(st, n.msgId, v.forum.forumId, true, out);
    out += CrLf;
    const bool isNew = n.postDate > v.since && !st.noNewMarks;
    if (isNew)
        out += u"<i>";
    AppendHtmlEscaped(out, t.subject(slot));
    if (isNew)
        out += u"</i>";
    put(out, CrLf, u"</a>", CrLf, CrLf);
    if (!verified)
        out += verifyLink(n.msgId, v.forum.forumId);
    out += CrLf;
    if (n.flags & CMessageTree::Anonymous) {
        put(out, u" (Anonymous)", CrLf);
    } else {
        out += u" (";
        putAuthor(st, t.author(slot), out);
        put(out, u')', CrLf, CrLf);
    }
    out += u" <font size=1>";
    putShortDate(out, n.postDate);
    put(out, u"</font>", CrLf);
    if (!st.showNew && !st.noNewMarks && newBelow(t, slot, v.since))
        put(out, u" <img src=\"", ImagePath, u"new.gif\" border=0>", CrLf);
    put(out, u"<br>", CrLf);
    if (threadIsOpen || st.showNew) {
        putReplies(st, v.forum, slot, v.since, v.privileged, out);
        out += CrLf;
    }
}

// The topics of the window, read from the conference's list of topics
// (first to last by position, in the reader's order). The new-only view
// walks the whole list in the reader's order, counting the topics that
// qualify, and tells the window when one lies past it.
void putTopics(const ListState& st, const ForumView& v, TopicWindow& w, QString& out)
{
    const CMessageTree& t = v.forum.tree();
    const auto visible = [&](quint32 slot) { return t.isVerified(slot) || v.privileged; };
    if (!w.newOnly) {
        // Only the window's part of the list is walked: from the front
        // forward, or for the reverse order from the back.
        if (w.reverse) {
            int pos = t.topicCount() - 1;
            for (quint32 s = t.lastTopic(); s != CMessageTree::None && pos >= w.first; s = t.node(s).prev, --pos)
                if (pos <= w.last && visible(s))
                    putTopic(st, v, s, out);
        } else {
            int pos = 0;
            for (quint32 s = t.firstTopic(); s != CMessageTree::None && pos <= w.last; s = t.node(s).next, ++pos)
                if (pos >= w.first && visible(s))
                    putTopic(st, v, s, out);
        }
        return;
    }
    int qualifying = 0;
    for (quint32 s = w.reverse ? t.lastTopic() : t.firstTopic(); s != CMessageTree::None;
         s = w.reverse ? t.node(s).prev : t.node(s).next) {
        if (!visible(s))
            continue;
        if (!(t.node(s).postDate > v.since || newBelow(t, s, v.since)))
            continue;
        if (qualifying > w.last) {
            w.markMore();
            break;
        }
        if (qualifying >= w.first)
            putTopic(st, v, s, out);
        ++qualifying;
    }
}

// The footer of the open conference: the window links, Top and Bottom.
void putFooter(const TopicWindow& w, QString& out)
{
    if (w.previous || w.next) {
        const QString space = QStringLiteral("<img src=\"") + ImagePath + QStringLiteral("space.gif\" border=0 width=10 height=10>");
        if (w.next)
            out += space + nextLink(w).replace(QStringLiteral("</a>"), QStringLiteral("<font face=\"Arial,Helv\" size=\"1\" alt=\"Next\"> Next</a></font>"))
                + CrLf;
        if (w.previous)
            out += (w.next ? QString() : space + CrLf)
                + previousLink(w).replace(QStringLiteral("</a>"),
                                          QStringLiteral("<font face=\"Arial,Helv\" size=\"1\" alt=\"Previous\"> Previous</a></font>"))
                + CrLf;
    }
    if (w.top())
        out += QStringLiteral(" <a href=\"") + prefix() + QStringLiteral("/tree?0\"><img src=\"") + ImagePath
            + QStringLiteral("top.gif\" border=0 alt=\"Move top\"><font face=\"Arial,Helv\" size=\"1\"> Top</a></font>") + CrLf;
    if (const std::optional<int> bottom = w.bottom())
        out += QStringLiteral(" <a href=\"") + prefix() + QStringLiteral("/tree?") + QString::number(*bottom)
            + QStringLiteral("\"><img src=\"") + ImagePath
            + QStringLiteral("bottom.gif\" border=0 alt=\"Move bottom\"><font face=\"Arial,Helv\" size=\"1\"> Bottom</a></font>")
            + CrLf;
    if (w.previous || w.next)
        out += QStringLiteral("<br>") + CrLf + CrLf;
}

// One conference of the list, with its topic window when it is open.
void listForum(const ListState& st, CUser& user, CForum& forum, QString& out)
{
    const std::optional<ForumView> v = viewOf(st, user, forum);
    if (!v)
        return;
    const QString link = putForumHead(st, *v, out);
    TopicWindow window;
    if (v->open)
        window = TopicWindowOf(forum.tree().topicCount(), user.treePos, MaxTopics, user.reverse, st.showNew);
    if (window.windowed)
        out += previousLink(window) + nextLink(window) + CrLf;
    putForumName(st, *v, link, out);
    if (!v->open || forum.tree().count() == 0)
        return;
    putTopics(st, *v, window, out);
    putFooter(window, out);
}

// The tree page counts the messages of every conference the list shows to
// the requesting user, so it needs all their trees: waits for those not
// loaded yet (LoadTreesFirst), then runs `again`. Nothing to wait for when
// the user or the board is unknown (the page then fails as it always did).
bool listWaitsForTrees(CGI& cgi, std::function<void(CGI&)> again)
{
    if (!cgi.handOffs || cgi.treesWaited)
        return false;
    std::vector<std::shared_ptr<CForum>> listed;
    try {
        CBoard& board = UserBoard(cgi);
        // Every tree of the board loaded, as is usual once the server has
        // run a while: no list of the user's conferences is made.
        bool allLoaded = true;
        for (const auto& entry : board.forums)
            allLoaded = allLoaded && entry.value->msgsLoaded;
        if (allLoaded)
            return false;
        const auto forums = board.SecureForumList(RequestUser(cgi));
        if (forums)
            for (const auto& entry : *forums)
                listed.push_back(entry.value);
    } catch (const RuntimeError&) {
        return false;
    }
    return LoadTreesFirst(cgi, listed, std::move(again));
}

}   // namespace

void PX_MsgList(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgList"));
    if (listWaitsForTrees(cgi, [](CGI& c) { PX_MsgList(c); }))
        return;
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
        cgi.SendLine(FillTemplate(cgi, parts.page, {}));
        return;
    }

    ListState st{cgi, user, bool(user.isManager), bool(user.isSysAdmin), user.layout > 0, user.showNew,
                 cgi.isGuest || cgi.authMode == 2, user.MarkedLastAccess(), prefix()};
    // The list is built in memory and put into the page whole, with room
    // for about as much as the last one took.
    static qsizetype lastListSize = 0;
    QString list;
    list.reserve(lastListSize + lastListSize / 8);
    CBoard& board = UserBoard(cgi);
    const auto forums = board.SecureForumList(user);
    if (forums)
        for (const auto& entry : *forums)
            listForum(st, user, *entry.value, list);
    // The list goes in after the page's tags are expanded: it is made
    // here, with every user text escaped, and holds no tags, so the
    // expansion need not scan it (nor touch what users wrote).
    static const QString Slot = QStringLiteral("$$TOPICS$$");
    lastListSize = list.size();
    const QString page = FillTemplate(cgi, parts.page, {{QStringLiteral("<PX-TOPICS>"), Slot}});
    // The page goes out in its pieces with the list between them, rather
    // than made again with the list inside (a copy of all of it).
    qsizetype from = 0;
    for (qsizetype at; (at = page.indexOf(Slot, from)) >= 0; from = at + Slot.size()) {
        cgi.response.WriteText(QStringView(page).sliced(from, at - from));
        cgi.response.WriteText(list);
    }
    cgi.response.WriteLine(page.sliced(from));
}

void PX_Tree(CGI& cgi, bool expand)
{
    // The conference opened or closed here is one of those the list shows.
    if (listWaitsForTrees(cgi, [expand](CGI& c) { PX_Tree(c, expand); }))
        return;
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
            if (!working.contains(QLatin1Char(':')) || OpenForum(working) != forum->forumId)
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
    cgi.SendLine(FillTemplate(cgi, text, {}));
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
    TemplateValues values;
    const QDateTime now = QDateTime::currentDateTime();
    if (n && *n >= 1) {
        message = NamedBlock(parts.head, QStringLiteral("ONE"), 0);
        values.emplace_back(QStringLiteral("<PX-forumname>"), HtmlEscape(one->name));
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

    const QString rowText = TakeLoopRow(parts.page);
    QString rows;
    const auto forums = board.SecureForumList(user);
    if (forums && !rowText.isEmpty()) {
        const TemplateRow row(cgi, rowText,
                              {QStringLiteral("<PX-forumid>"), QStringLiteral("<PX-forumname>"), QStringLiteral("<PX-unread>")});
        const QHash<qint32, QDateTime> visits = user.MarkedLastAccess();
        for (const auto& entry : *forums) {
            const CForum& f = *entry.value;
            qint32 all = 0;
            rows += row.fill({QString::number(f.forumId), HtmlEscape(f.name),
                              QString::number(f.NewCount(user.GetLastAccess(visits, f.forumId), all, user))});
        }
    }
    // The message is a block of the template: its text is expanded with the page's.
    ReplaceStr(parts.page, QStringLiteral("<PX-message>"), message);
    values.emplace_back(QStringLiteral("<REPLACE>"), rows);
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, parts.page, values));
}
