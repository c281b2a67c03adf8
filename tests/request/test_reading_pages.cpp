// The topic tree, the tree commands, mark read, the reading pages and the
// conference pages, through the request engine with the shipped templates.
#include "RequestFixture.h"

#include "common/Html.h"
#include "common/Logs.h"
#include "server/data/Message.h"
#include "server/request/reading/ReadingPages.h"

#include <QRegularExpression>

namespace {

// Fixture for these pages: on top of the base request fixture it provides the shipped templates,
// one conference row for each of the boards 1 to 5, and a session cookie for ann. A test puts rows
// into the store or changes the live catalog and user objects directly, serves a path, and looks
// for pieces of text in the answer.
class ReadingTest : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        for (const QString& t : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML")).entryList({QStringLiteral("*.HTML")}, QDir::Files))
            if (!QFileInfo::exists(root + QStringLiteral("/HTML/") + t) || t == QLatin1String("TOPICS.HTML")) {
                // The shipped templates, in place of the fixture's small topic tree.
                QFile::remove(root + QStringLiteral("/HTML/") + t);
                // QFile::copy refuses to overwrite, so the small TOPICS.HTML has to be removed
                // first. Other templates the fixture already wrote are kept, since the condition
                // above passes them over.
                QFile::copy(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + t, root + QStringLiteral("/HTML/") + t);
            }
        // The paths and the window size are globals shared by the whole test program. They are
        // saved before the redirection below, in the order in which TearDown puts them back.
        savedPaths = {MessagePath, AttachmentPath, ImagePath};
        savedMax = MaxTopics;
        MessagePath = root + QStringLiteral("/confs/");
        AttachmentPath = root + QStringLiteral("/upload");
        ImagePath = QStringLiteral("/images/");
        QDir().mkpath(AttachmentPath);
        MaxTopics = 50;
        db.Execute(QStringLiteral("UPDATE Users SET Layout = 0"));
        // Ids follow the rule board * 10 + 1, so board 1 gets conference 11 and board 2 gets 21.
        // The name is taken from the catalog, which keeps the stored row and the object in memory
        // in step.
        for (int board = 1; board <= 5; ++board)
            db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, ?, ?, 0, 2)"),
                       {board * 10 + 1, board, catalog.board(board)->forums.at(0)->name});
        cookie = loginCookies();
        ASSERT_FALSE(cookie.isEmpty());
        // Deferred writes are collected here and not run. A test can count them or run one by
        // hand, and until it does the store keeps its old values.
        SetDeferredStatementHandler([this](DeferredWrite write) { deferred.push_back(std::move(write)); });
    }
    void TearDown() override
    {
        // The handler holds a pointer to this fixture, so it is taken away before the rest is
        // undone.
        SetDeferredStatementHandler(nullptr);
        MessagePath = savedPaths[0];
        AttachmentPath = savedPaths[1];
        ImagePath = savedPaths[2];
        MaxTopics = savedMax;
        RequestTest::TearDown();
    }

    // Finds the board by integer division, so 14 / 10 gives board 1. The id must follow that
    // numbering and the conference must be in the catalog, because the result is dereferenced
    // unchecked.
    CForum& forum(qint32 id = 11) { return *catalog.board(id / 10)->forum(id); }
    // Gives the live user object, the one with UserID 1 in the store. A change made through it is
    // seen by the next request without a new login.
    CUser& ann() { return **catalog.users.find(QStringLiteral("ann")); }

    // A message row and its body file; the conference's tree is loaded
    // again on its next use.
    void addMsg(qint32 id, qint32 parent, const QString& subject, qint32 forumId = 11, qint32 userId = 1,
                bool verified = true, const QDateTime& posted = QDateTime(QDate(2024, 5, 1), QTime(12, 0)))
    {
        // A failed assertion leaves only this helper, not the calling test, and then no body file
        // is written.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, "
                                            "Verified) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                             {id, forumId, userId, parent, subject, posted, verified ? 1 : 0}),
                  0);
        // The body carries the id, which lets a reading test tell whose body it was shown.
        CMessage::WriteBodyFile(forumId, id, QStringLiteral("<p>Body of %1</p>").arg(id));
        forum(forumId).msgsLoaded = false;
    }
    QString get(const QString& path) { return serveQuery(path, cookie); }
    QString post(const QString& path) { return serveQuery(path, cookie, QStringLiteral("POST")); }
    // Serves a path whose query string follows a "?".
    QString serveQuery(const QString& path, const QString& cookies, const QString& method = QStringLiteral("GET"),
                       const QList<std::pair<QString, QString>>& form = {})
    {
        // Without a "?" the position is -1: the whole path is served and no QUERY_STRING is set at
        // all. With one, "/~main/tree?10" splits into the path "/~main/tree" and the query "10".
        const qsizetype q = path.indexOf(QLatin1Char('?'));
        // Each request starts with a new CGI object and an emptied web request, so no cookie, form
        // field or answer carries over from the one before.
        req = std::make_unique<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), QStringLiteral("10.0.0.9"));
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), method);
        if (q >= 0)
            web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), path.mid(q + 1));
        // An empty cookie string sends no cookie header, which makes the visitor a guest.
        if (!cookies.isEmpty())
            web.headers.insert(QStringLiteral("COOKIE"), cookies);
        // Form fields are passed on for POST alone; given with another method they are dropped.
        if (method == QLatin1String("POST"))
            web.formItems = form;
        WebServerActive = true;
        InitializeInternal(*req, web, q >= 0 ? path.left(q) : path);
        StartInternal(*req);
        return answer();
    }
    // The status line begins with "HTTP/1.0 ", nine characters, so the code is the three digits
    // from index 9. An answer too short or without digits there gives 0.
    static int status(const QString& answer) { return answer.mid(9, 3).toInt(); }
    // A file that cannot be opened reads as empty text, so a count made on it gives 0 and the test
    // fails on its expectation.
    static QString fileText(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QString cookie;
    QStringList savedPaths;
    qint16 savedMax = 0;
    std::vector<DeferredWrite> deferred;
};

// ---- helpers ----

