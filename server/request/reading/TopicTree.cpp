// The topic tree page, its tree commands, the toolbar and marking read.
#include "ReadingCommon.h"
#include "ReadingPages.h"
#include "TopicWindow.h"

#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/WholeNumber.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/ConferenceRows.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/BoardAddress.h"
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
#include <limits>
#include <optional>
#include <vector>

using namespace Reading;

namespace {

// The bytes of one piece of a line: an ASCII literal (without its ending
// zero), UTF-8 bytes, a view of them or one character.
template <std::size_t N>
QByteArrayView pieceOf(const char (&text)[N]) { return QByteArrayView(text, qsizetype(N - 1)); }
inline QByteArrayView pieceOf(const QByteArray& bytes) { return bytes; }
inline QByteArrayView pieceOf(QByteArrayView bytes) { return bytes; }
inline QByteArrayView pieceOf(const char& c) { return QByteArrayView(&c, 1); }

// The list as it is made, in the UTF-8 the answer carries: the bytes are
// copied straight into room made ahead in one array (at least doubling
// when it runs out), which is cut to what was written when the list is
// taken. It goes into the answer as it is, without being encoded there.
class ListWriter {
public:
    explicit ListWriter(qsizetype room)
    {
        m_text.resize(std::max<qsizetype>(room, 4096));
        m_at = m_begin = m_text.data();
        m_end = m_begin + m_text.size();
    }

    // Appends the pieces, without building the joined text first.
    template <typename... Pieces>
    void put(const Pieces&... pieces)
    {
        const QByteArrayView views[] = {pieceOf(pieces)...};
        qsizetype total = 0;
        for (QByteArrayView v : views)
            total += v.size();
        char* to = room(total);
        for (QByteArrayView v : views) {
            copyBytes(to, v.data(), size_t(v.size()));
            to += v.size();
        }
    }
    // Appends text escaped as HTML. ASCII (as most names are) is narrowed
    // straight into the room, then looked at for what to escape.
    void putEscaped(QStringView text)
    {
        const qsizetype n = text.size();
        char* to = room(n);
        char16_t all = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = text.utf16()[i];
            all |= c;
            to[i] = char(c);
        }
        if (all < 0x80 && HtmlEscapedLength(QLatin1StringView(to, n)) == n)
            return;
        m_at -= n;
        putEscapedBytes(all < 0x80 ? text.toLatin1() : text.toUtf8());
    }
    // The same of UTF-8 text (as QString::fromUtf8 reads it).
    void putEscapedUtf8(QByteArrayView text)
    {
        if (QtPrivate::isAscii(QLatin1StringView(text.data(), text.size())))
            putEscapedBytes(text);
        else
            putEscapedBytes(QString::fromUtf8(text).toUtf8());
    }

    QByteArray take()
    {
        m_text.resize(m_at - m_begin);
        m_at = m_begin = m_end = nullptr;
        return std::move(m_text);
    }

private:
    // Most pieces are a few bytes: those are copied by fixed-size moves that
    // overlap in the middle rather than by a call.
    static void copyBytes(char* to, const char* from, size_t n)
    {
        if (n >= 8 && n <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 16) {
            std::memcpy(to, from, n);
        } else {
            for (size_t i = 0; i < n; ++i)
                to[i] = from[i];
        }
    }
    // Bytes of ASCII or valid UTF-8, escaped.
    void putEscapedBytes(QByteArrayView bytes)
    {
        const QLatin1StringView text(bytes.data(), bytes.size());
        const qsizetype length = HtmlEscapedLength(text);
        WriteHtmlEscaped(room(length), text, length);
    }
    char* room(qsizetype n)
    {
        if (m_end - m_at < n) {
            const qsizetype used = m_at - m_begin;
            m_text.resize(std::max(used + n, 2 * m_text.size()));
            m_begin = m_text.data();
            m_at = m_begin + used;
            m_end = m_begin + m_text.size();
        }
        char* at = m_at;
        m_at += n;
        return at;
    }

    QByteArray m_text;
    char* m_begin;
    char* m_at;
    char* m_end;
};

