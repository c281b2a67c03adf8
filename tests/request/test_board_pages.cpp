// Creating, editing and deleting boards; deleting conferences.
#include "RequestFixture.h"

#include "common/Async.h"
#include "server/data/Message.h"

#include <QFileInfo>

namespace {

using ::testing::AllOf;
using ::testing::Not;
using Form = QList<std::pair<QString, QString>>;

// The five boards of the request fixture stored as Boards rows (board 3
// left out, so the free ids are 3 and 6 on), the catalogue loaded from
// them, the shipped templates, and verified users: ann (#1), admin (#2, the
// system administrator), bob (#3) and mia (#5, moderator of conference 7 on
// board 2 only). Conferences 7 and 8 of board 2 have messages with body
// files and an attachment.
class BoardPagesTest : public RequestTest {
protected:
    // The steps depend on each other: the rows must be stored before the catalogue reads them, and
    // the users verified before admin logs in at the end. A failed ASSERT here skips the test
    // body, but TearDown still runs.
    void SetUp() override
    {
        RequestTest::SetUp();
        // Stored before the first ASSERT below, because TearDown reads both entries even when the
        // rest of the setup did not get through.
        kept = {MessagePath, AttachmentPath};
        // The tests look for text of the shipped pages, so the templates come from the source tree
        // and are written under the same names into the test's folder.
        for (const char* name : {"BOARDADD.HTML", "boardadded.html", "BOARDEDIT.HTML", "CONFDELETE.HTML", "BOARDDELETE.HTML"}) {
            QFile f(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + QString::fromLatin1(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
            writeTemplate(QString::fromLatin1(name), QString::fromUtf8(f.readAll()));
        }
        // The order counts: mia is inserted before the UPDATE that verifies all users, so she is
        // verified too. In Security, permission 2 with a board id makes a manager (bob on board
        // 2), and permission 3 with a conference id makes a moderator (mia on 7). Message 71 is a
        // reply to 70, so conference 7 holds a tree of two messages and conference 9 stays empty.
        const QStringList sql = {
            QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID) VALUES (5, 'mia', 'Mia', 'Moss', '%1', 2)")
                .arg(*secretHash),
            QStringLiteral("UPDATE Users SET Verified = 1"),
            QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Logoff) VALUES (1, 'main', 'Board main', '/')"),
            QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Logoff) VALUES (2, 'other', 'Board other', '/')"),
            QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Logoff, AuthMode) VALUES (4, 'browser', 'Board browser', '/', 1)"),
            QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Logoff, AuthMode) VALUES (5, 'open', 'Board open', '/', 2)"),
            QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 5)"),
            QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (5, 3, 7)"),
            QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 2, 2)"),
            QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, CreatorID, Weight) VALUES (7, 2, 'Seven', 1, 0)"),
            QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, CreatorID, Weight) VALUES (8, 2, 'Eight', 1, 0)"),
            QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, CreatorID, Weight) VALUES (9, 2, 'Nine', 1, 0)"),
            QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, CreatorID, Weight) VALUES (11, 1, 'Talk main', 1, 0)"),
            QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, ParentMsgID, Verified) VALUES (70, 7, 1, 'a', 0, 1)"),
            QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, ParentMsgID, Verified) VALUES (71, 7, 1, 'b', 70, 1)"),
            QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, ParentMsgID, Verified) VALUES (80, 8, 1, 'c', 0, 1)"),
            QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, CategoryID) VALUES (70, '/upload/a70.txt', 1)"),
            QStringLiteral("INSERT INTO User_Forum (UserID, ForumID) VALUES (1, 7)"),
            QStringLiteral("INSERT INTO User_Forum (UserID, ForumID) VALUES (1, 8)"),
            QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (1, 7)"),
        };
        for (const QString& s : sql)
            ASSERT_EQ(db.Execute(s), 0) << s.toStdString();

        // MessagePath ends in a slash and AttachmentPath does not. The joins in this class rely on
        // that, as in MessagePath + "7/70.HTM" against AttachmentPath + "/a70.txt".
        MessagePath = root + QStringLiteral("/msgs/");
        AttachmentPath = root + QStringLiteral("/upload");
        QDir(root).mkpath(QStringLiteral("upload"));
        // The body files need MessagePath to be set already. They give folder 7 two files and
        // folder 8 one, so a deletion that reaches into the neighbouring conference can be
        // noticed.
        for (const auto& [forum, msg] : {std::pair{7, 70}, std::pair{7, 71}, std::pair{8, 80}})
            ASSERT_TRUE(CMessage::WriteBodyFile(forum, msg, QStringLiteral("text")));
        // An extra file with a lower-case extension and no row in Messages. Deleting conference 7
        // must remove its folder with this file in it, which a deletion going by message ids alone
        // would leave behind.
        QFile lower(MessagePath + QStringLiteral("7/72.htm"));
        ASSERT_TRUE(lower.open(QIODevice::WriteOnly));
        lower.close();
        // The file behind the attachment row of message 70: its Location /upload/a70.txt is
        // a70.txt under AttachmentPath.
        QFile att(AttachmentPath + QStringLiteral("/a70.txt"));
        ASSERT_TRUE(att.open(QIODevice::WriteOnly));
        att.close();

        // Drops the boards the base fixture put into memory, so that afterwards the catalogue
        // holds just what the table holds: boards 1, 2, 4 and 5.
        catalog.boards.clear();
        catalog.GetBoards();
        ASSERT_EQ(catalog.boards.count(), 4);
        // Logging in needs the boards loaded and the user verified, so this comes last.
        admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    }
    void TearDown() override
    {
        Async::waitForIdle();   // a folder removal handed to a worker ends before the folder goes
        // Both paths outlive a single test. Without this, later tests would go on pointing into
        // this test's folder.
        MessagePath = kept[0];
        AttachmentPath = kept[1];
        RequestTest::TearDown();
    }

    // Sends the form as a POST and returns the whole answer, status line included. With an empty
    // origin no ORIGIN header is sent at all, which the server accepts as a post from its own
    // pages; a foreign origin must be refused.
    QString post(const QString& path, const Form& form, const QString& cookie, const QString& origin = QString())
    {
        Req r;
        r.path = path;
        r.method = QStringLiteral("POST");
        r.form = form;
        r.cookie = cookie;
        if (!origin.isEmpty())
            r.headers = {{QStringLiteral("ORIGIN"), origin}};
        return serve(r);
    }
    // Status 204 is how the server turns down a request in these tests: no page and no error text.
    // It works because the answer begins with its status line.
    static bool noResponse(const QString& a) { return a.startsWith(QStringLiteral("HTTP/1.0 204")); }
    // Gives -1 for a failed query or one without rows, so a broken statement cannot pass for an
    // expected count of 0.
    int count(const QString& sql)
    {
        RecordsetPtr rs = db.OpenRecordset(sql);
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    }
    QString value(const QString& sql)
    {
        RecordsetPtr rs = db.OpenRecordset(sql);
        return rs && !rs->eof() ? rs->Field(0).toString() : QStringLiteral("<none>");
    }
    // A form that is valid as it stands. The extra fields go to the end, which suits new names
    // such as admins, but a second value for a field already here is not read there: to override
    // one, a caller has to prepend it. Without an admins field no manager is chosen.
    Form newBoard(const QString& id, const QString& alias, const Form& extra = {})
    {
        Form f = {{QStringLiteral("ID"), id}, {QStringLiteral("alias"), alias}, {QStringLiteral("name"), QStringLiteral("New one")}, {QStringLiteral("logoff"), QStringLiteral("http://example.com/")}, {QStringLiteral("authMode"), QStringLiteral("0")}, {QStringLiteral("chatMode"), QStringLiteral("2")}, {QStringLiteral("showRealNames"), QStringLiteral("True")}};
        return f + extra;
    }

    // The cookie header of the system administrator, logged in on board 1.
    QString admin;
    // The paths as they were before the test: MessagePath at 0, AttachmentPath at 1.
    QStringList kept;
};