TEST(ReadingHelpers, IdsAreDigitsOnly)
{
    // Zero is an id to this parser, though a message reference refuses it. The largest 32-bit
    // value passes and the next one is refused, not wrapped to a negative number.
    struct Case {
        const char* text;
        std::optional<qint32> id;
    } cases[] = {{"12", 12}, {"0", 0}, {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"012", std::nullopt}, {"", std::nullopt}, {"1a", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt}, {"+1", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(Reading::ParseId(QString::fromLatin1(c.text)), c.id) << c.text;
}

// A kilobyte is 1000 bytes here, and an exact half goes to the even neighbour: 2500 bytes show 2
// while 3500 show 4. A file that exists shows at least 1, even when it is empty. A missing file
// shows 0 whatever size is given.
TEST(ReadingHelpers, AttachmentSizesInKilobytes)
{
    struct Case {
        qint64 bytes;
        bool exists;
        const char* shown;
    } cases[] = {{999, true, "1"}, {0, true, "1"}, {1500, true, "2"}, {2500, true, "2"}, {3500, true, "4"}, {1234567, true, "1,235"}, {5000, false, "0"}};
    for (const Case& c : cases)
        EXPECT_EQ(Reading::AttachmentSizeText(c.bytes, c.exists), QString::fromLatin1(c.shown)) << c.bytes;
}

// ---- topic tree ----

TEST_F(ReadingTest, TopicWindowsForwardAndReverse)
{
    for (int i = 0; i < 25; ++i)
        addMsg(100 + i, 0, QStringLiteral("Topic %1").arg(i));
    MaxTopics = 10;
    // Opening the conference comes first; the tree requests below only move the position within
    // what is open.
    ASSERT_EQ(status(get(QStringLiteral("/~main/expand?11"))), 200);

    // Forward, a position is the first topic shown. In reverse, a position above 0 is the count of
    // topics still to come: 15 shows 14 down to 5, the next window is at 15 - 10 = 5, and the
    // bottom at 10 shows 9 down to 0. Position 0 stands for the highest topic, so going back from
    // 15 leads to 0 and not to 25.
    struct Case {
        bool reverse;
        int pos;
        int firstShown, lastShown;   // topic numbers, in the order shown
        int prev, next, bottom;      // -1 for none
        bool top;
    } cases[] = {
        {false, 0, 0, 9, -1, 10, 20, false},
        {false, 10, 10, 19, 0, 20, 20, true},
        {false, 20, 20, 24, 10, -1, -1, true},
        {true, 0, 24, 15, -1, 15, 10, false},
        {true, 15, 14, 5, 0, 5, 10, true},
        {true, 5, 4, 0, 15, -1, -1, true},
    };
    for (const Case& c : cases) {
        ann().reverse = c.reverse;
        const QString page = get(QStringLiteral("/~main/tree?%1").arg(c.pos));
        const QString where = QStringLiteral("reverse %1 pos %2").arg(c.reverse).arg(c.pos);
        QList<int> shown;
        // Topic titles stand between line breaks just before the closing anchor. Matching that
        // shape counts the topics and no other link text.
        static const QRegularExpression topic(QStringLiteral(">\\r\\nTopic (\\d+)\\r\\n</a>"));
        for (auto it = topic.globalMatch(page); it.hasNext();)
            shown << it.next().captured(1).toInt();
        // This has to stop the test on a mismatch, since first() and last() below need a list that
        // is not empty. Reverse at 5 expects |0 - 4| + 1 = 5 topics.
        ASSERT_EQ(shown.size(), qAbs(c.lastShown - c.firstShown) + 1) << where.toStdString();
        EXPECT_EQ(shown.first(), c.firstShown) << where.toStdString();
        EXPECT_EQ(shown.last(), c.lastShown) << where.toStdString();
        // Target and icon are matched as one string, so a correct position behind the wrong arrow
        // does not pass.
        const auto link = [&](int n, const char* image) {
            return page.contains(QStringLiteral("/tree?%1\"><img src=\"/images/%2\"").arg(n).arg(QLatin1String(image)));
        };
        // Whether an arrow is there is checked apart from where it leads. That way an arrow that
        // should be absent is caught too, whatever its target.
        EXPECT_EQ(page.contains(QLatin1String("alt=\"Previous Topics\"")), c.prev >= 0) << where.toStdString();
        if (c.prev >= 0) {
            EXPECT_TRUE(link(c.prev, "up.gif")) << where.toStdString();
        }
        EXPECT_EQ(page.contains(QLatin1String("alt=\"Next Topics\"")), c.next >= 0) << where.toStdString();
        if (c.next >= 0) {
            EXPECT_TRUE(link(c.next, "down.gif")) << where.toStdString();
        }
        EXPECT_EQ(page.contains(QLatin1String("alt=\"Move bottom\"")), c.bottom >= 0) << where.toStdString();
        if (c.bottom >= 0) {
            EXPECT_TRUE(link(c.bottom, "bottom.gif")) << where.toStdString();
        }
        EXPECT_EQ(page.contains(QLatin1String("alt=\"Move top\"")), c.top) << where.toStdString();
    }
}

// "/f11" (the archive's way back) opens conference 11 as "expand?11" does.
TEST_F(ReadingTest, TheConferenceAddressOpensThatConference)
{
    addMsg(100, 0, QStringLiteral("Topic in eleven"));
    const QString page = get(QStringLiteral("/~main/f11"));
    EXPECT_EQ(status(page), 200);
    EXPECT_TRUE(page.contains(QLatin1String("Topic in eleven"))) << page.toStdString();
}

TEST_F(ReadingTest, WindowSizeBelowOneAndPositionsOutsideTheListAreClamped)
{
    for (int i = 0; i < 3; ++i)
        addMsg(100 + i, 0, QStringLiteral("Topic %1").arg(i));
    get(QStringLiteral("/~main/expand?11"));
    // A window size of 0 counts as 1, so exactly one of the three topics is listed.
    MaxTopics = 0;
    QString page = get(QStringLiteral("/~main/tree?0"));
    EXPECT_EQ(status(page), 200);
    EXPECT_EQ(page.count(QRegularExpression(QStringLiteral(">\\r\\nTopic \\d\\r\\n</a>"))), 1);
    MaxTopics = 2;
    // Past the end, below zero, above the signed 16-bit range, and no number at all: each must
    // still give an ordinary page.
    for (const char* pos : {"7", "-3", "40000", "x"}) {
        page = get(QStringLiteral("/~main/tree?") + QLatin1String(pos));
        EXPECT_EQ(status(page), 200) << pos;
        EXPECT_FALSE(page.contains(QLatin1String("Internal Error"))) << pos;
    }
    // 7 is taken as the last position.
    page = get(QStringLiteral("/~main/tree?7"));
    // With three topics the last position is 2, so the window starts at Topic 2 and holds nothing
    // else.
    EXPECT_TRUE(page.contains(QLatin1String("Topic 2"))) << page.toStdString();
    EXPECT_FALSE(page.contains(QLatin1String("Topic 0")));
}

TEST_F(ReadingTest, ExpandAndCollapseEditTheTree)
{
    // Conference 14 exists only in the catalog, with no row in Forums. That is enough for the tree
    // commands, which find it through the board.
    auto second = std::make_shared<CForum>();
    second->forumId = 14;
    second->boardId = 1;
    second->name = QStringLiteral("Second");
    catalog.board(1)->forums.add(QStringLiteral("14"), second);
    addMsg(345, 0, QStringLiteral("t345"));
    addMsg(77, 0, QStringLiteral("t77"), 14);
    // The tree text is the open conference, a colon, then each open thread followed by a space.
    // Closing thread 11 in "11: 112 11 " must take out the last number alone, not part of 112 or
    // the conference itself. Opening a thread that is already open adds nothing. Thread commands
    // keep the position, while opening or closing a conference sets it to 0, unless nothing was
    // open to close.
    struct Case {
        const char* tree;
        int pos;
        const char* path;
        const char* treeAfter;
        int posAfter;
        int status;
    } cases[] = {
        {"11: 112 11 ", 3, "collapse?11,11", "11: 112 ", 3, 200},
        {"11: 345 ", 3, "expand?345,11", "11: 345 ", 3, 200},
        {"11: 345 ", 3, "expand?77,14", "14: 77 ", 3, 200},
        {"11: 345 ", 3, "expand?11", "11: ", 0, 200},
        {"11: 345 ", 3, "collapse?14", "", 0, 200},
        {"", 3, "collapse?14", "", 3, 200},
        {"11: 345 ", 3, "expand?0,11", "11: 345 ", 3, 204},
        // A thread that is no number: the error page, and the tree forgotten.
        {"11: 345 ", 3, "expand?x,11", "", 0, 500},
        {"11: 345 ", 3, "collapse?x,11", "", 0, 500},
        // A conference the board does not have, a number or not: the list as it was.
        {"11: 345 ", 3, "expand?5,1x", "11: 345 ", 3, 200},
        {"11: 345 ", 3, "expand?x", "11: 345 ", 3, 200},
        {"11: 345 ", 3, "expand?99", "11: 345 ", 3, 200},
    };
    for (const Case& c : cases) {
        // Each row sets tree and position anew, because the command before it has changed the user
        // object.
        ann().tree = QString::fromLatin1(c.tree);
        ann().treePos = c.pos;
        const QString page = get(QStringLiteral("/~main/") + QLatin1String(c.path));
        EXPECT_EQ(status(page), c.status) << c.path;
        EXPECT_EQ(ann().tree, QString::fromLatin1(c.treeAfter)) << c.path << " from " << c.tree;
        // For the 204 answer only the tree text is compared; the position is not looked at.
        if (c.status != 204) {
            EXPECT_EQ(ann().treePos, c.posAfter) << c.path;
        }
        if (c.status == 500) {
            EXPECT_TRUE(page.contains(QLatin1String("PX_Tree [Probably an IE cache problem]()"))) << page.toStdString();
        }
    }
}

TEST_F(ReadingTest, OpenThreadShowsItsRepliesAndTheOthersStayClosed)
{
    // The ids are chosen so that 45 is the tail of 345 and 46 the tail of 346. With only 345 open,
    // matching part of a number would open thread 45 as well.
    addMsg(45, 0, QStringLiteral("t45"));
    addMsg(46, 45, QStringLiteral("r46"));
    addMsg(345, 0, QStringLiteral("t345"));
    addMsg(346, 345, QStringLiteral("r346"));
    ann().tree = QStringLiteral("11: 345 ");
    const QString page = get(QStringLiteral("/~main/list?all"));
    EXPECT_TRUE(page.contains(QLatin1String("r346")));
    EXPECT_FALSE(page.contains(QLatin1String("r46<"))) << page.toStdString();
    // A closed thread links to expand and an open one to collapse. Both carry the thread's id as
    // an anchor, so the browser returns to the same row.
    EXPECT_TRUE(page.contains(QLatin1String("/expand?45,11#45")));
    EXPECT_TRUE(page.contains(QLatin1String("/collapse?345,11#345")));
}

TEST_F(ReadingTest, UnverifiedTopicsShowOnlyToModeratorsWithAVerifyLink)
{
    addMsg(50, 0, QStringLiteral("waiting"), 11, 3, false);   // bob's
    get(QStringLiteral("/~main/expand?11"));
    // Ann neither wrote the topic nor moderates the conference. With nothing else in it, the
    // conference looks empty to her.
    QString page = get(QStringLiteral("/~main/list?all"));
    EXPECT_FALSE(page.contains(QLatin1String("waiting")));
    // Nothing to see: the blank icon and a link to the post form.
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/post?11\">Talk main</a>"))) << page.toStdString();

    // The administrator is another user with a tree of their own, so the conference has to be
    // opened for that user too before the topic can show.
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    (*catalog.users.find(QStringLiteral("admin")))->tree = QStringLiteral("11: ");
    page = serveQuery(QStringLiteral("/~main/list?all"), admin);
    EXPECT_TRUE(page.contains(QLatin1String("waiting")));
    EXPECT_TRUE(page.contains(QLatin1String("/verify?50,11")));
}