// "MM/dd" of a stored date; nothing for none.
class ShortDate {
public:
    explicit ShortDate(qint64 wall)
    {
        if (wall == CMessageTree::NullDate)
            return;
        const CMessageTree::MonthDay d = CMessageTree::monthDayOfWallMs(wall);
        const char text[5] = {char('0' + d.month / 10), char('0' + d.month % 10), '/', char('0' + d.day / 10),
                              char('0' + d.day % 10)};
        std::copy(text, text + 5, m_text);
        m_size = 5;
    }
    QByteArrayView view() const { return QByteArrayView(m_text, m_size); }

private:
    char m_text[5];
    qsizetype m_size = 0;
};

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
QByteArray verifyLink(const CGI& cgi, qint32 msgId, qint32 forumId) { return VerifyButton(cgi, msgId, forumId, false).toUtf8(); }

// The fixed runs of the list that hold the program's path or the image
// path, joined and encoded once for each pair of them rather than piece by
// piece in every row.
struct Pieces {
    QString prefix;             // what they are made of: the board's address
    QString imagePath;
    QByteArray prefix8;         // the same in UTF-8
    QByteArray imagePath8;
    QByteArray read;            // <a href=".../read?
    QByteArray readTopicFramed; // the same into the messages frame, for a topic
    QByteArray readReplyFramed; // the same for a reply
    QByteArray post;            // a conference without topics: a new one
    QByteArray postFramed;
    QByteArray collapse;        // <a href=".../collapse?
    QByteArray expand;          // <a href=".../expand?
    QByteArray forumSpace;      // the place of a conference's icon without one
    QByteArray forumMinus;      // the conference's icons, closing its link
    QByteArray forumPlus;
    QByteArray topicSpace;      // the indent of a topic
    QByteArray topicCollapse;   // after collapse?id,forum#id
    QByteArray topicExpand;     // after expand?id,forum#id
    QByteArray topicOpenMark;   // the new-only view's mark of a thread with replies
    QByteArray topicNoReplies;
    QByteArray newBelowMark;
    QByteArray replyIndent;
    QByteArray halfIndent;      // one level of a reply's depth
};

std::shared_ptr<const Pieces> piecesFor(const QString& prefix)
{
    // A few: the board's address differs by board and by kind of login.
    static std::vector<std::shared_ptr<const Pieces>> kept;
    for (const auto& p : kept)
        if (p->prefix == prefix && p->imagePath == ImagePath)
            return p;
    auto p = std::make_shared<Pieces>();
    p->prefix = prefix;
    p->imagePath = ImagePath;
    p->prefix8 = prefix.toUtf8();
    p->imagePath8 = ImagePath.toUtf8();
    const QByteArray& path = p->prefix8;
    const QByteArray img = "<img src=\"" + p->imagePath8;
    p->read = "<a href=\"" + path + "/read?";
    p->readTopicFramed = "<a target=messages  href=\"" + path + "/read?";
    p->readReplyFramed = "<a target=messages href=\"" + path + "/read?";
    p->post = "<a href=\"" + path + "/post?";
    p->postFramed = "<a target=messages href=\"" + path + "/post?";
    p->collapse = "<a href=\"" + path + "/collapse?";
    p->expand = "<a href=\"" + path + "/expand?";
    p->forumSpace = img + "space.gif\" border=0 width=10 height=10>\r\n";
    p->forumMinus = img + "minus.gif\" border=0 width=10 height=10 alt=\"-\"></a>\r\n";
    p->forumPlus = img + "plus.gif\" border=0 width=10 height=10 alt=\"+\"></a>\r\n";
    p->topicSpace = img + "space.gif\" border=0 width=10 height=10> \r\n";
    p->topicCollapse = "\" onmouseover=\"window.status='Collapse'; return true\">" + img
        + "minus.gif\" border=0 width=10 height=10 alt=\"-\"></a> \r\n\r\n";
    p->topicExpand = "\" onmouseover=\"window.status='Expand'; return true\">" + img
        + "plus.gif\" border=0 width=10 height=10 alt=\"+\"></a> \r\n\r\n";
    p->topicOpenMark = img + "minus.gif\" border=0 width=10 height=10 alt=\"-\">\r\n\r\n";
    p->topicNoReplies = img + "space.gif\" width=10 height=10> \r\n\r\n";
    p->newBelowMark = " " + img + "new.gif\" border=0>\r\n";
    p->replyIndent = img + "space.gif\"> " + img + "space.gif\"> ";
    p->halfIndent = img + "spacehalf.gif\">";
    if (kept.size() >= 8)
        kept.erase(kept.begin());
    kept.push_back(std::move(p));
    return kept.back();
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
    qint32 openForum;                  // the conference open in the user's tree
    OpenThreads openThreads;           // its open threads (views into user.tree)
    std::shared_ptr<const Pieces> pieces;
    QDateTime now;   // UTC: when the page confirms each conference's tree
};