TEST_F(BoardPagesTest, CreationFormOffersTheFirstFreeIdAndVerifiedUsers)
{
    // Boards 1, 2, 4 and 5 exist, so the first free id is the gap at 3 and not the 6 after the
    // highest.
    const QString form = serve(QStringLiteral("/~main/addboard"), admin);
    EXPECT_THAT(form, Contains("value=\"3\""));
    // An option's value is the user id, a comma and the full name. The admins fields posted by the
    // other tests have the same form.
    EXPECT_THAT(form, Contains("<option value=\"1,First1 Last1\" selected>First1 Last1 (ann)"));
    EXPECT_THAT(form, Contains("<option value=\"5,Mia Moss\">Mia Moss (mia)"));
    // Only a system administrator; a submission only as a post from here.
    EXPECT_TRUE(noResponse(serve(QStringLiteral("/~main/addboard"), loginCookies(QStringLiteral("main"), QStringLiteral("bob")))));
    // A GET of the form's action only shows the form.
    EXPECT_THAT(serve(QStringLiteral("/~main/addboard?new"), admin), AllOf(Contains("value=\"3\""), Not(Contains("required"))));
    // The form itself is valid and the cookies are the administrator's, so only the foreign origin
    // can be the cause of the refusal. The row count below shows that nothing was stored.
    EXPECT_TRUE(noResponse(post(QStringLiteral("/~main/addboard?new"), newBoard(QStringLiteral("3"), QStringLiteral("x")), admin,
                                QStringLiteral("http://evil.example"))));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Boards")), 4);
}