TEST_F(ReadingTest, NewOnlyViewShowsWindowsOfExactlyMaxTopics)
{
    const QDateTime old(QDate(2020, 1, 1), QTime(0, 0));
    // An hour ahead puts these posts after the visit mark, even though the first visit happens
    // only now.
    const QDateTime fresh = QDateTime::currentDateTime().addSecs(3600);
    get(QStringLiteral("/~main/list?all"));   // first visit: the User_Forum row
    // Even numbers are new and odd ones old, so the new topics are never neighbours in the full
    // list.
    for (int i = 0; i < 7; ++i)
        addMsg(200 + i, 0, QStringLiteral("Topic %1").arg(i), 11, 1, true, i % 2 ? old : fresh);
    MaxTopics = 2;
    get(QStringLiteral("/~main/expand?11"));
    // Topics 0, 2, 4 and 6 are new: windows {0, 2} and {4, 6}.
    QString page = get(QStringLiteral("/~main/list?new"));
    // Asking for the new topics sets a flag that stays on the user. The tree request below carries
    // no such word and still shows new topics only.
    ASSERT_TRUE(ann().showNew) << page.toStdString();
    EXPECT_TRUE(page.contains(QLatin1String("Topic 0")));
    EXPECT_TRUE(page.contains(QLatin1String("Topic 2")));
    EXPECT_FALSE(page.contains(QLatin1String("Topic 4")));
    EXPECT_FALSE(page.contains(QLatin1String("Topic 1")));
    EXPECT_TRUE(page.contains(QLatin1String("/tree?2\"><img src=\"/images/down.gif\"")));
    // Positions count the new topics alone: position 2 is the third of them, Topic 4. Counting all
    // the topics would have started this window at Topic 2.
    page = get(QStringLiteral("/~main/tree?2"));
    EXPECT_FALSE(page.contains(QLatin1String("Topic 2")));
    EXPECT_TRUE(page.contains(QLatin1String("Topic 4")));
    EXPECT_TRUE(page.contains(QLatin1String("Topic 6")));
    EXPECT_FALSE(page.contains(QLatin1String("alt=\"Next Topics\"")));
    EXPECT_TRUE(page.contains(QLatin1String("/tree?0\"><img src=\"/images/up.gif\"")));
}