// The opening of the link that reads a message, up to its "?".
const QByteArray& readLink(const ListState& st, bool topic)
{
    if (!st.frames)
        return st.pieces->read;
    return topic ? st.pieces->readTopicFramed : st.pieces->readReplyFramed;
}

// The author as the list shows it.
void putAuthor(const ListState& st, const CMessageTree::Author& a, ListWriter& out)
{
    out.putEscaped(a.firstName);
    if (st.cgi.showRealNames && !a.lastName.isEmpty()) {
        out.put(' ');
        out.putEscaped(a.lastName);
    }
}

// The replies below one message, depth first. A reply that is not shown
// (unverified for an ordinary reader, or old in the new-only view) still has
// its own replies walked. The walk keeps its own stack, so a deep thread
// costs memory, not call depth.
void putReplies(const ListState& st, const CForum& forum, QByteArrayView fid, quint32 topicSlot, qint64 since, bool privileged,
                ListWriter& out)
{
    const CMessageTree& t = forum.tree();
    const Pieces& p = *st.pieces;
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
            out.put(p.replyIndent);
            for (int i = 0; i < level.depth; ++i)
                out.put(p.halfIndent);
            const bool isNew = n.postDate > since;
            out.put(readLink(st, false), ByteDigits(n.msgId).view(), ',', fid, isNew ? QByteArrayView("\"><i>") : QByteArrayView("\">"));
            out.putEscapedUtf8(t.subjectUtf8(level.slot));
            out.put(isNew ? QByteArrayView("</i></a>") : QByteArrayView("</a>"));
            if (!verified)
                out.put(verifyLink(st.cgi, n.msgId, forum.forumId));
            if (n.flags & CMessageTree::Anonymous) {
                out.put(" (Anonymous)");
            } else {
                out.put(" (");
                putAuthor(st, t.author(level.slot), out);
                out.put(')');
            }
            out.put(" <font size=1>", ShortDate(n.postDate).view(), "</font><br>");
        }
        pushChildren(level.slot, level.depth + 1);
    }
}

// One conference of the list as this reader sees it.
struct ForumView {
    CForum& forum;
    ByteDigits fid;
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
    forum.ConfirmLoad(st.now);
    const bool open = st.openForum == fid;
    const qint64 since = CMessageTree::wallMs(user.GetLastAccess(st.visits, fid));
    qint32 allCount = 0;
    qint32 newCount = forum.NewCount(since, allCount, user);
    if (st.noNewMarks)
        newCount = 0;
    if (st.showNew && newCount == 0)
        return std::nullopt;
    const bool noTopic = !forum.CheckVerify(st.isManager, st.isSysAdmin, isMod, user.OwnAuthorId()) || forum.tree().topicCount() == 0;
    return ForumView{forum, ByteDigits(fid), isMod || st.isManager || st.isSysAdmin, open, noTopic, since, allCount, newCount};
}

