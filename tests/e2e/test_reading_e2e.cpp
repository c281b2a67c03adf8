// The reading pages of a board through the real pxserver and its internal
// web server: topic tree windows, tree commands, reading, the whole-thread
// view, attachments and refusals.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "server/data/User.h"

#include <QRegularExpression>

namespace {

using namespace e2e;

// Fixture with a seeded board and two logged-in readers who differ in their FullView setting, so
// the same read address gives bob one message and carol the thread. The tests send requests with
// their cookies and compare page text, log lines and, in one case, the database.
class ReadingE2eTest : public ServerTest {
protected:
    void prepare() override
    {
        // Ten topics a window.
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::ReadWrite));
        // The window tests count on ten topics. If the line were not in the file, nothing would be
        // replaced and the old length would stay in force.
        QByteArray text = ini.readAll().replace("TreeLen=50", "TreeLen=10");
        // readAll() left the position at the end. Cutting the file to zero moves it back to the
        // start, so the new text replaces the old one.
        ini.resize(0);
        ini.write(text);
        ini.close();
        seed();
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }
    void SetUp() override
    {
        ServerTest::SetUp();
        // A fatal assertion in the base SetUp() returns only from there. Without this check the
        // logins would go to a server that may not be running.
        if (HasFatalFailure())
            return;
        bob = login("bob");
        carol = login("carol");
        // login() puts the board cookie in front in any case, so the string is not empty even
        // after a failed login; only PX-Pass shows that it worked.
        ASSERT_TRUE(bob.contains("PX-Pass=")) << bob.toStdString();
    }

    // Board 2 "main": conference 21 with the thread 1 -> 2 -> 3 and 1 -> 4
    // and the topic 5, conference 22 with 25 topics, the private conference
    // 23. bob reads one message at a time, carol whole threads.
    void seed()
    {
        const QString hash = HashPassword(QStringLiteral("pw"));
        const auto exec = [&](const QString& statement, const QVariantList& params = {}) { sql(statement, params); };
        exec(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'main', 'Main Board', 'm@example.org', '/')"));
        for (auto [id, name, fullView] : {std::tuple{10, "bob", 0}, std::tuple{11, "carol", 1}}) {
            exec(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID) "
                                "VALUES (?, ?, ?, 'Reader', ?, ?, 0, ?, 2)"),
                 {id, QString::fromLatin1(name), QString::fromLatin1(name).toUpper(), hash,
                  QString::fromLatin1(name) + QStringLiteral("@example.org"), fullView});
            exec(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)"), {id});
        }
        // The weight equals the id, so both give the same order. Conference 23 is private, and no
        // row seeded here grants access to it; bob is refused there although he is entered as its
        // creator.
        for (auto [id, name, priv] : {std::tuple{21, "Lobby", 0}, std::tuple{22, "Big", 0}, std::tuple{23, "Secret room", 1}})
            exec(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, Private) VALUES (?, 2, ?, ?, 10, ?)"),
                 {id, QString::fromLatin1(name), id, priv});
        // A message is a row plus a body file named after its conference and id. A parent of 0
        // starts a topic. All messages carry the same date, so no order a test expects can come
        // from the dates.
        const auto msg = [&](int id, int forum, int parent, const QString& subject) {
            exec(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified) "
                                "VALUES (?, ?, 10, ?, ?, '2024-05-01 12:00:00', 1)"),
                 {id, forum, parent, subject});
            write(QStringLiteral("confs/%1/%2.HTM").arg(forum).arg(id), QStringLiteral("<p>Body %1</p>\r\n").arg(id).toUtf8());
        };
        msg(1, 21, 0, QStringLiteral("one"));
        msg(2, 21, 1, QStringLiteral("two"));
        msg(3, 21, 2, QStringLiteral("three"));
        msg(4, 21, 1, QStringLiteral("four"));
        msg(5, 21, 0, QStringLiteral("<script>alert('five')</script>"));
        // Topics 0 to 24 get the ids 100 to 124. In windows of ten they start at 0, 10 and 20, the
        // last window holding five.
        for (int i = 0; i < 25; ++i)
            msg(100 + i, 22, 0, QStringLiteral("Topic %1").arg(i));
        msg(300, 23, 0, QStringLiteral("hidden"));
        for (auto [name, size] : {std::pair{"small.txt", 999}, std::pair{"mid.txt", 1500}, std::pair{"big.bin", 1234567}}) {
            write(QStringLiteral("upload/") + QString::fromLatin1(name), QByteArray(size, 'x'));
            exec(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) VALUES (5, ?, 'file', 1)"),
                 {QStringLiteral("/upload/") + QString::fromLatin1(name)});
        }
    }

    // Hides the base class's login() and adds the cookie that names board 2, so that each request
    // made with the result belongs to that board.
    QByteArray login(const char* name) { return "PX-BoardId=2; " + ServerTest::login("main", name, "pw"); }
    QString get(const QByteArray& path, const QByteArray& cookies) { return QString::fromUtf8(ServerTest::get(path, cookies)); }

    QByteArray bob, carol;
};