TEST_F(ReadingTest, BoardWithoutConferencesShowsItsNoForumsText)
{
    // Only the catalog's list is emptied; the row in Forums stays. The page goes by the catalog.
    catalog.board(1)->forums = KeyedCollection<std::shared_ptr<CForum>>();
    const QString page = get(QStringLiteral("/~main/list?all"));
    EXPECT_TRUE(page.contains(QLatin1String("This board has no conferences yet."))) << page.toStdString();
    EXPECT_FALSE(page.contains(QLatin1String("NOFORUMS")));
}

// ---- reading ----

TEST_F(ReadingTest, MalformedAndForbiddenReadsAnswer204)
{
    addMsg(12, 0, QStringLiteral("hello"));
    // A private conference of the same board, so that "30,13" below is well formed and names a
    // real message, and is refused for lack of access alone.
    auto hidden = std::make_shared<CForum>();
    hidden->forumId = 13;
    hidden->boardId = 1;
    hidden->isPrivate = true;
    hidden->name = QStringLiteral("Hidden");
    catalog.board(1)->forums.add(QStringLiteral("13"), hidden);
    addMsg(30, 0, QStringLiteral("secret"), 13);
    // Most of these are malformed. "30,13" names the private conference and "12,21" one of another
    // board, and both get the same bare answer as the malformed ones.
    for (const char* q : {"abc,11", "0,11", "12,0", "12/11", "12,11/x", "012,11", "12,011", "30,13", "12,21", "", "12,11,1"}) {
        const QString page = get(QStringLiteral("/~main/read?") + QLatin1String(q));
        EXPECT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 204 No Response\r\n"))) << q << "\n"
                                                                                    << page.left(300).toStdString();
        EXPECT_FALSE(page.contains(QLatin1String("<html"), Qt::CaseInsensitive)) << q;
    }
    // A refused read must not count, so no write may have been queued.
    EXPECT_TRUE(deferred.empty());
}

TEST_F(ReadingTest, UnknownMessageShowsTheNoExistText)
{
    addMsg(12, 0, QStringLiteral("hello"));
    const QString page = get(QStringLiteral("/~main/read?999,11"));
    // A well-formed reference to a missing message gets a full page with status 200, unlike the
    // refused references, which get 204.
    EXPECT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 200 OK\r\n")));
    EXPECT_TRUE(page.contains(QLatin1String("Message #999 does not exist"))) << page.toStdString();
}

TEST_F(ReadingTest, ReadingShowsTheMessageAndCountsTheRead)
{
    // Message 13 replies to 12, and 14 starts the next topic. Read from 13, the previous message
    // is 12, while the next message and the next topic are both 14, because 13 ends its thread.
    addMsg(12, 0, QStringLiteral("hello"));
    addMsg(13, 12, QStringLiteral("reply"));
    addMsg(14, 0, QStringLiteral("later"));
    const QString page = get(QStringLiteral("/~main/read?13,11"));
    EXPECT_TRUE(page.contains(QLatin1String("<h2>reply</h2>")));
    EXPECT_TRUE(page.contains(QLatin1String("<p>Body of 13</p>")));
    // The page already includes this read, although the write for it is still waiting in the
    // queue.
    EXPECT_TRUE(page.contains(QLatin1String("2 of 2 in its thread, read 1 times")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/read?12,11\">&larr; Previous message</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/read?14,11\">Next message &rarr;</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/read?14,11\">Next topic</a>")));
    EXPECT_FALSE(page.contains(QLatin1String("<PT>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/edit?11,13\">Edit</a>")));   // ann wrote it
    EXPECT_FALSE(page.contains(QLatin1String("<script"))) << "the READ command cuts the script block";
    EXPECT_TRUE(page.contains(QLatin1String("No attachments.")));
    ASSERT_EQ(deferred.size(), 1u);
    // The queued write adds the read to the row when it runs, not before.
    const auto storedReads = [&] {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT TimesRead FROM Messages WHERE MsgID = 13"));
        // A missing row gives -1, which cannot be mistaken for a count of zero.
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    };
    const int before = storedReads();
    // Running the collected write by hand stands in for the queue. Only now does the stored count
    // go up by one.
    deferred[0](db);
    EXPECT_EQ(storedReads(), before + 1);
    EXPECT_TRUE(get(QStringLiteral("/~main/read?13,11")).contains(QLatin1String("read 2 times")));
    // One id stands for both.
    addMsg(11, 0, QStringLiteral("eleven"));
    // This works because a message 11 exists in conference 11; the single number is used for both
    // ids.
    EXPECT_TRUE(get(QStringLiteral("/~main/read?11")).contains(QLatin1String("<h2>eleven</h2>")));
}