// Each case spoils one thing in an otherwise valid form, so the expected message shows which check
// stopped it. The tables are counted once after all cases, and one stored row from any of them
// would show.
TEST_F(BoardPagesTest, CreationChecksEverythingBeforeStoringAnything)
{
    // The id and alias go into the standard form, extra overrides or adds fields, and message is a
    // part of the page that must come back.
    struct Case {
        const char* id;
        const char* alias;
        Form extra;
        const char* message;
    };
    // Spaces and dots are dropped from an alias, so ".." becomes empty and counts as a missing
    // field. "Main" differs from board 1's alias only in case and is still taken. The case with id
    // 2 names a manager on purpose: if managers were stored before the id is checked, board 2
    // would gain a member and a right, and the counts at the end would differ.
    const Case cases[] = {
        {"3", "..", {}, "One or more required fields are missing."},
        {"3", "ADMIN", {}, "The alias is not allowed or already in use."},
        {"3", "error", {}, "The alias is not allowed or already in use."},
        {"3", "chat-x", {}, "The alias is not allowed or already in use."},
        {"3", "Main", {}, "The alias is not allowed or already in use."},
        {"3", "help", {}, "The alias is not allowed or already in use."},
        {"2", "fresh", {{QStringLiteral("admins"), QStringLiteral("1,First1 Last1")}}, "The board ID must be"},
        {"0", "fresh", {}, "The board ID must be"},
        {"3", "fresh", {{QStringLiteral("admins"), QStringLiteral("99,Nobody")}}, "Every manager must be a verified user."},
        {"3", "fresh", {{QStringLiteral("chatMode"), QStringLiteral("7")}}, "The chat mode must be"},
        {"3", "fresh", {{QStringLiteral("showRealNames"), QStringLiteral("maybe")}}, "Show real names must be"},
        // The manager's address: one address the mail can go to.
        {"3", "fresh", {{QStringLiteral("manager"), QStringLiteral("vic@example.test,att@evil.test")}}, "not a list"},
        {"3", "fresh", {{QStringLiteral("manager"), QStringLiteral("Vic <vic@example.test>")}}, "angle brackets"},
        {"3", "fresh", {{QStringLiteral("manager"), QStringLiteral("\"q\"@example.test")}}, "in quotes"},
        {"3", "fresh", {{QStringLiteral("manager"), QStringLiteral("vic@[127.0.0.1]")}}, "address literal"},
    };
    // A board's templates live in a folder under HTML named after its alias. This one makes the
    // name help already taken there.
    QDir(root).mkpath(QStringLiteral("HTML/help"));
    for (const Case& c : cases) {
        Form f = newBoard(QString::fromLatin1(c.id), QString::fromLatin1(c.alias));
        // Later values of a field are not read: put the case's first.
        for (const auto& e : c.extra)
            f.prepend(e);
        EXPECT_THAT(post(QStringLiteral("/~main/addboard?new"), f, admin), Contains(c.message)) << c.alias << " " << c.id;
    }
    // Still the four boards of the setup.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Boards")), 4);
    // Two is the number of memberships before the cases ran, so neither board 2 nor the new id 3
    // has gained one.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE BoardID IN (2, 3)")), 2);
    // The one row is bob's right on board 2.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2")), 1);
}

TEST_F(BoardPagesTest, NewBoardIsStoredWithItsManagersAndUsableAtOnce)
{
    // Longer than the 100 characters that are kept of a notification subject; the stored value is
    // compared with the first 100 below.
    const QString subject = QString(150, QLatin1Char('s'));
    const QString page = post(QStringLiteral("/~main/addboard?new"),
                              newBoard(QStringLiteral("3"), QStringLiteral("my board.one"),
                                       {{QStringLiteral("admins"), QStringLiteral("1,First1 Last1")},
                                        {QStringLiteral("admins"), QStringLiteral("3,First3 Last3")},
                                        {QStringLiteral("admins"), QStringLiteral("5,Mia Moss")},
                                        {QStringLiteral("notifyfrom"), QStringLiteral("<confname> at <boardname>")},
                                        {QStringLiteral("notifysubject"), subject}}),
                              admin);
    // The names are taken from the three admins fields and joined with commas and a final "and".
    EXPECT_THAT(page, Contains("First1 Last1, First3 Last3 and Mia Moss"));
    // Escaped on the page only. The row keeps the plain angle brackets, as the next checks of
    // NotifyFrom show.
    EXPECT_THAT(page, Contains("&lt;confname&gt; at &lt;boardname&gt;"));
    EXPECT_THAT(page, Contains("JavaScript (Parlorix Internal)"));
    // "my board.one" loses its space and its dot. The cleaned alias is also what names the folder
    // and what the catalogue and the addresses use below.
    EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 3")), QStringLiteral("myboardone"));
    EXPECT_EQ(value(QStringLiteral("SELECT NotifyFrom FROM Boards WHERE BoardID = 3")), QStringLiteral("<confname> at <boardname>"));
    EXPECT_EQ(value(QStringLiteral("SELECT NotifySubject FROM Boards WHERE BoardID = 3")), subject.left(100));
    // A chosen manager gets three things: the right on board 3, membership in it, and board 3 as
    // his current board. Three managers therefore give three rows in each of these counts.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 3")), 3);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE BoardID = 3")), 3);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Users WHERE BoardID = 3")), 3);
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/HTML/myboardone")).isDir());
    // Nothing reloads the catalogue here, so the request itself must have added the board. The
    // ASSERT also guards the access to board 3 on the next line.
    ASSERT_TRUE(catalog.BoardExists(3));
    EXPECT_EQ(catalog.board(3)->alias, QStringLiteral("myboardone"));
    // [BOARDBAD] is what an address with an unknown alias leads to, so its absence means the new
    // alias is found at once.
    EXPECT_THAT(serve(QStringLiteral("/~myboardone/login")), Not(Contains("[BOARDBAD]")));

    // No manager chosen: the creator is the one manager.
    EXPECT_THAT(post(QStringLiteral("/~main/addboard?new"), newBoard(QStringLiteral("6"), QStringLiteral("six")), admin),
                Contains("First2 Last2"));
    // User 2 is admin, who sent the form; the right is for him alone.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 6 AND UserID = 2")), 1);
}