// The server remembers each reader's window and open threads, so every request here builds on the
// one before and the order cannot be changed.
TEST_F(ReadingE2eTest, TopicTreeWindowsAndTreeCommands)
{
    QString page = get("/~main/list?all", bob);
    ASSERT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 200 OK"))) << page.left(300).toStdString();
    // Lobby's count takes in replies as well as topics: messages 1 to 5.
    EXPECT_TRUE(page.contains(QLatin1String(">Lobby</a></b> (5)")));
    EXPECT_FALSE(page.contains(QLatin1String("Secret room")));
    EXPECT_TRUE(page.contains(QLatin1String("<img src=\"/images/plus.gif\"")));

    page = get("/~main/expand?22", bob);
    // Topics 9 and 10 lie on either side of the window's edge, so this pair of checks proves that
    // it ends after ten.
    EXPECT_TRUE(page.contains(QLatin1String("Topic 9")));
    EXPECT_FALSE(page.contains(QLatin1String("Topic 10")));
    EXPECT_TRUE(page.contains(QLatin1String("/tree?10\"><img src=\"/images/down.gif\"")));
    // The last window starts at 20, since 25 topics fill two windows and leave five over.
    EXPECT_TRUE(page.contains(QLatin1String("/tree?20\"><img src=\"/images/bottom.gif\"")));
    page = get("/~main/tree?10", bob);
    EXPECT_TRUE(page.contains(QLatin1String("Topic 10")));
    // From the second window, one window up and the very top are the same place, so both links
    // carry 0.
    EXPECT_TRUE(page.contains(QLatin1String("/tree?0\"><img src=\"/images/up.gif\"")));
    EXPECT_TRUE(page.contains(QLatin1String("/tree?0\"><img src=\"/images/top.gif\"")));

    // A malformed thread id changes nothing and answers 204.
    page = get("/~main/expand?0,12", bob);
    EXPECT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 204 No Response\r\n"))) << page.left(200).toStdString();
    // A list request without arguments shows the stored state, which tells whether the malformed
    // command moved the window.
    page = get("/~main/list", bob);
    EXPECT_TRUE(page.contains(QLatin1String("Topic 10"))) << "the window stayed at 10";

    // Threads open and close.
    get("/~main/expand?21", bob);
    // Addresses give the message first, then its conference. Message 3 is a reply to a reply (1 ->
    // 2 -> 3), so finding it shows that the whole branch opens and not just the direct replies.
    page = get("/~main/expand?1,21", bob);
    EXPECT_TRUE(page.contains(QLatin1String("/read?3,21\">three</a>"))) << page.toStdString();
    page = get("/~main/collapse?1,21", bob);
    EXPECT_FALSE(page.contains(QLatin1String(">three</a>")));
}

TEST_F(ReadingE2eTest, ReadingRefusalsAndTheMissingMessage)
{
    // In turn: an id that is no number, a message of the private conference, a trailing path part,
    // the id 0 and a third number.
    for (const char* path : {"/~main/read?abc,3", "/~main/read?300,23", "/~main/read?1,21/x", "/~main/read?0,21", "/~main/read?1,21,7"}) {
        const QString page = get(path, bob);
        EXPECT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 204 No Response\r\n"))) << path << page.left(200).toStdString();
    }
    // A well-formed id in a conference bob may read gets a page that explains, unlike the bare 204
    // of the refusals above.
    const QString missing = get("/~main/read?77,21", bob);
    EXPECT_TRUE(missing.startsWith(QLatin1String("HTTP/1.0 200 OK")));
    EXPECT_TRUE(missing.contains(QLatin1String("Message #77 does not exist")));
}

