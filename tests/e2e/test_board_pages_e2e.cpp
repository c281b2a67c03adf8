// Creating, editing and deleting boards and deleting conferences through
// the real pxserver over HTTP.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "server/data/SqlConnection.h"
#include "server/data/User.h"

#include <QElapsedTimer>
#include <QUrl>

namespace {

using namespace e2e;

using Fields = QList<std::pair<QByteArray, QByteArray>>;

// Boards 1 "main", 2 "second" (conferences 7, 8 and 9 with body files and
// an attachment) and 4 "fourth", so that the first free id is 3. Verified
// users bob (#10, manager of board 2), carol (#11), dan (#12) and mia (#13,
// moderator of conference 7); admin is the installer's administrator.
class BoardPagesE2e : public ServerTest {
protected:
    // Seeds the database and the files under `root` that the tests count on. It runs before the
    // server starts, which InterruptedDeletionE2e uses to leave folders for the start to find.
    // Changing an id, a name or a membership here shifts the numbers that the tests compare with.
    void prepare() override
    {
        // The hash is made once and shared, so the four seeded users all log in with "pw".
        const QString hash = HashPassword(QStringLiteral("pw"));
        for (auto [id, alias] : {std::pair{1, "main"}, std::pair{2, "second"}, std::pair{4, "fourth"}})
            sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (?, ?, ?, 'm@example.org', '/')"),
                {id, QString::fromLatin1(alias), QStringLiteral("Board ") + QString::fromLatin1(alias)});
        // The login is the lower-case name and the first name is the same word capitalised: "bob"
        // becomes first name "Bob" with last name "Bee". The forms then offer him as "10,Bob Bee",
        // the exact text that the tests look for.
        for (auto [id, name, last] : {std::tuple{10, "bob", "Bee"}, std::tuple{11, "carol", "Cee"}, std::tuple{12, "dan", "Dee"},
                                      std::tuple{13, "mia", "Moss"}}) {
            const QString login = QString::fromLatin1(name);
            sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID, Verified) "
                               "VALUES (?, ?, ?, ?, ?, ?, 0, 2, 1)"),
                {id, login, login.left(1).toUpper() + login.mid(1), QString::fromLatin1(last), hash,
                 login + QStringLiteral("@example.org")});
            // All four users belong to boards 1 and 2, while their own Users row names board 2. A
            // membership is therefore counted apart from the user's board in boardRows().
            for (int board : {1, 2})
                sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (?, ?)"), {board, id});
        }
        // In Security the meaning of AccessID depends on the permission: with PermissionID 2 it is
        // a board number, with 3 in the next row a conference number. Bob's row makes him manager
        // of board 2, mia's makes her moderator of conference 7.
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (10, 2, 2)"));
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (13, 3, 7)"));
        // Conference 11 lies on board 1. It is the one that has to outlive the deletion of board 2
        // and its conferences.
        for (auto [id, board, name] : {std::tuple{7, 2, "Seven"}, std::tuple{8, 2, "Eight"}, std::tuple{9, 2, "Nine"},
                                       std::tuple{11, 1, "Lobby"}})
            sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, ?, ?, 1, 10)"),
                {id, board, QString::fromLatin1(name)});
        // A message number is its conference's number with one more digit, so 70 and 71 belong to
        // conference 7 and 110 to conference 11.
        for (auto [msg, forum] : {std::pair{70, 7}, std::pair{71, 7}, std::pair{80, 8}, std::pair{90, 9}, std::pair{110, 11}}) {
            sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, Verified) VALUES (?, ?, 10, 0, 's', 1)"),
                {msg, forum});
            // The text of a message lives in a file and not in its row: message 70 of conference 7
            // gets confs/7/70.HTM. Deletion has to deal with rows and folders alike, and the tests
            // check both.
            write(QStringLiteral("confs/%1/%2.HTM").arg(forum).arg(msg), "<p>body</p>\r\n");
            sql(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID) VALUES (11, ?)"), {forum});
        }
        // The row's Location and the file written next name the same place below `root`. With the
        // two out of step, the later check that the file went with its message would prove
        // nothing.
        sql(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, CategoryID) VALUES (70, '/upload/a70.txt', 1)"));
        write(QStringLiteral("upload/a70.txt"), "attached");
        // A name the installation's files own, and a file beside the HTML folder.
        QDir().mkpath(root.filePath(QStringLiteral("HTML/help")));
        write(QStringLiteral("keep.txt"), "outside");
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }
    // Brings the server up through the base class, then logs the administrator in once per test
    // and keeps the cookies in `admin`.
    void SetUp() override
    {
        ServerTest::SetUp();
        // A failed ASSERT in the base SetUp() leaves that function alone, so the failure has to be
        // asked for here. Without this the login would be tried against a server that may not be
        // running.
        if (HasFatalFailure())
            return;
        admin = login("main", "admin", "s3cret");
        ASSERT_TRUE(admin.contains("PX-Pass=")) << admin.toStdString();
    }

    // Builds a form body from the fields in their given order, keeping repeated names such as
    // three "admins". Values are percent-encoded, names are not: alias "my board.one" gives
    // "alias=my%20board.one". The value "%2e%2e%2fkeep" goes out as "%252e%252e%252fkeep", so one
    // decoding by the server gives back the text with its percent signs.
    static QByteArray encode(const Fields& fields)
    {
        QByteArray body;
        for (const auto& [name, value] : fields)
            body += (body.isEmpty() ? "" : "&") + name + '=' + QUrl::toPercentEncoding(QString::fromUtf8(value));
        return body;
    }
    // Writes the whole request by hand in order to set the Origin header. Content-Length is the
    // body's size in bytes, so an empty body is sent with length 0.
    QByteArray postFrom(const QByteArray& target, const QByteArray& body, const QByteArray& cookies, const QByteArray& origin)
    {
        return exchange(port, "POST " + target + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nCookie: " + cookies + "\r\nOrigin: " + origin + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    // The rows that name a board or its managers and members.
    QString boardRows(int board)
    {
        // Gives four counts in one string: board rows, manager rows, memberships and users whose
        // own row names the board. "1/3/3/3" is a board with three of each, "0/0/0/0" one that
        // left nothing behind. The one arg() call fills each %1 with the same number.
        return value(QStringLiteral("SELECT (SELECT COUNT(*) FROM Boards WHERE BoardID = %1) || '/' || "
                                    "(SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = %1) || '/' || "
                                    "(SELECT COUNT(*) FROM Board_User WHERE BoardID = %1) || '/' || "
                                    "(SELECT COUNT(*) FROM Users WHERE BoardID = %1)")
                         .arg(board));
    }
    // Whether a log comes to hold `text`, waiting up to 15 s for its writer.
    bool logGets(const char* name, const QString& text) const
    {
        QElapsedTimer clock;
        clock.start();
        // The log is read anew on each round, and the time is checked after a failed look, so the
        // text is looked for at least once.
        while (!log(name).contains(text)) {
            if (clock.elapsed() > 15000)
                return false;
            QThread::msleep(50);
        }
        return true;
    }
    // The tests take a 204, an answer without a page, as the sign that a request was turned down
    // for its method, its origin or the user's rights.
    static bool is204(const QByteArray& a) { return a.startsWith("HTTP/1.0 204"); }
    bool exists(const char* relative) const { return QFileInfo::exists(root.filePath(QString::fromLatin1(relative))); }

    // A complete form for a new board. On its own it is acceptable, so a case that changes one
    // value is refused for that value and not for a missing one.
    static Fields board(const QByteArray& id, const QByteArray& alias, const Fields& more = {})
    {
        // A field's first value is the one read: the case's values go first.
        return more + Fields{{"ID", id}, {"alias", alias}, {"name", "Fresh"}, {"logoff", "/"}, {"authMode", "0"}, {"chatMode", "0"}, {"showRealNames", "True"}};
    }

    // The administrator's cookies, set by SetUp(). Tests that edit or delete a board append ";
    // PX-BoardId=" and its number to a copy.
    QByteArray admin;
};

// The cases run in order against one database: the first takes id 3, the second id 5. Most refused
// cases use id 6, which stays free, so that the id is not what they fail on.
TEST_F(BoardPagesE2e, CreatingBoards)
{
    const QByteArray form = get("/~main/addboard", admin);
    EXPECT_TRUE(form.contains("value=\"3\"")) << form.toStdString();
    EXPECT_TRUE(form.contains("<option value=\"10,Bob Bee\"")) << form.toStdString();

    // Longer than the column's limit on purpose: 150 characters go in and 100 are expected in the
    // database below.
    const QByteArray subject(150, 's');
    struct Case {
        const char* what;
        Fields fields;
        QByteArray origin;   // empty: the server's own form
        const char* shows;   // in the answer; empty for a 204
        int board;           // the board stored, or 0 for none
    };
    // The expected answers follow from how an alias is cleaned: blanks and dots drop out, so "my
    // board.one" is stored as "myboardone" and ".." comes to nothing, which counts as a missing
    // field. "SECOND" collides with board 2's "second", so case does not tell aliases apart.
    const Case cases[] = {
        {"three managers, a name with blanks and dots", board("3", "my board.one", {{"admins", "10,Bob Bee"}, {"admins", "11,Carol Cee"}, {"admins", "12,Dan Dee"}, {"notifyfrom", "<confname> at <boardname>"}, {"notifysubject", subject}}), {}, "Bob Bee, Carol Cee and Dan Dee", 3},
        {"no manager: the creator", board("5", "five"), {}, "Ada Lovelace", 5},
        {"an alias of dots only", board("6", ".."), {}, "One or more required fields are missing.", 0},
        {"a path as alias", board("6", "../.."), {}, "One or more required fields are missing.", 0},
        {"an encoded path as alias", board("6", "%2e%2e%2fkeep"), {}, "The alias is not allowed or already in use.", 0},
        {"a reserved word", board("6", "ADMIN"), {}, "The alias is not allowed or already in use.", 0},
        {"a log's name", board("6", "error"), {}, "The alias is not allowed or already in use.", 0},
        {"a shipped folder", board("6", "help"), {}, "The alias is not allowed or already in use.", 0},
        {"another board's alias", board("6", "SECOND"), {}, "The alias is not allowed or already in use.", 0},
        {"a control character", board("6", "bad\x01name"), {}, "The alias is not allowed or already in use.", 0},
        {"a script as log-off address", board("6", "six", {{"logoff", "javascript:alert(1)"}}), {}, "The log-off address must be", 0},
        {"an id in use", board("2", "six", {{"admins", "13,Mia Moss"}}), {}, "The board ID must be", 0},
        {"an unverified manager", board("6", "six", {{"admins", "99,Nobody"}}), {}, "Every manager must be a verified user.", 0},
        {"a form from another site", board("6", "six"), "http://evil.example", "", 0},
    };
    for (const Case& c : cases) {
        const QByteArray a = c.origin.isEmpty() ? post("/~main/addboard?new", encode(c.fields), admin)
                                                : postFrom("/~main/addboard?new", encode(c.fields), admin, c.origin);
        // An empty `shows` stands for a 204; otherwise the text has to be in the page. The failure
        // message starts with the case's name, as all cases share these lines.
        if (*c.shows)
            EXPECT_TRUE(a.contains(c.shows)) << c.what << "\n"
                                             << a.toStdString();
        else
            EXPECT_TRUE(is204(a)) << c.what << "\n"
                                  << a.left(300).toStdString();
    }
    // Boards 1, 2 and 4 were seeded, and 3 and 5 come from the two accepted cases. The inner query
    // sorts the ids before they are joined.
    EXPECT_EQ(value(QStringLiteral("SELECT GROUP_CONCAT(BoardID) FROM (SELECT BoardID FROM Boards ORDER BY BoardID)")),
              QStringLiteral("1,2,3,4,5"));
    // None of the refused forms for id 6 left a row behind, be it a board, a manager, a membership
    // or a user's board.
    EXPECT_EQ(boardRows(6), QStringLiteral("0/0/0/0"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE UserID = 13")), 2);   // mia on 1 and 2 only
    EXPECT_FALSE(exists("HTML/six"));
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("keep.txt"))));

    // The new board: its values as typed, escaped on the page, usable at once.
    EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 3")), QStringLiteral("myboardone"));
    EXPECT_EQ(value(QStringLiteral("SELECT NotifyFrom FROM Boards WHERE BoardID = 3")), QStringLiteral("<confname> at <boardname>"));
    EXPECT_EQ(value(QStringLiteral("SELECT LENGTH(NotifySubject) FROM Boards WHERE BoardID = 3")), QStringLiteral("100"));
    // The three 3s are bob, carol and dan. The last one shows that a manager's own Users row is
    // moved to the new board, since it named board 2 before.
    EXPECT_EQ(boardRows(3), QStringLiteral("1/3/3/3"));
    // The form for board 5 named no manager, and one manager row exists all the same: that of its
    // creator.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 5")), 1);
    // This form is accepted and takes id 6 and alias "six", so it has to come after the checks
    // that neither exists. The placeholder must appear on the page in escaped form, or the browser
    // would take it for a tag.
    const QByteArray summary = post("/~main/addboard?new", encode(board("6", "six", {{"notifyfrom", "<confname>"}})), admin);
    EXPECT_TRUE(summary.contains("&lt;confname&gt;")) << summary.toStdString();
    EXPECT_FALSE(summary.contains("<confname>"));
    EXPECT_TRUE(exists("HTML/myboardone"));
    // Asked without cookies and without a restart: the running server has to know the new alias
    // from its creation on.
    const QByteArray fresh = get("/~myboardone/login");
    EXPECT_TRUE(fresh.startsWith("HTTP/1.0 200")) << fresh.left(300).toStdString();
    EXPECT_FALSE(fresh.contains("Board not found"));
    EXPECT_TRUE(logGets("myboardone.log", QStringLiteral("/~myboardone/login")));
}

