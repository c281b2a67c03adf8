// Deleting, approving and searching through the real pxserver over HTTP.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "server/data/SqlConnection.h"
#include "server/data/User.h"

#include <QRegularExpression>

namespace {

using namespace e2e;

// Board 2 "main" with conference 21: bob (#10, framed pages) wrote the
// topic 1 and its reply 2, carol (#11) has no rights; conference 22 holds
// 26 topics "Apple nn".
class ModerationE2e : public ServerTest {
protected:
    void prepare() override
    {
        // One hash serves both accounts because bob and carol log in with the same password, "pw".
        const QString hash = HashPassword(QStringLiteral("pw"));
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'main', 'Main Board', 'm@example.org', '/')"));
        // The third value goes into Layout: 1 gives bob the framed pages that the last deletion in
        // the delete test depends on, 0 leaves carol without them.
        for (auto [id, name, layout] : {std::tuple{10, "bob", 1}, std::tuple{11, "carol", 0}}) {
            sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID) "
                               "VALUES (?, ?, ?, 'Reader', ?, ?, ?, 2)"),
                {id, QString::fromLatin1(name), QString::fromLatin1(name).toUpper(), hash,
                 QString::fromLatin1(name) + QStringLiteral("@example.org"), layout});
            sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)"), {id});
        }
        for (int id : {21, 22})
            sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, 2, ?, 1, 10)"),
                {id, QStringLiteral("Conf %1").arg(id)});
        // A message is a row plus a body file, and the two must agree on conference and number:
        // msg(2, 21, 1, "Reply") writes confs/21/2.HTM. Each one belongs to user 10, bob, and is
        // already verified. The words "Body of" in the text are what archivedRows() and the page
        // checks look for, so change them together.
        const auto msg = [&](int id, int forum, int parent, const QString& subject) {
            sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, Verified) VALUES (?, ?, 10, ?, ?, 1)"),
                {id, forum, parent, subject});
            write(QStringLiteral("confs/%1/%2.HTM").arg(forum).arg(id), ("<p>Body of " + subject + "</p>\r\n").toUtf8());
        };
        msg(1, 21, 0, QStringLiteral("Topic"));
        msg(2, 21, 1, QStringLiteral("Reply"));
        // Numbers run from 100 to 125 and subjects from "Apple 00" to "Apple 25", one topic more
        // than a search page of 25 holds. Every number starts with 1, which lets the search test
        // count hits by "/read?1".
        for (int i = 0; i < 26; ++i)
            msg(100 + i, 22, 0, QStringLiteral("Apple %1").arg(i, 2, 10, QLatin1Char('0')));
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }
    void SetUp() override
    {
        // The base set-up has to come first, since the logins below need a server that answers. A
        // fatal assertion in it only leaves that function, hence the check before going on.
        ServerTest::SetUp();
        if (HasFatalFailure())
            return;
        bob = login("main", "bob", "pw") + "; PX-BoardId=2";
        carol = login("main", "carol", "pw") + "; PX-BoardId=2";
        admin = login("main", "admin", "s3cret") + "; PX-BoardId=2";
        ASSERT_TRUE(bob.contains("PX-Pass=")) << bob.toStdString();
    }
    // Sends an empty form with an Origin header of the caller's choice; the message and conference
    // numbers travel in the target.
    QByteArray postWithOrigin(const QByteArray& target, const QByteArray& cookie, const QByteArray& origin)
    {
        return exchange(port, "POST " + target + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nCookie: " + cookie + "\r\nOrigin: " + origin + "\r\nContent-Length: 0\r\n\r\n");
    }
    // Counts archived copies of a message that still carry their body text. A failed open or query
    // gives -1, which matches neither the 0 nor the 1 the test expects.
    int archivedRows(int msgId)
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-archive"));
        SqlFailure f;
        if (!c.openSqlite(root.filePath(QStringLiteral("bin/ARCHIVE.DB")), false, &f))
            return -1;
        RecordsetPtr rs = c.query(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE MsgId = ? AND Body LIKE '%Body of%'"), {msgId}, &f);
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    }
    static bool is204(const QByteArray& a) { return a.startsWith("HTTP/1.0 204"); }

    QByteArray bob, carol, admin;
};