// A conference's first load reads all its messages: on the route that waits
// for handed-off work, the reading and tree pages have the tree read on a
// worker thread and run once it is in place, and answer as a page that
// loads it on the loop does.
TEST_F(ReadingTest, AConferenceNotLoadedYetIsReadBesideTheLoopAndThePageWaitsForIt)
{
    addMsg(12, 0, QStringLiteral("hello"));
    addMsg(13, 12, QStringLiteral("reply"));
    addMsg(14, 0, QStringLiteral("later"));
    struct Case {
        const char* path;
        const char* shows;
    } cases[] = {{"/~main/read?13,11", "<h2>reply</h2>"}, {"/~main/expand?11", "later"}, {"/~main/list", "hello"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The requests of the row before have loaded the conference, so it is marked unloaded
        // again for this one.
        forum(11).msgsLoaded = false;
        Req r;
        r.path = QString::fromLatin1(c.path);
        r.cookie = cookie;
        start(r);
        // The assertion matters for the rest: without a wait there would be no continuation to
        // wait for below.
        ASSERT_TRUE(req->waiting());
        EXPECT_FALSE(answer().contains(QLatin1String(c.shows)));
        // The tree does not appear while the request is waiting. It is in place once
        // waitForContinuation has let the handed-off work finish.
        EXPECT_FALSE(forum(11).msgsLoaded);
        ASSERT_TRUE(waitForContinuation(req));
        EXPECT_TRUE(forum(11).msgsLoaded);
        const QString waited = answer();
        EXPECT_TRUE(waited.contains(QLatin1String(c.shows)));
        // Loaded now: the same request does not wait, and a page that loads
        // the tree on the loop answers alike.
        start(r);
        // The tree is in memory by now, so the second start finds nothing to hand off and finishes
        // at once.
        EXPECT_FALSE(req->waiting());
        forum(11).msgsLoaded = false;
        // The answers can match to the letter although the reading page shows a read count. The
        // collected writes are not run, so the reloaded message starts from its stored count
        // again.
        EXPECT_EQ(get(QString::fromLatin1(c.path)), waited);
    }
}

TEST_F(ReadingTest, UnverifiedMessageOnlyForItsAuthorAndModerators)
{
    // User 3 is bob, the author. Ann gets the text for a missing message, so the page does not
    // tell her that one is waiting; bob and the administrator see it.
    addMsg(12, 0, QStringLiteral("pending"), 11, 3, false);   // bob's
    EXPECT_TRUE(get(QStringLiteral("/~main/read?12,11")).contains(QLatin1String("Message #12 does not exist")));
    EXPECT_TRUE(serveQuery(QStringLiteral("/~main/read?12,11"), loginCookies(QStringLiteral("main"), QStringLiteral("bob")))
                    .contains(QLatin1String("<h2>pending</h2>")));
    EXPECT_TRUE(serveQuery(QStringLiteral("/~main/read?12,11"), loginCookies(QStringLiteral("main"), QStringLiteral("admin")))
                    .contains(QLatin1String("<h2>pending</h2>")));
}

TEST_F(ReadingTest, AttachmentRowsWithSizesAndCategories)
{
    addMsg(12, 0, QStringLiteral("files"));
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM AttachmentCategories")), 0);   // the kinds a fresh store starts with
    // Only category 1 exists. The file filed under 9 therefore has no category to show, and its
    // row comes out with an empty picture and name.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO AttachmentCategories (CategoryID, Name, Image) VALUES (1, 'Picture', 'pic.gif')")), 0);
    // The catalog keeps the categories in memory, so it has to read them again after the two
    // statements above.
    catalog.GetCategories();
    struct File {
        const char* name;
        int bytes;   // -1: no file on disk
        int category;
    } files[] = {{"picture.gif", 999, 1}, {"b.txt", 1500, 9}, {"SONG.WAV", 1234567, 1}, {"gone.txt", -1, 1}};
    for (const File& f : files) {
        // For -1 no file is written but the row below is still added. The page then lists the
        // attachment with 0 KB.
        if (f.bytes >= 0) {
            QFile out(AttachmentPath + QLatin1Char('/') + QLatin1String(f.name));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(QByteArray(f.bytes, 'x'));
        }
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) "
                                            "VALUES (12, ?, '<b>d</b>', ?)"),
                             {QStringLiteral("/upload/") + QLatin1String(f.name), f.category}),
                  0);
    }
    // The attachment rows went in after addMsg, so the conference is marked once more to be loaded
    // from the store.
    forum().msgsLoaded = false;
    const QString page = get(QStringLiteral("/~main/read?12,11"));
    EXPECT_TRUE(page.contains(QLatin1String("4 attachments:"))) << page.toStdString();
    // The shown name is in capitals while the link keeps the stored spelling. The description's
    // tags come out escaped, and 999 bytes round to 1 KB.
    EXPECT_TRUE(page.contains(QLatin1String("<img src=\"pic.gif\" alt=\"Picture\"></td><td><a href=\"px/~main/upload/picture.gif\" "
                                            "target=_new>PICTURE.GIF</a></td><td>&lt;b&gt;d&lt;/b&gt;</td><td>1 KB")));
    EXPECT_TRUE(page.contains(QLatin1String("<img src=\"\" alt=\"\"></td><td><a href=\"px/~main/upload/b.txt\" target=_new>B.TXT</a>"
                                            "</td><td>&lt;b&gt;d&lt;/b&gt;</td><td>2 KB")));
    // The sound file's link has no target, so it does not open a new window as the picture and the
    // text do. 1234567 bytes round to 1,235 KB.
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/upload/SONG.WAV\" >SONG.WAV</a></td><td>&lt;b&gt;d&lt;/b&gt;</td><td>1,235 KB")));
    EXPECT_TRUE(page.contains(QLatin1String("GONE.TXT</a></td><td>&lt;b&gt;d&lt;/b&gt;</td><td>0 KB")));
}