// The opening of the link the conference's icon and name get: a new topic,
// or collapse or expand.
void putForumLink(const ListState& st, const ForumView& v, ListWriter& out)
{
    const Pieces& p = *st.pieces;
    const QByteArrayView fid = v.fid.view();
    if (v.noTopic)
        out.put(st.frames ? p.postFramed : p.post, fid, "\">");
    else if (v.open)
        out.put(p.collapse, fid, "#f", fid, "\" onmouseover=\"window.status='Collapse'; return true\">");
    else
        out.put(p.expand, fid, "#f", fid, "\"  onmouseover=\"window.status='Expand'; return true\">");
}

// The conference's icon (post, collapse or expand) and its anchor.
void putForumHead(const ListState& st, const ForumView& v, ListWriter& out)
{
    if (v.noTopic) {
        out.put(st.pieces->forumSpace);
    } else {
        putForumLink(st, v, out);
        out.put(v.open ? st.pieces->forumMinus : st.pieces->forumPlus);
    }
    out.put("<a name=\"f", v.fid.view(), "\">\r\n");
}

// A window link to position `n`: " <a href=…/tree?n"><img … alt="…">", then
// `closing`.
void putTreeLink(const ListState& st, int n, QByteArrayView image, QByteArrayView alt, QByteArrayView closing, ListWriter& out)
{
    out.put(" <a href=\"", st.pieces->prefix8, "/tree?", ByteDigits(n).view(), "\"><img src=\"", st.pieces->imagePath8, image, "\" border=0 alt=\"",
        alt, "\">", closing);
}

// The conference's name with its counts.
void putForumName(const ListState& st, const ForumView& v, ListWriter& out)
{
    out.put("<b>");
    putForumLink(st, v, out);
    out.putEscaped(v.forum.name);
    out.put("</a></b> (");
    if (st.showNew)
        out.put(ByteDigits(v.newCount).view(), " New)<br>");
    else if (v.newCount > 0)
        out.put(ByteDigits(v.allCount).view(), ", ", ByteDigits(v.newCount).view(), " New) <img src=\"", st.pieces->imagePath8,
            "new.gif\" border=0><br>");
    else
        out.put(ByteDigits(v.allCount).view(), ")<br>");
    out.put("\r\n\r\n");
}

// One shown topic, with its replies when its thread is open (or in the
// new-only view).
void putTopic(const ListState& st, const ForumView& v, quint32 slot, ListWriter& out)
{
    const CMessageTree& t = v.forum.tree();
    const CMessageTree::Node& n = t.node(slot);
    const Pieces& p = *st.pieces;
    const bool verified = n.flags & CMessageTree::Verified;
    const ByteDigits idDigits(n.msgId);
    const QByteArrayView id = idDigits.view();
    const QByteArrayView fid = v.fid.view();
    const bool replies = n.firstChild != CMessageTree::None && (v.privileged || verifiedBelow(t, slot));
    const bool threadIsOpen = st.openThreads.contains(n.msgId);
    out.put(p.topicSpace);
    if (replies && threadIsOpen)
        out.put(p.collapse, id, ',', fid, '#', id, p.topicCollapse);
    else if (replies && st.showNew)
        out.put(p.topicOpenMark);
    else if (replies)
        out.put(p.expand, id, ',', fid, '#', id, p.topicExpand);
    else
        out.put(p.topicNoReplies);
    const bool isNew = n.postDate > v.since && !st.noNewMarks;
    out.put("<a name=\"", id, "\">\r\n\r\n", readLink(st, true), id, ',', fid,
        isNew ? QByteArrayView("\">\r\n<i>") : QByteArrayView("\">\r\n"));
    out.putEscapedUtf8(t.subjectUtf8(slot));
    out.put(isNew ? QByteArrayView("</i>\r\n</a>\r\n\r\n") : QByteArrayView("\r\n</a>\r\n\r\n"));
    if (!verified)
        out.put(verifyLink(st.cgi, n.msgId, v.forum.forumId));
    if (n.flags & CMessageTree::Anonymous) {
        out.put("\r\n (Anonymous)\r\n");
    } else {
        out.put("\r\n (");
        putAuthor(st, t.author(slot), out);
        out.put(")\r\n\r\n");
    }
    out.put(" <font size=1>", ShortDate(n.postDate).view(), "</font>\r\n");
    if (!st.showNew && !st.noNewMarks && newBelow(t, slot, v.since))
        out.put(p.newBelowMark);
    out.put("<br>\r\n");
    if (threadIsOpen || st.showNew) {
        putReplies(st, v.forum, fid, slot, v.since, v.privileged, out);
        out.put("\r\n");
    }
}