// A board made with no manager chosen is its creator's to manage by his
// right alone: he does not become its member, and his current board stays
// the one he works from. He reaches and manages it as system administrator.
TEST_F(BoardPagesTest, TheCreatorOfABoardWithoutManagersStaysWhereHeIs)
{
    // Read before the request, since the board must leave this value as it is. Managers chosen in
    // the form, in contrast, are moved to the new board.
    const QString before = value(QStringLiteral("SELECT BoardID FROM Users WHERE UserID = 2"));
    EXPECT_THAT(post(QStringLiteral("/~main/addboard?new"), newBoard(QStringLiteral("6"), QStringLiteral("six")), admin),
                Contains("First2 Last2"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 6 AND UserID = 2")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE BoardID = 6")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT BoardID FROM Users WHERE UserID = 2")), before);

    // The login goes to the new board itself, so this also shows that he gets in without a
    // Board_User row.
    EXPECT_THAT(serve(QStringLiteral("/~six/editboard"), loginCookies(QStringLiteral("six"), QStringLiteral("admin"))),
                Contains("value=\"six\""));
}

TEST_F(BoardPagesTest, EditingStoresSettingsRenamesTheFolderAndReplacesManagers)
{
    // The rename needs a folder under the old alias to move.
    QDir(root).mkpath(QStringLiteral("HTML/other"));
    const QString cookies = loginCookies(QStringLiteral("other"), QStringLiteral("admin"));
    // bob manages board 2 and logs in before the edit, so he has an entry in the cache that still
    // carries the right he is about to lose.
    const QString bob = loginCookies(QStringLiteral("other"), QStringLiteral("bob"));
    const QString form = serve(QStringLiteral("/~other/editboard"), cookies);
    EXPECT_THAT(form, Contains("value=\"other\""));
    EXPECT_THAT(form, Contains("<option value=\"3,First3 Last3\" selected>"));
    // Makes sure that users are cached at this point. Otherwise the later check on bob would pass
    // without any entry having been dropped.
    ASSERT_TRUE(catalog.users.count() >= 2);

    // The alias has to stay first, because it is changed through index 0 further down. The value 0
    // for admins chooses nobody, so saving takes bob's right away and leaves board 2 without a
    // manager row.
    const Form edit = {{QStringLiteral("alias"), QStringLiteral("Renamed")}, {QStringLiteral("name"), QStringLiteral("Other <b>")}, {QStringLiteral("logoff"), QStringLiteral("/bye")}, {QStringLiteral("authMode"), QStringLiteral("0")}, {QStringLiteral("chatMode"), QStringLiteral("1")}, {QStringLiteral("showRealNames"), QStringLiteral("0")}, {QStringLiteral("admins"), QStringLiteral("0")}};
    // Neither a GET carrying the fields in its query string nor a login
    // form that continues here with them stores anything: both show the form.
    Req get;
    // The same kind of values as in the form, but in the address of a GET. The page must still
    // show the stored alias.
    get.path = QStringLiteral("/~other/editboard?alias=Renamed&logoff=%2Fbye&admins=0");
    get.method = QStringLiteral("GET");
    get.cookie = cookies;
    EXPECT_THAT(serve(get), AllOf(Contains("value=\"other\""), Not(Contains("Edits have been saved!"))));
    Req login;
    login.path = QStringLiteral("/~other/login");
    // The login's fields stand before the edit's because both have one called name and the first
    // value is read. In the other order the login would be tried for a user "Other <b>". The field
    // hidden says where to go on after the login.
    login.form = Form{{QStringLiteral("name"), QStringLiteral("admin")}, {QStringLiteral("pass"), QStringLiteral("Secret")}, {QStringLiteral("hidden"), QStringLiteral("/editboard")}}
        + edit;
    EXPECT_THAT(serve(login), AllOf(Contains("value=\"other\""), Not(Contains("Edits have been saved!"))));
    // Checked before the real post, so that a change made by one of the two requests above is not
    // hidden by it.
    EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 2")), QStringLiteral("other"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 2")), 1);
    const QString saved = post(QStringLiteral("/~other/editboard"), edit, cookies);
    EXPECT_THAT(saved, Contains("Edits have been saved!"));
    // The name is escaped when the page shows it.
    EXPECT_THAT(saved, Contains("Other &lt;b&gt;"));
    EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 2")), QStringLiteral("Renamed"));
    EXPECT_EQ(value(QStringLiteral("SELECT AuthMode FROM Boards WHERE BoardID = 2")), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT ChatMode FROM Boards WHERE BoardID = 2")), QStringLiteral("1"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 2")), 0);
    // The old folder is moved, not copied: the new name exists and the old one is gone.
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/HTML/Renamed")).isDir());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/HTML/other")));
    // The old alias stops working with the save, without a restart or a reload from the test.
    EXPECT_THAT(serve(QStringLiteral("/~other/list")), Contains("[BOARDBAD]"));
    // bob lost the right: his cache entry went, so his next request reads it again.
    EXPECT_TRUE(noResponse(serve(QStringLiteral("/~Renamed/conforder"), bob)));

    // An alias of another board is refused, nothing stored.
    Form taken = edit;
    // Board 1 is called main; aliases are compared without regard to case.
    taken[0].second = QStringLiteral("MAIN");
    EXPECT_THAT(post(QStringLiteral("/~Renamed/editboard"), taken, cookies), Contains("The alias is not allowed"));
    EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 2")), QStringLiteral("Renamed"));

    // So is a manager's address that is more than one address; one with an
    // internationalised domain is kept in its ASCII form.
    const QString manager = value(QStringLiteral("SELECT Manager FROM Boards WHERE BoardID = 2"));
    // The rest of the form was accepted before, so the refusal comes from the address alone. The
    // manager read beforehand must still be in the row afterwards.
    EXPECT_THAT(post(QStringLiteral("/~Renamed/editboard"), Form{{QStringLiteral("manager"), QStringLiteral("boss@example.test; att@evil.test")}} + edit, cookies),
                Contains("The manager's e-mail address is refused. Give one e-mail address, not a list of addresses."));
    EXPECT_EQ(value(QStringLiteral("SELECT Manager FROM Boards WHERE BoardID = 2")), manager);
    EXPECT_THAT(post(QStringLiteral("/~Renamed/editboard"), Form{{QStringLiteral("manager"), QStringLiteral(" boss@ex\u00e4mple.test ")}} + edit, cookies),
                Contains("Edits have been saved!"));
    EXPECT_EQ(value(QStringLiteral("SELECT Manager FROM Boards WHERE BoardID = 2")), QStringLiteral("boss@xn--exmple-cua.test"));
}