TEST_F(ReadingTest, FullThreadViewWalksTheThreadDepthFirst)
{
    // Message 1 has the replies 2 and 4, and 3 replies to 2. Depth first that reads 1, 2, 3, 4;
    // level by level, 4 would come before 3. Message 5 is a topic of its own.
    addMsg(1, 0, QStringLiteral("one"));
    addMsg(2, 1, QStringLiteral("two"));
    addMsg(3, 2, QStringLiteral("three"));
    addMsg(4, 1, QStringLiteral("four"));
    addMsg(5, 0, QStringLiteral("five"));
    ann().fullView = true;
    QString page = get(QStringLiteral("/~main/read?1,11"));
    const qsizetype s1 = page.indexOf(QLatin1String("<h3>one</h3>")), s2 = page.indexOf(QLatin1String("<h3>two</h3>")),
                    s3 = page.indexOf(QLatin1String("<h3>three</h3>")), s4 = page.indexOf(QLatin1String("<h3>four</h3>"));
    ASSERT_TRUE(s1 >= 0 && s1 < s2 && s2 < s3 && s3 < s4) << page.toStdString();
    EXPECT_EQ(page.count(QLatin1String("/~main/list\">Conferences</a> &rsaquo;")), 1) << "the head goes out once";
    for (const char* anchor : {"<a name=\"2\">", "<a name=\"3\">", "<a name=\"4\">"})
        EXPECT_EQ(page.count(QLatin1String(anchor)), 1) << anchor;
    // Within the thread each section points to the anchor of the next one on the same page. The
    // last section has none to point to, so its link leads to the page of the next topic.
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"#2\">Next &rarr;</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"#3\">Next &rarr;</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"#4\">Next &rarr;</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/read?5,11\">Next &rarr;</a>")));
    EXPECT_TRUE(page.endsWith(QLatin1String("</body>\r\n</html>\r\n")));
    // Each section written counts as a read of its message, so one page queues four writes.
    EXPECT_EQ(deferred.size(), 4u);
    // The whole-thread reader may start a topic from it; the archive link is
    // for the conference's moderators only.
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"px/~main/post?11\">New topic</a>")));
    EXPECT_FALSE(page.contains(QLatin1String("/archive?")));
    EXPECT_TRUE(serveQuery(QStringLiteral("/~main/read?1,11"), loginCookies(QStringLiteral("main"), QStringLiteral("admin")))
                    .contains(QLatin1String("<a href=\"px/~main/archive?11\">Archive</a>")));

    // The walk starts at the message asked for and covers only what hangs below it: 3 is under 2,
    // but 4 is beside it.
    page = get(QStringLiteral("/~main/read?2,11"));
    EXPECT_TRUE(page.contains(QLatin1String("<h3>three</h3>")));
    EXPECT_FALSE(page.contains(QLatin1String("<h3>four</h3>")));

    // An unverified reply is left out for an ordinary reader (and not counted);
    // its verified reply is still written.
    deferred.clear();
    db.Execute(QStringLiteral("UPDATE Messages SET Verified = 0 WHERE MsgID = 2"));
    // The statement above changed the store only. Without loading again, the tree in memory would
    // still hold message 2 as verified.
    forum().msgsLoaded = false;
    page = get(QStringLiteral("/~main/read?1,11"));
    EXPECT_FALSE(page.contains(QLatin1String("<h3>two</h3>")));
    EXPECT_TRUE(page.contains(QLatin1String("<h3>three</h3>")));
    // Messages 1, 3 and 4 are counted; the hidden reply 2 is not.
    EXPECT_EQ(deferred.size(), 3u);

    // A topic without replies gets the single page.
    page = get(QStringLiteral("/~main/read?5,11"));
    // The h2 heading belongs to the single message page, where sections of the whole-thread page
    // use h3.
    EXPECT_TRUE(page.contains(QLatin1String("<h2>five</h2>")));
}

// A reply whose section fails ends only its own level of the walk: the
// replies after it on that level are not written, the levels above go on.
// Each failure is reported; the first error page is the answer.
TEST_F(ReadingTest, FullThreadFailureEndsOnlyItsLevel)
{
    // 1 -> 2 -> 3 -> 6, 2 -> 4, 1 -> 5 -> 7. The section template names no
    // text for one attachment, so the sections of 3 and 7 (one each) fail.
    for (auto [id, parent] : {std::pair{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 1}, {6, 3}, {7, 5}})
        addMsg(id, parent, QStringLiteral("m%1").arg(id));
    // One attachment each is what makes them fail, since the template's text for exactly one is
    // removed below. Messages without attachments are written as usual.
    for (int id : {3, 7})
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) "
                                            "VALUES (?, '/upload/a.txt', 'a', 1)"),
                             {id}),
                  0);
    forum().msgsLoaded = false;
    const QString templatePath = root + QStringLiteral("/HTML/READFull.HTML");
    QString text = fileText(templatePath);
    // If the template's wording ever changed, the removal below would do nothing and no section
    // would fail, so this stops the test first.
    ASSERT_EQ(text.count(QLatin1String(" one=\"One attachment:\"")), 1);
    text.remove(QLatin1String(" one=\"One attachment:\""));
    // The file written is the fixture's copy under its root; the shipped template stays as it is.
    QFile out(templatePath);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(text.toUtf8());
    out.close();
    QDir().mkpath(root + QStringLiteral("/logs"));
    CLogs logs;
    // The global points to a local object for this one request. It is put back right after the
    // page is served, before an assertion could leave the test and end the object's life.
    CLogs* const savedLogs = std::exchange(oLogs, &logs);
    logs.AddLog(QStringLiteral("parlorix.log"), root + QStringLiteral("/logs/activity.txt"));
    ann().fullView = true;

    // The walk writes 1 and 2, then fails at 3. That skips 6 below it and 4 after it, both on
    // levels that have ended. The level of 1 goes on to 5, and 7 below that fails as the second
    // error.
    const QString page = get(QStringLiteral("/~main/read?1,11"));
    oLogs = savedLogs;
    EXPECT_EQ(status(page), 500) << page.toStdString();
    // Two sections fail, but the answer holds a single error page, while the log below holds both
    // reports.
    EXPECT_EQ(page.count(QLatin1String("<b>Error in Parlorix</b>")), 1) << page.toStdString();
    EXPECT_TRUE(page.contains(QLatin1String(".PX_MsgRead_Recur(): #5: Invalid procedure call")));
    EXPECT_FALSE(page.contains(QLatin1String("<h3>"))) << "nothing written before or after the error page is sent";
    EXPECT_EQ(fileText(root + QStringLiteral("/logs/activity.txt")).count(QLatin1String(".PX_MsgRead_Recur(): #5: ")), 2);
    // The failing messages were counted before their sections failed.
    for (auto [id, reads] : {std::pair{1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 1}, {6, 0}, {7, 1}})
        EXPECT_EQ(forum().message(id)->timesRead, reads) << "message " << id;
}

TEST_F(ReadingTest, DeepThreadHasNoDepthLimit)
{
    // Each message replies to the one before it, which makes a single chain 400 levels deep.
    addMsg(1, 0, QStringLiteral("root"));
    for (int i = 2; i <= 400; ++i)
        addMsg(i, i - 1, QStringLiteral("level %1").arg(i));
    // Opening the root thread is enough to show every level below it, so both the tree page and
    // the whole-thread page have to walk the full chain.
    ann().tree = QStringLiteral("11: 1 ");
    QString page = get(QStringLiteral("/~main/list?all"));
    EXPECT_TRUE(page.contains(QLatin1String("level 400"))) << page.left(500).toStdString();
    ann().fullView = true;
    page = get(QStringLiteral("/~main/read?1,11"));
    EXPECT_TRUE(page.contains(QLatin1String("<h3>level 400</h3>")));
    EXPECT_FALSE(page.contains(QLatin1String("Internal Error")));
}