// The topics of the window, read from the conference's list of topics
// (first to last by position, in the reader's order). The new-only view
// walks the whole list in the reader's order, counting the topics that
// qualify, and tells the window when one lies past it.
void putTopics(const ListState& st, const ForumView& v, TopicWindow& w, ListWriter& out)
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

// The window links above the open conference's topics.
void putWindowLinks(const ListState& st, const TopicWindow& w, ListWriter& out)
{
    if (w.previous)
        putTreeLink(st, *w.previous, "up.gif", "Previous Topics", "</a>", out);
    if (w.next)
        putTreeLink(st, *w.next, "down.gif", "Next Topics", "</a>", out);
    out.put("\r\n");
}

// The footer of the open conference: the window links, Top and Bottom.
void putFooter(const ListState& st, const TopicWindow& w, ListWriter& out)
{
    if (w.next) {
        out.put("<img src=\"", st.pieces->imagePath8, "space.gif\" border=0 width=10 height=10>");
        putTreeLink(st, *w.next, "down.gif", "Next Topics", "<font face=\"Arial,Helv\" size=\"1\" alt=\"Next\"> Next</a></font>\r\n",
                    out);
    }
    if (w.previous) {
        if (!w.next)
            out.put("<img src=\"", st.pieces->imagePath8, "space.gif\" border=0 width=10 height=10>\r\n");
        putTreeLink(st, *w.previous, "up.gif", "Previous Topics",
                    "<font face=\"Arial,Helv\" size=\"1\" alt=\"Previous\"> Previous</a></font>\r\n", out);
    }
    if (w.top())
        out.put(" <a href=\"", st.pieces->prefix8, "/tree?0\"><img src=\"", st.pieces->imagePath8,
            "top.gif\" border=0 alt=\"Move top\"><font face=\"Arial,Helv\" size=\"1\"> Top</a></font>\r\n");
    if (const std::optional<int> bottom = w.bottom())
        out.put(" <a href=\"", st.pieces->prefix8, "/tree?", ByteDigits(*bottom).view(), "\"><img src=\"", st.pieces->imagePath8,
            "bottom.gif\" border=0 alt=\"Move bottom\"><font face=\"Arial,Helv\" size=\"1\"> Bottom</a></font>\r\n");
    if (w.previous || w.next)
        out.put("<br>\r\n\r\n");
}