TEST_F(BoardPagesTest, EveryLoginModeCanBeChosenOnCreationAndOnEditing)
{
    struct Case {
        const char* mode;
        const char* summary;
    };
    // The posted number and the word the confirmation page uses for that mode.
    const Case cases[] = {{"0", "Cookie"}, {"1", "Basic"}, {"2", "None"}};
    // Board 3 would be free as well, but 4 and 5 are taken. Starting at 6 gives three free ids in
    // a row: 6, 7 and 8, for made0, made1 and made2.
    int id = 6;
    for (const Case& c : cases) {
        const QString alias = QStringLiteral("made") + QLatin1String(c.mode);
        Form f = newBoard(QString::number(id), alias);
        // The standard form already has authMode 0 and the first value counts, so this one must go
        // in front. Appended, it would leave each board at mode 0.
        f.prepend({QStringLiteral("authMode"), QLatin1String(c.mode)});
        EXPECT_THAT(post(QStringLiteral("/~main/addboard?new"), f, admin), Contains(c.summary)) << c.mode;
        EXPECT_EQ(value(QStringLiteral("SELECT AuthMode FROM Boards WHERE BoardID = %1").arg(id)), QLatin1String(c.mode));
        ASSERT_TRUE(catalog.BoardExists(quint8(id)));
        // The row and the board in memory must agree, since requests are answered from the
        // catalogue.
        EXPECT_EQ(int(catalog.board(id)->authMode), QString::fromLatin1(c.mode).toInt());
        ++id;
    }

    // Editing board 2, a cookie-login board before every case.
    const Form edit = {{QStringLiteral("alias"), QStringLiteral("other")}, {QStringLiteral("logoff"), QStringLiteral("/")},
                       {QStringLiteral("chatMode"), QStringLiteral("0")}, {QStringLiteral("showRealNames"), QStringLiteral("False")},
                       {QStringLiteral("admins"), QStringLiteral("0")}};
    for (const Case& c : cases) {
        // Each round starts from cookie login. The previous round may have left basic login or
        // none, where the cookie login two lines below is not what the board expects. The
        // statement changes only the table, so the catalogue has to be read again after it.
        ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Boards SET AuthMode = 0 WHERE BoardID = 2")), 0);
        catalog.GetBoards();
        const QString cookies = loginCookies(QStringLiteral("other"), QStringLiteral("admin"));
        const QString page = post(QStringLiteral("/~other/editboard"), Form{{QStringLiteral("authMode"), QLatin1String(c.mode)}} + edit, cookies);
        EXPECT_THAT(page, Contains("Edits have been saved!")) << c.mode;
        // The page after saving shows the new mode as the chosen one, not the mode the request
        // came in under.
        EXPECT_THAT(page, Contains(QStringLiteral("name=\"authMode\" type=\"radio\" value=\"%1\" checked").arg(QLatin1String(c.mode)).toUtf8())) << c.mode;
        EXPECT_EQ(value(QStringLiteral("SELECT AuthMode FROM Boards WHERE BoardID = 2")), QLatin1String(c.mode));
        EXPECT_EQ(int(catalog.board(2)->authMode), QString::fromLatin1(c.mode).toInt());
    }
}