TEST_F(BoardPagesE2e, EditingABoard)
{
    // Bob logs in while he still manages the board. The same cookies are used again at the end,
    // when he no longer does.
    const QByteArray bob = login("second", "bob", "pw") + "; PX-BoardId=2";
    const QByteArray me = admin + "; PX-BoardId=2";
    QDir().mkpath(root.filePath(QStringLiteral("HTML/second")));
    // A marker in the template folder. Finding it under the new alias later shows that the folder
    // was moved with its contents and not made afresh.
    write(QStringLiteral("HTML/second/mark.txt"), "templates");

    const QByteArray form = get("/~second/editboard", me);
    EXPECT_TRUE(form.contains("value=\"second\"")) << form.toStdString();
    EXPECT_TRUE(form.contains("<option value=\"10,Bob Bee\" selected>"));
    EXPECT_TRUE(logGets("parlorix.log", QStringLiteral("editing board #2 (second)")));
    EXPECT_FALSE(is204(get("/~second/conforder?7", bob)));   // bob manages the board

    // The form that is accepted in the end. The value "0" for "admins" stands for no manager at
    // all, which takes bob's manager row away.
    const Fields edit = {{"alias", "Renamed"}, {"name", "Second"}, {"logoff", "/"}, {"authMode", "0"}, {"chatMode", "2"}, {"showRealNames", "False"}, {"admins", "0"}};
    struct Case {
        const char* what;
        Fields fields;
        QByteArray origin;
        const char* shows;
    };
    // The first case sends the very form that is saved further down, so its refusal is due to the
    // foreign origin alone.
    const Case refused[] = {
        {"a form from another site", edit, "http://evil.example", ""},
        {"no log-off address", Fields{{"alias", "Renamed"}, {"logoff", ""}, {"chatMode", "0"}}, {}, "One or more required fields are missing."},
        {"another board's alias", Fields{{"alias", "main"}, {"logoff", "/"}, {"chatMode", "0"}}, {}, "The alias is not allowed or already in use."},
        {"a path to another board as alias", Fields{{"alias", "../main"}, {"logoff", "/"}, {"chatMode", "0"}}, {}, "The alias is not allowed or already in use."},
        {"an encoded path as alias", Fields{{"alias", "%2e%2e%2fmain"}, {"logoff", "/"}, {"chatMode", "0"}}, {}, "The alias is not allowed or already in use."},
    };
    for (const Case& c : refused) {
        const QByteArray a = c.origin.isEmpty() ? post("/~second/editboard", encode(c.fields), me)
                                                : postFrom("/~second/editboard", encode(c.fields), me, c.origin);
        if (*c.shows)
            EXPECT_TRUE(a.contains(c.shows)) << c.what << "\n"
                                             << a.toStdString();
        else
            EXPECT_TRUE(is204(a)) << c.what;
        // Checked after each case, so that the message names the case that changed the board and
        // not a later one.
        EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 2")), QStringLiteral("second")) << c.what;
    }

    const QByteArray saved = post("/~second/editboard", encode(edit), me);
    EXPECT_TRUE(saved.contains("Edits have been saved!")) << saved.toStdString();
    // Alias, AuthMode and ChatMode in one string: the form sent "Renamed", 0 and 2.
    EXPECT_EQ(value(QStringLiteral("SELECT Alias || '/' || AuthMode || '/' || ChatMode FROM Boards WHERE BoardID = 2")),
              QStringLiteral("Renamed/0/2"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 2")), 0);
    EXPECT_EQ(file(QStringLiteral("HTML/Renamed/mark.txt")), QStringLiteral("templates"));
    EXPECT_FALSE(exists("HTML/second"));
    // Both names are asked for without a restart: the new alias has to work and the old one has to
    // be unknown at once.
    EXPECT_FALSE(get("/~Renamed/login").contains("Board not found"));
    EXPECT_TRUE(get("/~second/login").contains("Board not found"));
    // bob is no manager any more from his very next request on.
    EXPECT_TRUE(is204(get("/~Renamed/conforder?7", bob)));
}

TEST_F(BoardPagesE2e, DeletingConferencesAndBoards)
{
    // Mia moderates conference 7 only. Conference 8 on the same board serves to show that her
    // rights end there.
    const QByteArray mia = login("second", "mia", "pw") + "; PX-BoardId=2";
    EXPECT_TRUE(get("/~second/confdelete?7", mia).contains("Seven"));
    for (const char* refused : {"/~second/confdelete?8", "/~second/deleteconfyes?8"})
        EXPECT_TRUE(is204(get(refused, mia))) << refused;
    EXPECT_TRUE(is204(post("/~second/deleteconfyes?8", {}, mia)));
    // Conference 7 is hers, so here it is the method that is refused, and in the next line the
    // origin. A plain link must not delete anything.
    EXPECT_TRUE(is204(get("/~second/deleteconfyes?7", mia)));
    EXPECT_TRUE(is204(postFrom("/~second/deleteconfyes?7", {}, mia, "http://evil.example")));
    // Only a conference number names what goes.
    EXPECT_TRUE(post("/~second/deleteconfyes?7/../8", {}, mia).startsWith("HTTP/1.0 500"));
    // The refused requests must not have touched the files; the accepted deletion follows only
    // after this check.
    EXPECT_TRUE(exists("confs/7/70.HTM"));

    const QByteArray gone = post("/~second/deleteconfyes?7", {}, mia);
    EXPECT_TRUE(gone.contains("<b>Seven</b> has been deleted")) << gone.toStdString();
    // The five counts are added up, and as none can be negative, a sum of 0 means that each is 0:
    // the conference, its messages, its User_Forum rows, the attachment and the rights on it.
    EXPECT_EQ(value(QStringLiteral("SELECT (SELECT COUNT(*) FROM Forums WHERE ForumID = 7) + (SELECT COUNT(*) FROM Messages "
                                   "WHERE ForumID = 7) + (SELECT COUNT(*) FROM User_Forum WHERE ForumID = 7) + "
                                   "(SELECT COUNT(*) FROM MessageAttachment WHERE MsgID = 70) + "
                                   "(SELECT COUNT(*) FROM Security WHERE AccessID = 7 AND PermissionID IN (3, 4))")),
              QStringLiteral("0"));
    EXPECT_FALSE(exists("confs/7"));
    EXPECT_FALSE(exists("upload/a70.txt"));
    EXPECT_TRUE(exists("confs/8/80.HTM"));

    // Board 1 never goes.
    const QByteArray me = admin + "; PX-BoardId=1";
    EXPECT_TRUE(post("/~main/deleteboard?yes", {}, me).contains("cannot be deleted"));
    // Board 1 still has its row and no manager row. The other two counts are read at this moment
    // and not written out as numbers.
    EXPECT_EQ(boardRows(1), value(QStringLiteral("SELECT '1/0/' || (SELECT COUNT(*) FROM Board_User WHERE BoardID = 1) || '/' || "
                                                 "(SELECT COUNT(*) FROM Users WHERE BoardID = 1)")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums WHERE BoardID = 1")), 1);

    // Board 2 with its remaining conferences; asked first, deleted only when posted.
    QDir().mkpath(root.filePath(QStringLiteral("HTML/second")));
    const QByteArray other = admin + "; PX-BoardId=2";
    EXPECT_TRUE(get("/~second/deleteboard", other).contains("Delete board 2?"));
    // Even with "?yes" a GET only shows the question again; the same address has to be posted to
    // delete.
    EXPECT_TRUE(get("/~second/deleteboard?yes", other).contains("Delete board 2?"));
    EXPECT_TRUE(is204(postFrom("/~second/deleteboard?yes", {}, other, "http://evil.example")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Boards WHERE BoardID = 2")), 1);
    const QByteArray deleted = post("/~second/deleteboard?yes", {}, other);
    EXPECT_TRUE(deleted.contains("<b>second</b> has been deleted")) << deleted.toStdString();
    EXPECT_TRUE(deleted.contains("/~main\">Board main (main)</a>"));
    EXPECT_TRUE(deleted.contains("/~fourth\">Board fourth (fourth)</a>"));
    // The last 0 covers the users too: the four seeded ones had board 2 in their own rows, and
    // none may still name it.
    EXPECT_EQ(boardRows(2), QStringLiteral("0/0/0/0"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums WHERE BoardID = 2")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE ForumID IN (8, 9)")), 0);
    EXPECT_FALSE(exists("confs/8") || exists("confs/9") || exists("HTML/second"));
    EXPECT_TRUE(exists("confs/11/110.HTM") && exists("HTML") && exists("keep.txt"));
    EXPECT_TRUE(get("/~second/login").contains("Board not found"));
    // The message folders, out of the way at once, are removed behind the answer.
    QElapsedTimer clock;
    clock.start();
    const QDir confs(root.filePath(QStringLiteral("confs")));
    // Leftover folders under another name, like those of InterruptedDeletionE2e, also count as
    // entries here. Waiting ends when "11" is alone or after 15 s; the comparison that follows
    // then decides.
    while (confs.entryList(QDir::AllEntries | QDir::NoDotAndDotDot) != QStringList{QStringLiteral("11")} && clock.elapsed() < 15000)
        QThread::msleep(50);
    EXPECT_EQ(confs.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("11")});

    // A board without a template folder goes as well.
    ASSERT_FALSE(exists("HTML/fourth") && !QDir(root.filePath(QStringLiteral("HTML/fourth"))).removeRecursively());
    EXPECT_TRUE(post("/~fourth/deleteboard?yes", {}, admin + "; PX-BoardId=4").contains("<b>fourth</b> has been deleted"));
    EXPECT_EQ(boardRows(4), QStringLiteral("0/0/0/0"));
}

// A crash interrupted two deletions: the one of conference 9 before its
// rows went, the one of conference 5 after. The start puts the folder of
// conference 9 back and removes the other.
class InterruptedDeletionE2e : public BoardPagesE2e {
protected:
    void prepare() override
    {
        // The base has to come first: it writes the folder confs/9 that is renamed next, and the
        // rows of conference 9 that make the start put it back.
        BoardPagesE2e::prepare();
        ASSERT_TRUE(QDir().rename(root.filePath(QStringLiteral("confs/9")), root.filePath(QStringLiteral("confs/9.deleting.4242.9f"))));
        // No conference 5 was seeded, so nothing in the database claims this folder, and it is to
        // be removed.
        write(QStringLiteral("confs/5.deleting.4242.5e/50.HTM"), "<p>gone</p>\r\n");
    }
};

TEST_F(InterruptedDeletionE2e, TheStartPutsBackOrRemovesFoldersSetAside)
{
    // Not waited for, unlike the removal below: the folder has to be back by the time the server
    // answers, or its messages would be missing.
    EXPECT_TRUE(exists("confs/9/90.HTM"));
    EXPECT_FALSE(exists("confs/9.deleting.4242.9f"));
    // The removal runs beside the serving server.
    QElapsedTimer clock;
    clock.start();
    while (exists("confs/5.deleting.4242.5e") && clock.elapsed() < 30000)
        QThread::msleep(50);
    EXPECT_FALSE(exists("confs/5.deleting.4242.5e"));
    // The folder must not come back under its plain name either, which is what happens to that of
    // conference 9.
    EXPECT_FALSE(exists("confs/5"));
    EXPECT_TRUE(logGets("parlorix.log", QStringLiteral("conference 9, set aside by a deletion that did not end, is back")));
}

}   // namespace