// One conference of the list, with its topic window when it is open.
void listForum(const ListState& st, CUser& user, CForum& forum, ListWriter& out)
{
    const std::optional<ForumView> v = viewOf(st, user, forum);
    if (!v)
        return;
    putForumHead(st, *v, out);
    TopicWindow window;
    if (v->open)
        window = TopicWindowOf(forum.tree().topicCount(), user.treePos, MaxTopics, user.reverse, st.showNew);
    if (window.windowed)
        putWindowLinks(st, window, out);
    putForumName(st, *v, out);
    if (!v->open || forum.tree().count() == 0)
        return;
    putTopics(st, *v, window, out);
    putFooter(st, window, out);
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

// The page's template made ready for one kind of reader: the chat and
// paging blocks kept or cut, the view's words put in, the text split at its
// start marker. That takes several passes over the text and comes out the
// same for every page of the kind, so it is kept for each text (as ReadFile
// gives it, with the layout and the reader's role blocks settled) and choice.
enum class ChatBlock { AsItIs, Kept, Cut };
TemplateParts preparedTemplate(const QString& source, ChatBlock chat, bool cutPaging, bool showNew)
{
    struct Prepared {
        QString source;
        int choice;
        TemplateParts parts;
    };
    static std::vector<Prepared> kept;
    const int choice = int(chat) * 4 + (cutPaging ? 2 : 0) + (showNew ? 1 : 0);
    for (const Prepared& p : kept)
        if (p.choice == choice && (p.source.isSharedWith(source) || p.source == source))
            return p.parts;
    QString text = source;
    if (chat != ChatBlock::AsItIs)
        KeepOrCutBlock(text, QStringLiteral("<px-chat>"), QStringLiteral("</px-chat>"), chat == ChatBlock::Cut);
    KeepOrCutBlock(text, QStringLiteral("<px-page>"), QStringLiteral("</px-page>"), cutPaging);
    const QString view = showNew ? QStringLiteral("new") : QStringLiteral("all");
    if (IndexOfIgnoringCase(text, u"<PX-TITLE") < 0)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument (no <PX-TITLE tag)"));
    ReplaceViewTag(text, QStringLiteral("<PX-TITLE"), view);
    // Each pass takes one view tag (a tag without the attribute fails).
    for (int pass = 0; pass < 1000 && IndexOfIgnoringCase(text, u"<PX-VIEW") >= 0; ++pass)
        ReplaceViewTag(text, QStringLiteral("<PX-VIEW"), view);
    // A few kinds: templates differ by board, layout and role.
    if (kept.size() >= 16)
        kept.erase(kept.begin());
    kept.push_back({source, choice, SplitTemplate(text, 15)});
    return kept.back().parts;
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
    const CBoard* current = CurrentBoard(cgi);
    const ChatBlock chat = user.layout != 0 ? ChatBlock::AsItIs : !current || current->chatMode == 0 ? ChatBlock::Cut : ChatBlock::Kept;
    TemplateParts parts = preparedTemplate(ReadFile(cgi, path), chat, !current || current->paging == 0, user.showNew);
    cgi.SendHeaderNoCache();

    if (current && current->forums.isEmpty()) {
        ReplaceStr(parts.page, QStringLiteral("<PX-TOPICS>"), NamedBlock(parts.head, QStringLiteral("NOFORUMS"), 0));
        cgi.SendLine(FillTemplate(cgi, parts.page, {}));
        return;
    }

    const QString programPath = BoardAddress(cgi);
    ListState st{cgi,
                 user,
                 bool(user.isManager),
                 bool(user.isSysAdmin),
                 user.layout > 0,
                 user.showNew,
                 cgi.isGuest || cgi.authMode == 2,
                 user.MarkedLastAccess(),
                 OpenForum(user.tree),
                 OpenThreads(user.tree),
                 piecesFor(programPath),
                 QDateTime::currentDateTimeUtc()};
    // The list is built in memory and put into the page whole, with room
    // for about as much as the last one took.
    static qsizetype lastListSize = 0;
    ListWriter writer(lastListSize + lastListSize / 8);
    CBoard& board = UserBoard(cgi);
    for (const std::shared_ptr<CForum>& forum : board.VisibleForums(user))
        listForum(st, user, *forum, writer);
    const QByteArray list = writer.take();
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
        cgi.response.WriteRaw(list);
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
            // A thread of 0 is no thread: the browser keeps its page. One
            // that is no number is an error (a stale page's address), and the
            // tree it was meant for is forgotten.
            const QString threadText = q.left(comma);
            if (WholeNumber(threadText, 0, 0)) {
                SendNoResponse(cgi);
                return;
            }
            threadId = ParseId(threadText);
            if (!threadId)
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
        }
        // A conference that is no number is one the board does not have.
        const std::optional<qint32> forumId = ParseId(forumText);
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
    // A query that is no number, or names a conference the board does not
    // have, is an error; nothing is marked.
    std::optional<qint32> n;
    if (!q.isEmpty()) {
        const std::optional<qint64> asked =
            WholeNumber(q, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
        if (!asked)
            throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
        n = *asked >= 1 ? qint32(*asked) : 0;
    }
    CBoard& board = UserBoard(cgi);
    CForum* one = n && *n >= 1 ? board.forum(*n) : nullptr;
    if (n && *n >= 1 && !one)
        throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (conference %1)").arg(*n));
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