// Board 5 has no login. Its login section (mode, closed, e-mail check, ...)
// changes only for the system administrator proven by his login cookies; a
// save by anybody else who gets that far says what it left as it was.
TEST_F(BoardPagesTest, ABoardWithoutLoginTakesItsLoginSectionOnlyFromTheCookieProvenAdministrator)
{
    // With the e-mail check on, all three values of the login section differ from what the form
    // below asks for, so a partial change would show as well.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Boards SET EmailVerify = 1 WHERE BoardID = 5")), 0);
    catalog.GetBoards();
    // Joins the three values into one text: mode 2, not closed and e-mail check on read as 2/0/1.
    const QString loginSection = QStringLiteral("SELECT AuthMode || '/' || Private || '/' || EmailVerify FROM Boards WHERE BoardID = 5");
    // Cookie login, closed, no e-mail check.
    const Form edit = {{QStringLiteral("alias"), QStringLiteral("open")}, {QStringLiteral("name"), QStringLiteral("Open again")},
                       {QStringLiteral("logoff"), QStringLiteral("/")}, {QStringLiteral("authMode"), QStringLiteral("0")},
                       {QStringLiteral("chatMode"), QStringLiteral("0")}, {QStringLiteral("showRealNames"), QStringLiteral("False")},
                       {QStringLiteral("closed"), QStringLiteral("1")}, {QStringLiteral("admins"), QStringLiteral("0")}};

    // The administrator by a checked basic login, his entry cached: without
    // login that is the visitor of his address, who changes nothing.
    ASSERT_TRUE(catalog.users.contains(QStringLiteral("admin")));
    Req basic;
    basic.path = QStringLiteral("/~open/editboard");
    basic.method = QStringLiteral("POST");
    basic.user = QStringLiteral("admin");
    basic.pass = QStringLiteral("Secret");
    basic.form = edit;
    EXPECT_TRUE(noResponse(serve(basic)));
    // The name is outside the login section. That it has not changed either shows that the whole
    // save was refused and not just a part of it.
    EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Boards WHERE BoardID = 5")), QStringLiteral("Board open"));
    EXPECT_EQ(value(loginSection), QStringLiteral("2/0/1"));

    // Cookies that prove nobody, or somebody else, get nothing.
    const QString forged = QStringLiteral("PX-User=admin; PX-Pass=") + QString(64, QLatin1Char('a'));
    // Each set of cookies is tried on the form, on the administration page and on a save, since
    // each of these has to refuse by itself.
    for (const QString& cookies : {forged, QStringLiteral("PX-User=admin"), loginCookies(QStringLiteral("main"), QStringLiteral("ann"))}) {
        EXPECT_TRUE(noResponse(serve(QStringLiteral("/~open/editboard"), cookies))) << cookies.toStdString();
        EXPECT_TRUE(noResponse(serve(QStringLiteral("/~open/admin"), cookies))) << cookies.toStdString();
        EXPECT_TRUE(noResponse(post(QStringLiteral("/~open/editboard"), edit, cookies))) << cookies.toStdString();
    }
    EXPECT_EQ(value(loginSection), QStringLiteral("2/0/1"));

    // His login cookies, with no cached entry of his: he is himself on the
    // board, and the login section changes.
    catalog.users.remove(QStringLiteral("admin"));
    EXPECT_FALSE(noResponse(serve(QStringLiteral("/~open/admin"), admin)));
    const QString form = serve(QStringLiteral("/~open/editboard"), admin);
    EXPECT_THAT(form, Contains("name=\"authMode\" type=\"radio\" value=\"2\" checked"));
    const QString saved = post(QStringLiteral("/~open/editboard"), edit, admin);
    // The note about values left as they were belongs to a save by somebody else; for him it must
    // be missing.
    EXPECT_THAT(saved, AllOf(Contains("Edits have been saved!"), Not(Contains("left as it was"))));
    // From 2/0/1 to 0/1/0: mode 0 and closed 1 are in the form, and the e-mail check goes off
    // because the form has no field for it, as with an unticked box.
    EXPECT_EQ(value(loginSection), QStringLiteral("0/1/0"));
    EXPECT_EQ(int(catalog.board(5)->authMode), 0);
}

TEST_F(BoardPagesTest, ABoardKeepsItsOwnAliasButNoBoardTakesAReservedOne)
{
    // Board 1 as every installation makes it: alias "admin".
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Boards SET Alias = 'admin' WHERE BoardID = 1")), 0);
    // The alias was changed in the table only; until this reload the addresses with ~admin would
    // not find the board.
    catalog.GetBoards();
    QDir(root).mkpath(QStringLiteral("HTML/admin"));
    const QString cookies = loginCookies(QStringLiteral("admin"), QStringLiteral("admin"));
    const Form form = {{QStringLiteral("alias"), QStringLiteral("admin")}, {QStringLiteral("name"), QStringLiteral("Our board")},
                       {QStringLiteral("logoff"), QStringLiteral("/")}, {QStringLiteral("authMode"), QStringLiteral("0")},
                       {QStringLiteral("chatMode"), QStringLiteral("2")}, {QStringLiteral("showRealNames"), QStringLiteral("False")},
                       {QStringLiteral("admins"), QStringLiteral("0")}};
    // The alias is a reserved word, yet it passes because it is the one the board already has.
    // Without that exception a board like this could not save any other setting.
    EXPECT_THAT(post(QStringLiteral("/~admin/editboard"), form, cookies), Contains("Edits have been saved!"));
    EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Boards WHERE BoardID = 1")), QStringLiteral("Our board"));
    EXPECT_EQ(value(QStringLiteral("SELECT ChatMode FROM Boards WHERE BoardID = 1")), QStringLiteral("2"));

    // A changed alias, and another board's, meet the reserved words.
    for (const char* alias : {"Admin", "stats", "chat-1"}) {
        Form changed = form;
        changed[0].second = QLatin1String(alias);
        EXPECT_THAT(post(QStringLiteral("/~admin/editboard"), changed, cookies), Contains("The alias is not allowed")) << alias;
    }
    const QString other = loginCookies(QStringLiteral("other"), QStringLiteral("admin"));
    Form taken = form;
    // For board 2 the word is not its own alias, so the exception does not help it, however it is
    // written.
    taken[0].second = QStringLiteral("ADMIN");
    EXPECT_THAT(post(QStringLiteral("/~other/editboard"), taken, other), Contains("The alias is not allowed"));
    EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 1")), QStringLiteral("admin"));
    EXPECT_EQ(value(QStringLiteral("SELECT Alias FROM Boards WHERE BoardID = 2")), QStringLiteral("other"));
}