TEST_F(ReadingTest, ToolbarKeepsChatAndPagingOnlyWhereTheBoardHasThem)
{
    QString page = get(QStringLiteral("/~main/toolbar"));
    EXPECT_FALSE(page.contains(QLatin1String(">Chat</a>")));
    EXPECT_FALSE(page.contains(QLatin1String("Page a user")));
    // Both settings are changed on the catalog's board, and the next toolbar follows them without
    // a new login.
    catalog.board(1)->chatMode = 2;
    catalog.board(1)->paging = 1;
    page = get(QStringLiteral("/~main/toolbar"));
    EXPECT_TRUE(page.contains(QLatin1String(">Chat</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("Page a user")));
    // The tags around these blocks must not reach the browser when the blocks are kept.
    EXPECT_FALSE(page.contains(QLatin1String("px-chat"), Qt::CaseInsensitive));
    EXPECT_FALSE(page.contains(QLatin1String("px-page"), Qt::CaseInsensitive));
    // The topic tree in a frames layout opens messages in the message frame
    // and leaves its chat block to the frames.
    ann().layout = 1;
    addMsg(12, 0, QStringLiteral("framed"));
    ann().tree = QStringLiteral("11: ");
    page = get(QStringLiteral("/~main/list?all"));
    EXPECT_TRUE(page.contains(QLatin1String("<a target=messages  href=\"px/~main/read?12,11\">"))) << page.toStdString();
}

// ---- mark read ----

TEST_F(ReadingTest, MarkReadOneAllAndTheMenu)
{
    get(QStringLiteral("/~main/list?all"));
    // The mark is read from the store and not from the user object. No row gives a null date.
    const auto lastAccess = [&] {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT LastAccessDate FROM User_Forum WHERE UserID = 1 AND ForumID = 11"), {});
        return rs && !rs->eof() ? rs->Field(0).toDateTime() : QDateTime();
    };
    // Zero and a negative number stand for all the conferences, and a conference id for just that
    // one. All three must move the mark of conference 11.
    for (const char* q : {"0", "-5", "11"}) {
        // The mark goes back to 2020 before each query, so a change made by the query before
        // cannot pass for this one's work.
        db.Execute(QStringLiteral("UPDATE User_Forum SET LastAccessDate = ? WHERE UserID = 1"),
                   {QDateTime(QDate(2020, 1, 1), QTime(0, 0))});
        // A link marks nothing.
        EXPECT_EQ(status(get(QStringLiteral("/~main/markread?") + QLatin1String(q))), 204) << q;
        EXPECT_LT(lastAccess(), QDateTime(QDate(2021, 1, 1), QTime(0, 0))) << q;
        const QString page = post(QStringLiteral("/~main/markread?") + QLatin1String(q));
        EXPECT_EQ(status(page), 200) << q;
        // The minute of slack allows for the time between serving the page and reading the mark.
        EXPECT_GT(lastAccess(), QDateTime::currentDateTime().addSecs(-60)) << q;
    }
    EXPECT_TRUE(post(QStringLiteral("/~main/markread?11")).contains(QLatin1String("The messages of Talk main are marked read.")));
    // Without a query the page is only a menu. Its count for the conference is 0 and no message
    // about marking appears.
    const QString menu = get(QStringLiteral("/~main/markread"));
    EXPECT_TRUE(menu.contains(QLatin1String("<tr><td>Talk main</td><td>0</td>"))) << menu.toStdString();
    EXPECT_FALSE(menu.contains(QLatin1String("marked read.")));
    // A query that is no number, or no conference of this board (21 is the
    // other board's): the error page, and nothing marked.
    db.Execute(QStringLiteral("UPDATE User_Forum SET LastAccessDate = ? WHERE UserID = 1"),
               {QDateTime(QDate(2020, 1, 1), QTime(0, 0))});
    // These are POST requests, so it is the number alone that is refused.
    for (const char* q : {"x", "1.5", "99", "21"}) {
        const QString page = post(QStringLiteral("/~main/markread?") + QLatin1String(q));
        EXPECT_EQ(status(page), 500) << q;
        EXPECT_TRUE(page.contains(QLatin1String(".PX_MsgMarkRead(): "))) << q << page.toStdString();
        EXPECT_LT(lastAccess(), QDateTime(QDate(2021, 1, 1), QTime(0, 0))) << q;
    }
    // The guest gets the members-only page.
    const QString guest = serveQuery(QStringLiteral("/~open/markread?0"), QString());
    EXPECT_TRUE(guest.contains(QLatin1String("Members only"))) << guest.left(400).toStdString();
}

// The tree answers from the visit marks the user object keeps; a mark
// written by a page or by any other statement shows on the next tree page.
TEST_F(ReadingTest, AMarkWrittenByAnyPathShowsInTheNextTreePage)
{
    addMsg(101, 0, QStringLiteral("One"));
    addMsg(102, 0, QStringLiteral("Two"));
    // The row is replaced to begin from a known mark. Both messages carry addMsg's default date of
    // May 2024, later than the 2020 mark, so both start out as new.
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM User_Forum WHERE UserID = 1")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Flag, LastAccessDate) VALUES (1, 11, 1, ?)"),
                         {QDateTime(QDate(2020, 1, 1), QTime(0, 0))}),
              0);
    // The counts after the name of conference 11 ("Talk main").
    const auto counts = [&] {
        const QString page = get(QStringLiteral("/~main/list?all"));
        const QString name = QStringLiteral("Talk main</a></b> (");
        const qsizetype at = page.indexOf(name);
        // Takes what stands between the bracket after the name and the next closing one, such as
        // "2, 2 New". When the name is missing the result is empty and matches no expectation.
        return at < 0 ? QString() : page.mid(at + name.size(), page.indexOf(QLatin1Char(')'), at) - at - name.size());
    };
    // Changes the mark with a plain statement, without a page, so the marks kept with the user
    // have to notice writes from outside the pages.
    const auto setBack = [&] {
        ASSERT_EQ(db.Execute(QStringLiteral("UPDATE User_Forum SET LastAccessDate = ? WHERE UserID = 1"),
                             {QDateTime(QDate(2020, 1, 1), QTime(0, 0))}),
                  0);
    };
    // The first number is the total and the second the new messages. When nothing is new, the
    // second part is left out.
    EXPECT_EQ(counts(), QStringLiteral("2, 2 New"));
    EXPECT_EQ(status(post(QStringLiteral("/~main/markread?11"))), 200);
    EXPECT_EQ(counts(), QStringLiteral("2"));
    setBack();
    EXPECT_EQ(counts(), QStringLiteral("2, 2 New"));
    // Zero goes through marking all the conferences, a different request from the single one
    // above, and must show in the tree just the same.
    EXPECT_EQ(status(post(QStringLiteral("/~main/markread?0"))), 200);
    EXPECT_EQ(counts(), QStringLiteral("2"));
}