TEST_F(ModerationE2e, DeleteAfterConfirmationOnlyByPost)
{
    // Four requests that must not delete: carol without rights, bob's request for the confirmation
    // page, the confirmed address by GET, and a POST from another origin. The file check after
    // them shows that the reply survived all four.
    EXPECT_TRUE(is204(get("/delete?2,21", carol)));
    EXPECT_TRUE(get("/delete?2,21", bob).contains("deletemsgyes?2,21"));
    EXPECT_TRUE(is204(get("/deletemsgyes?2,21", bob)));
    EXPECT_TRUE(is204(postWithOrigin("/deletemsgyes?2,21", bob, "http://evil.example")));
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("confs/21/2.HTM"))));

    const QByteArray deleted = post("/deletemsgyes?2,21", QByteArray(), bob);
    EXPECT_TRUE(deleted.startsWith("HTTP/1.0 200")) << deleted.left(400).toStdString();
    EXPECT_TRUE(deleted.contains("Body of Topic"));   // the neighbour
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("confs/21/2.HTM"))));
    EXPECT_EQ(archivedRows(2), 1);
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("deleted msg #2 in conf #21")));

    // The only message left, with frames: the new-topic form.
    const QByteArray last = post("/deletemsgyes?1,21", QByteArray(), bob);
    EXPECT_TRUE(last.contains("Start a new topic")) << last.left(600).toStdString();

    // Archive: moderators only, then put back as a topic.
    EXPECT_TRUE(is204(get("/archive?21", carol)));
    // Both messages have been deleted by now, so both subjects must be listed.
    const QByteArray list = get("/archive?21", admin);
    EXPECT_TRUE(list.contains(">Topic<") && list.contains(">Reply<")) << list.toStdString();
    const QByteArray back = post("/retrieve?2", QByteArray(), admin);
    EXPECT_TRUE(back.contains("retrieved.")) << back.left(600).toStdString();
    EXPECT_EQ(archivedRows(2), 0);
    // The message comes back under a number taken from the answer, and its body file is named
    // after it. Without a match the assertion stops the test before a path is built from an empty
    // number.
    const QRegularExpression re(QStringLiteral("Message #(\\d+) retrieved"));
    const QString fresh = re.match(QString::fromUtf8(back)).captured(1);
    ASSERT_FALSE(fresh.isEmpty());
    EXPECT_TRUE(file(QStringLiteral("confs/21/") + fresh + QStringLiteral(".HTM")).contains(QStringLiteral("Body of Reply")));
}

TEST_F(ModerationE2e, SearchPagesAndToday)
{
    EXPECT_TRUE(get("/search", carol).contains("name=\"confs\" value=\"21\" selected"));
    const QByteArray page1 = post("/search", "text=apple&confs=22&action=TOPIC", carol);
    EXPECT_EQ(page1.count("/read?1"), 25) << page1.left(800).toStdString();
    EXPECT_TRUE(page1.contains("26 message(s) found."));
    EXPECT_TRUE(page1.contains("/search?apple,offset=25,confs=22,terse=0,body=0\">Next...</a>"));
    // Follows the address of the Next link checked above. Skipping 25 of 26 hits leaves one,
    // "Apple 00", so the first page held 01 to 25. The highlighted word keeps its stored capital
    // although the search was for "apple".
    const QByteArray page2 = get("/search?apple,offset=25,confs=22,terse=0,body=0", carol);
    EXPECT_EQ(page2.count("/read?1"), 1);
    EXPECT_TRUE(page2.contains("<b>Apple</b> 00"));
    EXPECT_TRUE(get("/search?today", carol).contains("Today's messages"));
}

}   // namespace