TEST_F(BoardPagesTest, SavingABoardKeepsItsConferencesLiveState)
{
    QDir(root).mkpath(QStringLiteral("HTML/other"));
    const QString cookies = loginCookies(QStringLiteral("other"), QStringLiteral("admin"));
    // The copy of the shared pointer keeps the conference alive through the saves. That makes the
    // comparison of addresses below sound: a new object could not sit at the same address by
    // chance.
    const std::shared_ptr<CForum> seven = *catalog.board(2)->forums.find(QStringLiteral("7"));
    // A chat line put straight into memory with no row written by the test, so it survives only if
    // the conference object does.
    auto line = std::make_shared<CChat>();
    line->Create(1, 7, 0, QStringLiteral("still here"), QStringLiteral("ann"), QString());
    seven->chat.add(line);
    // Loads the messages of the conference, so there is a loaded tree that the save could throw
    // away.
    seven->ConfirmLoad();
    ASSERT_TRUE(seven->msgsLoaded);
    // Just a value that can be recognised again after the save.
    seven->chatSpotCount = 4;

    // The first save must post the present setting, because a change of it makes the message trees
    // be read again.
    const bool realNames = catalog.board(2)->showRealNames;
    // showRealNames has to stay at index 5, where the second save flips it.
    Form edit = {{QStringLiteral("alias"), QStringLiteral("other")}, {QStringLiteral("name"), QStringLiteral("Renamed board")},
                 {QStringLiteral("logoff"), QStringLiteral("/")}, {QStringLiteral("authMode"), QStringLiteral("0")},
                 {QStringLiteral("chatMode"), QStringLiteral("2")},
                 {QStringLiteral("showRealNames"), realNames ? QStringLiteral("True") : QStringLiteral("False")},
                 {QStringLiteral("admins"), QStringLiteral("3,First3 Last3")}};
    ASSERT_THAT(post(QStringLiteral("/~other/editboard"), edit, cookies), Contains("Edits have been saved!"));
    CBoard& board = *catalog.board(2);
    EXPECT_EQ(board.name, QStringLiteral("Renamed board"));
    // Conferences 7, 8 and 9: none lost, none added twice.
    ASSERT_EQ(board.forums.count(), 3);
    // The same object and not an equal one. The checks after it show that its contents were not
    // reset either.
    EXPECT_EQ(board.forums.find(QStringLiteral("7"))->get(), seven.get());
    EXPECT_EQ(seven->chat.count(), 1);
    EXPECT_EQ(seven->chat.at(0).message, QStringLiteral("still here"));
    EXPECT_TRUE(seven->msgsLoaded);
    EXPECT_EQ(seven->chatSpotCount, 4);
    // Messages 70 and 71.
    EXPECT_EQ(seven->msgCount, 2);

    // Authors named otherwise: the trees are read again, the room stays.
    edit[5].second = realNames ? QStringLiteral("False") : QStringLiteral("True");
    ASSERT_THAT(post(QStringLiteral("/~other/editboard"), edit, cookies), Contains("Edits have been saved!"));
    EXPECT_EQ(catalog.board(2)->forums.find(QStringLiteral("7"))->get(), seven.get());
    // Only the loaded tree is given up, since it was built under the other naming. The object and
    // its chat line stay.
    EXPECT_FALSE(seven->msgsLoaded);
    EXPECT_EQ(seven->chat.count(), 1);
}

// mia's right covers conference 7 and not 8 on the same board, so each step is tried on both where
// it matters, and the refusals come before the one deletion that counts.
TEST_F(BoardPagesTest, ModeratorDeletesHisConferenceWithItsRowsAndFiles)
{
    const QString mia = loginCookies(QStringLiteral("other"), QStringLiteral("mia"));
    EXPECT_THAT(serve(QStringLiteral("/~other/confdelete?7"), mia), Contains("Delete conference Seven?"));
    EXPECT_TRUE(noResponse(serve(QStringLiteral("/~other/confdelete?8"), mia)));
    EXPECT_TRUE(noResponse(serve(QStringLiteral("/~other/deleteconfyes?7"), mia)));   // a GET
    EXPECT_TRUE(noResponse(post(QStringLiteral("/~other/deleteconfyes?8"), {}, mia)));
    // The refused requests have left the files alone and logged no deletion.
    EXPECT_TRUE(QFileInfo::exists(MessagePath + QStringLiteral("7/70.HTM")));
    EXPECT_THAT(folder.events(), Not(Contains("deleted conference #")));

    EXPECT_THAT(post(QStringLiteral("/~other/deleteconfyes?7"), {}, mia), Contains("<b>Seven</b> has been deleted"));
    // One line in the log for one deletion, although several tables and files are involved.
    EXPECT_EQ(folder.events().count(QStringLiteral("deleted conference #")), 1);
    EXPECT_THAT(folder.events(), Contains("deleted conference #7"));
    // The deletion clears every table that refers to the conference, including mia's own moderator
    // row. The attachment row has no conference id and is looked up by its message.
    for (const char* sql : {"SELECT COUNT(*) FROM Messages WHERE ForumID = 7", "SELECT COUNT(*) FROM Forums WHERE ForumID = 7",
                            "SELECT COUNT(*) FROM User_Forum WHERE ForumID = 7", "SELECT COUNT(*) FROM User_Lists WHERE ForumId = 7",
                            "SELECT COUNT(*) FROM Security WHERE AccessID = 7 AND PermissionID IN (3, 4)",
                            "SELECT COUNT(*) FROM MessageAttachment WHERE MsgID = 70"})
        EXPECT_EQ(count(QString::fromLatin1(sql)), 0) << sql;
    // The neighbour's subscription and, below, its body file must survive.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM User_Forum WHERE ForumID = 8")), 1);
    // The whole folder is gone, with the file 72.htm that no message row knew of.
    EXPECT_FALSE(QFileInfo::exists(MessagePath + QStringLiteral("7")));
    EXPECT_FALSE(QFileInfo::exists(AttachmentPath + QStringLiteral("/a70.txt")));
    EXPECT_TRUE(QFileInfo::exists(MessagePath + QStringLiteral("8/80.HTM")));
    EXPECT_FALSE(catalog.board(2)->ForumExists(QStringLiteral("7")));
    // Asked again, the conference is no more.
    EXPECT_THAT(serve(QStringLiteral("/~other/confdelete?7"), admin), Contains("There is no conference 7"));
}