TEST_F(ReadingE2eTest, ReadingAMessageWithItsAttachments)
{
    const QString page = get("/~main/read?5,21", bob);
    ASSERT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 200 OK"))) << page.left(300).toStdString();
    // The apostrophe may be escaped in decimal, in hex or not at all; the angle brackets must be
    // escaped in each form.
    EXPECT_TRUE(page.contains(QLatin1String("<h2>&lt;script&gt;alert(&#39;five&#39;)&lt;/script&gt;</h2>"))
                || page.contains(QLatin1String("<h2>&lt;script&gt;alert(&#x27;five&#x27;)&lt;/script&gt;</h2>"))
                || page.contains(QLatin1String("<h2>&lt;script&gt;alert('five')&lt;/script&gt;</h2>")))
        << page.toStdString();
    EXPECT_FALSE(page.contains(QLatin1String("<script>alert")));
    EXPECT_TRUE(page.contains(QLatin1String("<p>Body 5</p>")));
    EXPECT_TRUE(page.contains(QLatin1String("3 attachments:")));
    EXPECT_TRUE(page.contains(QLatin1String("SMALL.TXT</a></td><td>file</td><td>1 KB")));
    EXPECT_TRUE(page.contains(QLatin1String("MID.TXT</a></td><td>file</td><td>2 KB")));
    // A KB is 1000 bytes here: 1234567 bytes show as 1,235, where units of 1024 would give 1,206.
    EXPECT_TRUE(page.contains(QLatin1String("BIG.BIN</a></td><td>file</td><td>1,235 KB")));
    // Message 4 belongs to the other thread, so "previous" crosses from the start of a topic to
    // the last message of the topic before it.
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"/~main/read?4,21\">&larr; Previous message</a>")));
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("read msg #5 in \"Lobby\"")));
}

// Reads are counted off the request path; what is counted when the server
// stops is in the database afterwards.
TEST_F(ReadingE2eTest, ReadCountsReachTheDatabaseByTheStop)
{
    // Different numbers of reads for two messages show that the counts are kept apart.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(get("/~main/read?2,21", bob).startsWith(QLatin1String("HTTP/1.0 200 OK")));
    ASSERT_TRUE(get("/~main/read?3,21", bob).startsWith(QLatin1String("HTTP/1.0 200 OK")));
    // Counts may still be waiting in the server until it stops, so the database is opened only
    // afterwards.
    ASSERT_TRUE(stopServer());
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-counts"));
    SqlFailure f;
    ASSERT_TRUE(c.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &f));
    // The fixed order puts message 2 in the first row, expected at 3 reads, and message 3 in the
    // second, expected at 1.
    RecordsetPtr rs = c.query(QStringLiteral("SELECT MsgID, TimesRead FROM Messages WHERE MsgID IN (2, 3) ORDER BY MsgID"), {}, &f);
    ASSERT_TRUE(rs);
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->Field(1).toInt(), 3);
    rs->MoveNext();
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->Field(1).toInt(), 1);
}

TEST_F(ReadingE2eTest, WholeThreadView)
{
    const QString page = get("/~main/read?1,21", carol);
    ASSERT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 200 OK"))) << page.left(300).toStdString();
    QStringList order;
    static const QRegularExpression section(QStringLiteral("<h3>(\\w+)</h3>"));
    for (auto it = section.globalMatch(page); it.hasNext();)
        order << it.next().captured(1);
    // The exact list proves two things: replies come depth first, with "three" under "two" before
    // "four", and topic 5 is not part of the page.
    EXPECT_EQ(order, QStringList({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four")}));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"#2\">Next &rarr;</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"#4\">Next &rarr;</a>")));
    // Inside the thread "Next" jumps to an anchor on the same page; from the last message it leads
    // to the next topic's own page.
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"/~main/read?5,21\">Next &rarr;</a>")));
    EXPECT_TRUE(page.contains(QLatin1String("<a name=\"3\">")));
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("read full topic from msg #1 in \"Lobby\"")));
}

TEST_F(ReadingE2eTest, ConferencePagesAndMarkRead)
{
    EXPECT_TRUE(get("/~main/confinfo?21", bob).contains(QLatin1String("<h2>Lobby</h2>")));
    EXPECT_TRUE(get("/~main/confinfo?23", bob).startsWith(QLatin1String("HTTP/1.0 204")));
    EXPECT_TRUE(get("/~main/listboards", bob).contains(QLatin1String("/~main/\">Main Board</a>")));
    EXPECT_TRUE(get("/~main/conforder", bob).startsWith(QLatin1String("HTTP/1.0 204")));
    const QString menu = get("/~main/markread", bob);
    EXPECT_TRUE(menu.contains(QLatin1String("<tr><td>Lobby</td>"))) << menu.toStdString();
    // Marking is the menu's form; a link marks nothing.
    EXPECT_TRUE(get("/~main/markread?0", bob).startsWith(QLatin1String("HTTP/1.0 204")));
    EXPECT_TRUE(QString::fromUtf8(post("/~main/markread?0", QByteArray(), bob))
                    .contains(QLatin1String("All messages of this board are marked read.")));
    EXPECT_TRUE(get("/~main/toolbar", bob).contains(QLatin1String("Log off")));
    // Checked last, so that it covers all the requests of this test.
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR")));
}

}   // namespace