// ---- conference pages ----

TEST_F(ReadingTest, ConferenceListUsesTheFramesLayoutOnlyWithoutAQuery)
{
    get(QStringLiteral("/~main/list"));
    ann().layout = 2;
    EXPECT_TRUE(get(QStringLiteral("/~main/list")).contains(QLatin1String("name=\"messages\"")));
    // A query such as "all" asks for the list itself, even from a user whose layout uses frames.
    EXPECT_TRUE(get(QStringLiteral("/~main/list?all")).contains(QLatin1String("Talk main")));
    ann().layout = 0;
    EXPECT_TRUE(get(QStringLiteral("/~main/")).contains(QLatin1String("Talk main")));
    // The conference address is accepted with a capital F as well as a small one.
    EXPECT_TRUE(get(QStringLiteral("/~main/F11")).contains(QLatin1String("Talk main")));
}

TEST_F(ReadingTest, ConferenceOrderForManagersOnly)
{
    EXPECT_EQ(status(get(QStringLiteral("/~main/conforder"))), 204);
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    QString page = serve(QStringLiteral("/~main/conforder"), admin);
    EXPECT_TRUE(page.contains(QLatin1String("name=\"11\" value=\"0\""))) << page.toStdString();
    // The form field is named after the conference id. The weight 300 is brought down to 255 and
    // saved, not refused.
    page = serveQuery(QStringLiteral("/~main/conforder"), admin, QStringLiteral("POST"), {{QStringLiteral("11"), QStringLiteral("300")}});
    EXPECT_TRUE(page.contains(QLatin1String("Your changes have been saved!")));
    EXPECT_TRUE(page.contains(QLatin1String("name=\"11\" value=\"255\"")));
    // The page could show 255 without having stored it, so the row is read as well.
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Weight FROM Forums WHERE ForumID = 11"), {});
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(0).toInt(), 255);
}

TEST_F(ReadingTest, ConferenceProfileOnlyForVisibleIds)
{
    // No user has the id 99, so the page has to name the creator as deleted.
    forum().creatorId = 99;
    forum().moderated = true;
    addMsg(12, 0, QStringLiteral("hello"));
    const QString page = get(QStringLiteral("/~main/confinfo?11"));
    EXPECT_TRUE(page.contains(QLatin1String("Deleted User"))) << page.toStdString();
    EXPECT_TRUE(page.contains(QLatin1String("<tr><th>Messages</th><td>1</td></tr>")));
    EXPECT_TRUE(page.contains(QLatin1String("<tr><th>Moderated</th><td>Yes</td></tr>")));
    // Once the conference is private even the plain "11" is refused. The others are another
    // board's conference or no proper id, and the answer does not tell these cases apart.
    forum().isPrivate = true;
    for (const char* q : {"11", "011", "21", "", "x"})
        EXPECT_EQ(status(get(QStringLiteral("/~main/confinfo?") + QLatin1String(q))), 204) << q;
}

TEST_F(ReadingTest, BoardListShowsTheBoardsAUserMayEnter)
{
    QString page = get(QStringLiteral("/~main/listboards"));
    EXPECT_TRUE(page.contains(QLatin1String("/~main/\">Board main</a></li>"))) << page.toStdString();
    EXPECT_FALSE(page.contains(QLatin1String("Board closed")));
    EXPECT_FALSE(page.contains(QLatin1String("key.gif")));
    page = serve(QStringLiteral("/~main/listboards"), loginCookies(QStringLiteral("main"), QStringLiteral("admin")));
    // The closed board is listed for the administrator, with a key beside its name; ann's list
    // leaves it out.
    EXPECT_TRUE(page.contains(QLatin1String("Board closed</a> <img src=\"/images/key.gif\" border=0></li>"))) << page.toStdString();
}

// ---- hostile texts ----

TEST_F(ReadingTest, HostileSubjectsAndNamesShowAsTextInEveryPage)
{
    // The texts try a script, a quote that ends an attribute, and two tags that a template could
    // take for its own.
    const char* hostile[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>", "<noguest>gone</noguest>",
                             "<PX-NAME>"};
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    int n = 0;
    for (const char* text : hostile) {
        const QString h = QString::fromUtf8(text);
        const QString shown = HtmlEscape(h);
        SCOPED_TRACE(text);
        ++n;
        // Messages of the round before are removed, so a page can show only the current text. The
        // counter also gives each round its own ids: 10 and 11, then 20 and 21.
        db.Execute(QStringLiteral("DELETE FROM Messages"));
        db.Execute(QStringLiteral("UPDATE Users SET FirstName = ? WHERE UserID = 1"), {h});
        // Names and description are set on the catalog objects, which the pages read, so no row
        // has to change.
        forum().name = h;
        forum().description = h;
        forum().creatorName = h;
        catalog.board(1)->name = h;
        addMsg(10 * n, 0, h);
        addMsg(10 * n + 1, 10 * n, h);
        ann().tree = QStringLiteral("11: %1 ").arg(10 * n);
        // The round before ended in the whole-thread view, so the flag is reset to get the single
        // page first.
        ann().fullView = false;
        const QString msgRef = QStringLiteral("%1,11").arg(10 * n);
        QStringList pages = {get(QStringLiteral("/~main/list?all")), get(QStringLiteral("/~main/read?") + msgRef),
                             get(QStringLiteral("/~main/markread")), post(QStringLiteral("/~main/markread?11")),
                             get(QStringLiteral("/~main/confinfo?11")), get(QStringLiteral("/~main/listboards")),
                             serve(QStringLiteral("/~main/conforder"), admin)};
        // The whole-thread view uses another template, so the same message is read once more
        // through it.
        ann().fullView = true;
        pages << get(QStringLiteral("/~main/read?") + msgRef);
        for (int i = 0; i < pages.size(); ++i) {
            EXPECT_FALSE(pages[i].contains(h)) << "page " << i << "\n"
                                               << pages[i].toStdString();
            // The escaped text must be there too. Otherwise a page that simply left the name out
            // would pass the check above.
            EXPECT_TRUE(pages[i].contains(shown)) << "page " << i << "\n"
                                                  << pages[i].toStdString();
        }
    }
}

}   // namespace