TEST_F(BoardPagesTest, AFailedConferenceDeletionKeepsRowsAndFiles)
{
    // The last table of the deletion is gone: the statement fails after the
    // files were set aside and the first rows deleted.
    const QString cookies = loginCookies(QStringLiteral("other"), QStringLiteral("admin"));
    // The catalogue still has conference 7 in memory, so the request passes its checks and fails
    // only when it comes to the tables.
    ASSERT_EQ(db.Execute(QStringLiteral("DROP TABLE Forums")), 0);
    EXPECT_THAT(post(QStringLiteral("/~other/deleteconfyes?7"), {}, cookies), Contains("HTTP/1.0 500"));
    // Both messages are back although their deletion had already run, so the statements must be
    // undone together. The same goes for the files: a row without its file, or a file without its
    // row, would be left otherwise.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE ForumID = 7")), 2);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM MessageAttachment WHERE MsgID = 70")), 1);
    EXPECT_TRUE(QFileInfo::exists(MessagePath + QStringLiteral("7/70.HTM")));
    EXPECT_TRUE(QFileInfo::exists(AttachmentPath + QStringLiteral("/a70.txt")));
    // The conference leaves the catalogue only once the tables have let it go.
    EXPECT_TRUE(catalog.board(2)->ForumExists(QStringLiteral("7")));
}

TEST_F(BoardPagesTest, BoardDeletionRemovesAllItsConferencesButNeverBoardOne)
{
    // Board 1 is refused even to the system administrator, both when asking and, below, when
    // confirming by post.
    EXPECT_THAT(serve(QStringLiteral("/~main/deleteboard"), admin), Contains("cannot be deleted"));
    // The block starts whole whatever the template's line ends.
    EXPECT_THAT(post(QStringLiteral("/~main/deleteboard?yes"), {}, admin), Contains("<html><body><p>Board 1 is"));
    EXPECT_TRUE(catalog.BoardExists(1));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums WHERE BoardID = 1")), 1);

    QDir(root).mkpath(QStringLiteral("HTML/other"));
    const QString cookies = loginCookies(QStringLiteral("other"), QStringLiteral("admin"));
    // A GET of the confirmation, and a post from another site, delete nothing.
    const QString asked = serve(QStringLiteral("/~other/deleteboard?yes"), cookies);
    // The word yes in the address is not enough. By GET it brings up the question again, with a
    // form whose target is the same address.
    EXPECT_THAT(asked, Contains("Delete board 2?"));
    EXPECT_THAT(asked, Contains("/~other/deleteboard?yes\">"));
    // Both attempts above must leave the board in the catalogue before the real deletion is sent.
    EXPECT_TRUE(noResponse(post(QStringLiteral("/~other/deleteboard?yes"), {}, cookies, QStringLiteral("http://evil.example"))));
    EXPECT_TRUE(catalog.BoardExists(2));
    const QString page = post(QStringLiteral("/~other/deleteboard?yes"), {}, cookies);
    EXPECT_THAT(page, Contains("<b>other</b> has been deleted"));
    // The page goes on with links to the boards that remain, and the deleted one must not be among
    // them.
    EXPECT_THAT(page, Contains("/~main\">Board main (main)</a><p>"));
    EXPECT_THAT(page, Not(Contains("(other)")));
    // Beyond the board's own rows this covers the messages of all its conferences, bob's manager
    // right, and users such as mia who had board 2 as their current board: nobody may be left
    // pointing at it.
    for (const char* sql : {"SELECT COUNT(*) FROM Forums WHERE BoardID = 2", "SELECT COUNT(*) FROM Boards WHERE BoardID = 2",
                            "SELECT COUNT(*) FROM Messages WHERE ForumID IN (7, 8, 9)",
                            "SELECT COUNT(*) FROM Board_User WHERE BoardID = 2",
                            "SELECT COUNT(*) FROM Security WHERE PermissionID = 2 AND AccessID = 2",
                            "SELECT COUNT(*) FROM Users WHERE BoardID = 2"})
        EXPECT_EQ(count(QString::fromLatin1(sql)), 0) << sql;
    EXPECT_FALSE(catalog.BoardExists(2));
    EXPECT_FALSE(QFileInfo::exists(MessagePath + QStringLiteral("7")));
    EXPECT_FALSE(QFileInfo::exists(MessagePath + QStringLiteral("8")));
    // The template folder goes with the board, just as it is made and renamed with it.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/HTML/other")));
    // A board without a template folder goes as well.
    ASSERT_TRUE(QDir(root + QStringLiteral("/HTML/browser")).removeRecursively());
    // Board 4 uses basic login, so the administrator sends name and password with the request
    // instead of cookies.
    Req basic;
    basic.path = QStringLiteral("/~browser/deleteboard?yes");
    basic.method = QStringLiteral("POST");
    basic.user = QStringLiteral("admin");
    basic.pass = QStringLiteral("Secret");
    EXPECT_THAT(serve(basic), Contains("<b>browser</b> has been deleted"));
    EXPECT_FALSE(catalog.BoardExists(4));
}

}   // namespace
