/*
 * Checks how a user is loaded, which rights he holds, how his password is verified, what state he
 * carries between requests and what the chat server is told about him. Each test gets a newly
 * seeded embedded database and a catalogue built in memory, and both describe the same boards and
 * conferences, so a change to one needs the other changed too. The fixture publishes them through
 * the globals oDatabase and oCatalog before a user is loaded, and clears the globals afterwards.
 * Tests typically set up rows with direct SQL, call a method, and compare the object as well as
 * the row. The login context is shared by all loads within a test, so a changed mode or guest flag
 * stays in force for the loads after it.
 */
#include "DataFixture.h"
#include "QtPrinters.h"

#include "platform/chatlink/ChatServerLink.h"
#include "server/chat/ConfRoom.h"
#include "server/data/ChatChannels.h"
#include "server/data/Accounts.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/ConferenceRows.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/LoginChecks.h"
#include "server/data/MailRows.h"
#include "server/data/Maintenance.h"
#include "server/data/PrivateMembers.h"
#include "server/data/User.h"
#include "server/data/UserSettings.h"
#include "server/settings/ShellState.h"

#include <functional>
#include <string_view>

namespace {

// Board 1 "main" (open) with conferences 11 (public) and 12 (private, user 5
// admitted); board 2 "other" (open) with conference 21; board 3 "closed".
// Users 1 to 7 hold one kind of right each; every password is "Secret".
enum UserIds { Admin = 1,
               Boss = 2,
               OtherBoss = 3,
               Mod = 4,
               Member = 5,
               Plain = 6,
               OtherMod = 7 };

// One hash serves all seven users, as they share the password; only the ids and names differ.
QStringList seedStatements(const QString& hash)
{
    QStringList s;
    // The position in this list fixes the user id, so the order has to match the enum above.
    const char* names[] = {"admin", "boss", "otherboss", "mod", "member", "plain", "othermod"};
    // The id is i + 1: index 3, "mod", becomes user 4, called First4 Last4. One arg call fills all
    // three %1 places, and the hash goes in last, so nothing in it can be taken for a place
    // marker.
    for (int i = 0; i < 7; ++i)
        s << QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID) "
                            "VALUES (%1, '%2', 'First%1', 'Last%1', '%3', 1)")
                 .arg(i + 1)
                 .arg(QLatin1String(names[i]))
                 .arg(hash);
    // PermissionID says which right it is and AccessID what it applies to: 1 is the system
    // administrator, 2 the manager of a board, 3 the moderator of a conference, 4 admission to a
    // private conference. The row (4, 3, 11) thus makes user 4 moderator of conference 11. User 6
    // gets no row and so has no right at all.
    s << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (1, 1, 0)")
      << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (2, 2, 1)")
      << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 2, 2)")
      << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (4, 3, 11)")
      << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (5, 4, 12)")
      << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (7, 3, 21)");
    // User 1 is left out on purpose of the rights table: it expects him to count as a member of
    // boards 1 and 2 although he has no membership row.
    for (int user : {2, 3, 4, 5, 6, 7})
        s << QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, %1)").arg(user);
    // Gives user 3 a second board, the one he manages, while his own row in Users still names
    // board 1.
    s << QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 3)");
    return s;
}

// A chat server that answers every query and records what it was sent.
class RecordingChatLink : public ChatServerLink {
public:
    // One query as the server got it: its number and the items that were in the buffer at that
    // moment.
    struct Query {
        int number;
        QStringList items;
    };
    int SetServer(int) override { return 0; }
    void ClearBuffer() override { m_items.clear(); }
    // Items arrive as UTF-8 bytes and are kept as text, so tests can compare them with ordinary
    // strings.
    int AddString(const QByteArray& item) override
    {
        m_items << QString::fromUtf8(item);
        return 1;
    }
    // The items are copied into the record, so a later ClearBuffer or AddString does not change
    // what was recorded.
    int DoQuery(int query) override
    {
        queries->push_back({query, m_items});
        return 0;
    }
    // One result is reported and CopyString gives the same text for it, which is why RegisterUser
    // is expected to return "registered".
    int GetCount() override { return 1; }
    int CopyString(int, int, QByteArray& out) override
    {
        out = "registered";
        return 0;
    }
    int CopyServerName(int, QByteArray& out) override
    {
        out = "chat";
        return 0;
    }
    // Shared, because the link itself is handed over to SetChatLink: a test keeps its own copy of
    // this pointer and can go on reading the queries.
    std::shared_ptr<std::vector<Query>> queries = std::make_shared<std::vector<Query>>();

private:
    QStringList m_items;
};

// Sets up the database, the catalogue and the login context that the tests load their users from.
class UserTest : public ::testing::Test {
protected:
    // Argon2 is slow by design, so the hash is made once for the suite and not again for each
    // test.
    static void SetUpTestSuite() { hash = new QString(HashPassword(QStringLiteral("Secret"))); }
    static void TearDownTestSuite()
    {
        delete hash;
        hash = nullptr;
    }

    void SetUp() override
    {
        // The order counts: the folder gets its rows, the database is pointed at it and opened,
        // and only then is it published. If opening fails, the ASSERT ends the set-up with
        // oDatabase not set to it.
        folder.makeEmbedded(seedStatements(*hash));
        db.setFolder(folder.dir.path());
        ASSERT_TRUE(db.OpenDB(true));
        oDatabase = &db;

        // The same ids as in the seeded rights: moderator right 11 and admission 12 belong to
        // board 1, moderator right 21 to board 2.
        addBoard(1, false, {{11, false}, {12, true}});
        addBoard(2, false, {{21, false}});
        addBoard(3, true, {});
        // Admission to the private conference is recorded in two places, here and in user 5's
        // Security row. The board has to be in the catalogue already for this lookup to find it.
        catalog.board(1)->forum(12)->authorizedUsers = {Member};
        oCatalog = &catalog;

        request = LoginContext{};
        request.remoteAddress = QStringLiteral("10.0.0.9");
        ChatServerStarted = false;
    }
    // The globals outlive the fixture, while db and catalog are destroyed with it, so pointers
    // left in place would dangle into the next test. The chat link and channels that a test
    // installed are dropped here too.
    void TearDown() override
    {
        oDatabase = nullptr;
        oCatalog = nullptr;
        ChatServerStarted = false;
        SetChatChannels(nullptr);
        SetChatLink(nullptr);
    }

    // Each pair holds a conference id and whether that conference is private. Boards and
    // conferences are keyed by their id written as decimal text, so board 2 is found under "2".
    void addBoard(quint8 id, bool closed, std::vector<std::pair<qint32, bool>> forums)
    {
        auto b = std::make_shared<CBoard>();
        b->boardId = id;
        b->closed = closed;
        for (auto [forumId, isPrivate] : forums) {
            auto f = std::make_shared<CForum>();
            f->forumId = forumId;
            f->boardId = id;
            f->isPrivate = isPrivate;
            b->forums.add(QString::number(forumId), f);
        }
        catalog.boards.add(QString::number(id), b);
    }

    // Loads with the request as it stands at the call, so a test sets the mode or the guest flag
    // first. A failed load is reported but does not stop the test, and the object is returned all
    // the same.
    std::unique_ptr<CUser> load(const QString& login)
    {
        auto u = std::make_unique<CUser>();
        EXPECT_TRUE(u->GetUserInfo(login, request)) << login.toStdString();
        return u;
    }

    // Gives the first column of the first row. A failed query or an empty result gives an invalid
    // QVariant, which toInt() turns into 0.
    QVariant scalar(const QString& sql, const QVariantList& params = {})
    {
        RecordsetPtr rs = db.OpenRecordset(sql, params);
        return rs && !rs->eof() ? rs->Field(0) : QVariant();
    }

    static QString* hash;
    // What the request the users are loaded for says of itself.
    LoginContext request;
    // Declared before db, as members are destroyed in reverse order: the database object goes
    // first and the folder with its files after it.
    DataFolder folder;
    CDatabase db;
    CParlorix catalog{CParlorix::Empty{}};
};
QString* UserTest::hash = nullptr;

// ---- rights ----

TEST_F(UserTest, UserRightsTable)
{
    struct Row {
        const char* login;
        // managerHere and moderator depend on the board the user is on, which the loop sets to 1.
        // managerOf2, moderatorOf11 and moderatorOf21 ask about a fixed board or conference. So
        // othermod is no moderator here, yet is moderator of 21.
        bool sysAdmin, managerHere, managerOf2, moderator, moderatorOf11, moderatorOf21, memberOf1, memberOf2;
        const char* visible;   // conferences of board 1 the board shows the user
    };
    const Row rows[] = {
        // login        admin  mgr(0) mgr(2) mod    mod11  mod21  mem1   mem2   visible
        {"admin", true, false, false, false, false, false, true, true, " 11 12 "},
        {"boss", false, true, false, false, false, false, true, false, " 11 12 "},
        {"otherboss", false, false, true, false, false, false, true, true, " 11 "},
        {"mod", false, false, false, true, true, false, true, false, " 11 "},
        {"member", false, false, false, false, false, false, true, false, " 11 12 "},
        {"plain", false, false, false, false, false, false, true, false, " 11 "},
        {"othermod", false, false, false, false, false, true, true, false, " 11 "},
        {"Guest", false, false, false, false, false, false, false, false, " 11 "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.login);
        request.isGuest = false;
        auto u = load(QString::fromLatin1(r.login));
        // The guest has no row that names a board and loads with board 0; the seeded users bring
        // board 1 from theirs.
        ASSERT_EQ(u->boardId, QString::fromLatin1(r.login) == QLatin1String("Guest") ? 0 : 1);
        u->boardId = 1;   // the request engine puts every user on the request's board
        // The right can be read as a value and also called as a function; the two forms have to
        // agree.
        EXPECT_EQ(bool(u->isSysAdmin), r.sysAdmin);
        EXPECT_EQ(u->isSysAdmin(), r.sysAdmin);
        EXPECT_EQ(bool(u->isManager), r.managerHere);
        // Board 0 stands for the board the user is on, so with boardId at 1 the answers for 0 and
        // 1 have to be the same.
        EXPECT_EQ(u->isManager(0), r.managerHere);
        EXPECT_EQ(u->isManager(1), r.managerHere);
        EXPECT_EQ(u->isManager(2), r.managerOf2);
        EXPECT_EQ(u->IsModerator(), r.moderator);
        EXPECT_EQ(u->IsModeratorOf(11), r.moderatorOf11);
        EXPECT_EQ(u->IsModeratorOf(21), r.moderatorOf21);
        EXPECT_EQ(u->IsMemberOfBoard(1), r.memberOf1);
        EXPECT_EQ(u->IsMemberOfBoard(2), r.memberOf2);
        // Conference 12 is private: the administrator, the manager of its board and the admitted
        // member see it, while a moderator of conference 11 does not. The list begins and ends
        // with a space, so each id stands between two spaces.
        EXPECT_EQ(catalog.board(1)->SecureForumListStr(*u), QString::fromLatin1(r.visible));
        // The list form holds the same conferences, in the same order, as
        // the catalogue's own objects.
        QString listed = QStringLiteral(" ");
        for (const auto& f : catalog.board(1)->VisibleForums(*u)) {
            EXPECT_EQ(f.get(), catalog.board(1)->forum(f->forumId));
            listed += QString::number(f->forumId) + QLatin1Char(' ');
        }
        EXPECT_EQ(listed, QString::fromLatin1(r.visible));
    }
}

// Rights are worked out from boardId at the time of asking, not fixed when the user is loaded.
// User 3 manages board 2, so the same object answers no on board 1 and yes once the field says 2.
TEST_F(UserTest, UserRightsFollowTheCurrentBoard)
{
    auto boss = load(QStringLiteral("otherboss"));
    EXPECT_FALSE(boss->isManager);
    boss->boardId = 2;
    EXPECT_TRUE(boss->isManager);
    EXPECT_TRUE(catalog.board(2)->SecureForumListStr(*boss) == QStringLiteral(" 21 "));

    auto mod = load(QStringLiteral("othermod"));
    EXPECT_FALSE(mod->IsModerator());
    mod->boardId = 2;
    EXPECT_TRUE(mod->IsModerator());

    // A board the catalogue does not hold has no conferences to moderate.
    mod->boardId = 9;
    EXPECT_FALSE(mod->IsModerator());
    // The answer is a plain no, but the missed board also leaves an entry in the error log that
    // names the method.
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("User.IsModerator")));
}

// Whom a user may manage (edit, delete, see the address of), on the board
// he is on. A manager reaches the users whose one board is his and who hold
// no right on another board; a visit, which records a membership, widens
// nothing.
TEST_F(UserTest, WhomAManagerReaches)
{
    struct Case {
        const char* actor;
        int board;   // the board the actor is on
        const char* target;
        bool reaches;
    };
    const Case cases[] = {
        {"admin", 1, "othermod", true},       {"admin", 2, "boss", true},
        {"boss", 1, "plain", true},           {"boss", 1, "mod", true},   // moderator of a conference of board 1
        {"boss", 1, "member", true},          {"boss", 1, "boss", true},  // himself
        {"boss", 1, "othermod", false},       // moderator on board 2
        {"boss", 1, "otherboss", false},      {"boss", 1, "admin", false},
        {"boss", 2, "plain", false},          // not on his board
        {"otherboss", 2, "plain", false},     {"otherboss", 2, "othermod", false},
        {"otherboss", 1, "plain", false},     {"plain", 1, "mod", false},
        {"plain", 1, "plain", true},          {"mod", 1, "plain", false},
    };
    // The conferences of the catalogue as the store holds them, where the
    // search's condition reads them.
    for (auto [forum, board] : {std::pair{11, 1}, std::pair{12, 1}, std::pair{21, 2}})
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, ?, 'c', 1, 1)"),
                             {forum, board}),
                  0);
    // Puts one expectation to three forms of the rule: MayManageUser on two objects, MaySeeAddress
    // on an id, and the SQL condition. They have to agree, so a change to one means changing the
    // others. Both users are loaded anew for each case, since the rows change between the two
    // rounds.
    const auto check = [&](const Case& c) {
        auto actor = load(QString::fromLatin1(c.actor));
        auto target = load(QString::fromLatin1(c.target));
        // Set directly and not through SetBoardId, which would record a membership and so change
        // the very thing being tested.
        actor->boardId = quint8(c.board);
        EXPECT_EQ(MayManageUser(*actor, *target), c.reaches) << c.actor << " on board " << c.board << " -> " << c.target;
        EXPECT_EQ(MaySeeAddress(*actor, target->userId), c.reaches) << c.actor << " on board " << c.board << " -> " << c.target;
        // The rule as the e-mail search puts it inside its statement.
        const BoundStatement seen = MaySeeAddressCondition(*actor);
        // The target's id comes first because its place holder stands before those of the
        // condition in the statement.
        QVariantList params{target->userId};
        params += seen.params;
        // An empty condition means no limit and adds no AND. The count is then 1 for an existing
        // user, and otherwise 1 or 0 as the condition lets him through or not.
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Users u WHERE u.UserID = ?")
                                               + (seen.sql.isEmpty() ? QString() : QStringLiteral(" AND (") + seen.sql + QLatin1Char(')')),
                                           params);
        ASSERT_TRUE(rs && !rs->eof());
        EXPECT_EQ(rs->Field(0).toInt() == 1, c.reaches) << "condition: " << c.actor << " on board " << c.board << " -> " << c.target;
    };
    // This round has to run before the visits below, as they change the result: boss reaches plain
    // here and no longer does afterwards.
    for (const Case& c : cases)
        check(c);
    // plain and mod have been to board 2: its manager gains nothing, and
    // board 1's manager leaves them to the system administrators.
    for (const char* visitor : {"plain", "mod"}) {
        CUser u;
        ASSERT_TRUE(u.GetUserInfo(QString::fromLatin1(visitor), request));
        // Board 2 is open, so no override is needed. The move adds a membership of board 2 to the
        // one of board 1, and plain and mod now belong to two boards.
        u.SetBoardId(2, false, request);
    }
    for (const Case& c : {Case{"otherboss", 2, "plain", false}, Case{"otherboss", 2, "mod", false}, Case{"boss", 1, "plain", false},
                          Case{"admin", 2, "plain", true}})
        check(c);
}

// A deleted user is out at once: his cached entries and verified login
// pairs go with his row, and nobody else's do.
TEST_F(UserTest, ADeletionForgetsTheUsersLogins)
{
    // Both users are set up alike, so member shows that the deletion of plain touches only plain.
    for (const char* login : {"plain", "member"}) {
        auto u = std::make_shared<CUser>();
        ASSERT_TRUE(u->GetUserInfo(QString::fromLatin1(login), request));
        catalog.users.add(QString::fromLatin1(login), u);
        LoginChecks::RememberVerifiedPair(QString::fromLatin1(login), QStringLiteral("Secret"), u->userId);
    }
    // The result lists the ids that were deleted, here just the one asked for.
    EXPECT_EQ(deleteUsers(db, {Plain}), std::vector<qint32>{Plain});
    // VerifiedPair gives the id of the user the pair was remembered for, or 0 when it knows no
    // such pair.
    EXPECT_EQ(LoginChecks::VerifiedPair(QStringLiteral("plain"), QStringLiteral("Secret")), 0);
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("plain")));
    EXPECT_EQ(LoginChecks::VerifiedPair(QStringLiteral("member"), QStringLiteral("Secret")), Member);
    EXPECT_TRUE(catalog.users.contains(QStringLiteral("member")));
    // The remembered pairs are kept outside the fixture, so member's would still be there for the
    // next test.
    LoginChecks::Reset();
}

TEST_F(UserTest, UserRightsAreReadAgainNotAppended)
{
    auto u = load(QStringLiteral("boss"));
    ASSERT_EQ(u->security.size(), 1);
    // A second load into the same object has to replace the rights. Boss holds one row, so
    // appending would make the size 2.
    ASSERT_TRUE(u->GetUserInfo(QStringLiteral("boss"), request));
    EXPECT_EQ(u->security.size(), 1);

    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Security WHERE UserID = ?"), {Boss}), 0);
    // Reads only the rights again. With the row gone the list has to end up empty, and the manager
    // right goes with it without a full reload.
    u->GetUserSecurity();
    EXPECT_TRUE(u->security.isEmpty());
    EXPECT_FALSE(u->isManager);
}

TEST_F(UserTest, UserCopiesAnswerForThemselves)
{
    auto admin = load(QStringLiteral("admin"));
    CUser copy(*admin);
    // Emptying the original's list shows whom each right looks at: a copy whose rights still
    // referred to the original would lose isSysAdmin here as well.
    admin->security.clear();
    EXPECT_FALSE(admin->isSysAdmin);
    EXPECT_TRUE(copy.isSysAdmin);
    EXPECT_EQ(copy.fullName(request.authMode), QStringLiteral("First1 Last1"));
    EXPECT_EQ(copy.storedPassword(), admin->storedPassword());
}

// ---- passwords ----

TEST_F(UserTest, UserPasswordHashes)
{
    const QString h = HashPassword(QStringLiteral("Tiger"));
    EXPECT_TRUE(h.startsWith(QStringLiteral("$argon2id$")));
    EXPECT_FALSE(h.contains(QStringLiteral("Tiger"), Qt::CaseInsensitive));
    EXPECT_NE(h, HashPassword(QStringLiteral("Tiger")));   // salted
    // Letter case does not count, so hashing and checking have to fold the password in the same
    // way. If that folding changed, hashes already stored would stop matching.
    EXPECT_TRUE(VerifyPassword(QStringLiteral("tIGER"), h));
    EXPECT_FALSE(VerifyPassword(QStringLiteral("Tiger2"), h));
    EXPECT_FALSE(VerifyPassword(QStringLiteral("Tiger"), QStringLiteral("Tiger")));   // not a hash
    // A null password is refused even against a valid hash.
    EXPECT_FALSE(VerifyPassword(QString(), h));
}

TEST_F(UserTest, UserCheckPasswordOutcomes)
{
    struct Case {
        const char* login;
        const char* pass;
        // 1 means the password matched, 2 that the user exists but the password is wrong, and 0
        // that there is no such login.
        qint16 result;
    };
    const Case cases[] = {
        {"plain", "Secret", 1},
        {"PLAIN", "sECRET", 1},   // login and password ignore letter case
        {"plain", "Secret!", 2},
        {"plain", "", 2},
        {"nobody", "Secret", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.login) + "/" + c.pass);
        CUser u;
        // CheckPassword takes both by reference and may shorten them, so it needs variables of its
        // own for each case.
        QString login = QString::fromLatin1(c.login), pass = QString::fromLatin1(c.pass);
        EXPECT_EQ(u.CheckPassword(login, pass), c.result);
    }
    // Only the first two cases succeed, both for plain, so his counter stands at 2; failed
    // attempts do not add to it.
    EXPECT_EQ(scalar(QStringLiteral("SELECT TotalConnects FROM Users WHERE UserID = ?"), {Plain}).toInt(), 2);
    // The two entries come from "Secret!" and the empty password. The unknown and the empty login
    // do not add one, and the password that was tried does not appear in the log.
    EXPECT_EQ(folder.events().count(QStringLiteral("Password failed")), 2);
    EXPECT_FALSE(folder.events().contains(QStringLiteral("Secret!")));
}

TEST_F(UserTest, UserCheckPasswordStampsTheRowAndVerifiesTheUser)
{
    // The starting values are chosen so that each change shows: unverified, 41 connects and a last
    // login years back.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Verified = 0, TotalConnects = 41, LastLogin = ? WHERE UserID = ?"),
                         {QDateTime(QDate(2001, 2, 3), QTime(4, 5)), Plain}),
              0);
    CUser u;
    QString login = QStringLiteral("plain"), wrong = QStringLiteral("nope");
    EXPECT_EQ(u.CheckPassword(login, wrong), 2);
    // A wrong password must not verify the user, so the flag is checked between the two attempts.
    EXPECT_EQ(scalar(QStringLiteral("SELECT Verified FROM Users WHERE UserID = ?"), {Plain}).toInt(), 0);

    // Two seconds of slack, so that a stored time that has lost its fraction of a second still
    // passes.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    QString pass = QStringLiteral("secret");
    EXPECT_EQ(u.CheckPassword(login, pass), 1);
    // 41 + 1 = 42, in the object as well as in the row. The user was not loaded first, so
    // CheckPassword sets the field itself.
    EXPECT_EQ(u.totalConnects, 42);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Verified, TotalConnects, LastLogin FROM Users WHERE UserID = ?"), {Plain});
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_NE(rs->Field(QStringLiteral("Verified")).toInt(), 0);
    EXPECT_EQ(rs->Field(QStringLiteral("TotalConnects")).toInt(), 42);
    EXPECT_GE(rs->Field(QStringLiteral("LastLogin")).toDateTime(), before);
}

TEST_F(UserTest, UserCheckPasswordShortensTheCallersValues)
{
    const QString longLogin = QString(40, QLatin1Char('a'));
    const QString longPass = QString(MaxPasswordLength, QLatin1Char('p'));   // the longest password
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, ?)"), {longLogin, HashPassword(longPass)}), 0);
    CUser u;
    // 45 characters, of which the first 40 are the stored name. The password below is three
    // characters over the limit in the same way.
    QString login = longLogin + QStringLiteral("bbbbb");
    QString pass = longPass + QStringLiteral("XYZ");
    // The shortened values are the ones compared, and the caller sees them through the references,
    // so whatever it does next uses the same login and password that were checked.
    EXPECT_EQ(u.CheckPassword(login, pass), 1);
    EXPECT_EQ(login, longLogin);
    EXPECT_EQ(pass, longPass);
}

TEST_F(UserTest, UserLegacyPlainPasswordIsHashedOnItsFirstLogin)
{
    // Puts readable text where the hash was, as in a row that has not been converted yet.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Password = 'Plain1' WHERE UserID = ?"), {Plain}), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Password = '' WHERE UserID = ?"), {Member}), 0);
    CUser u;
    QString login = QStringLiteral("plain"), wrong = QStringLiteral("Plain2");
    // A failed attempt must leave the stored text alone; only a successful login replaces it.
    EXPECT_EQ(u.CheckPassword(login, wrong), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT Password FROM Users WHERE UserID = ?"), {Plain}).toString(), QStringLiteral("Plain1"));

    // The comparison with plain text ignores letter case too, and the hash made from it accepts
    // "plain1" further down.
    QString pass = QStringLiteral("PLAIN1");
    EXPECT_EQ(u.CheckPassword(login, pass), 1);
    const QString stored = scalar(QStringLiteral("SELECT Password FROM Users WHERE UserID = ?"), {Plain}).toString();
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_TRUE(VerifyPassword(QStringLiteral("plain1"), stored));
    // From now on the hash decides.
    QString again = QStringLiteral("plain1");
    EXPECT_EQ(u.CheckPassword(login, again), 1);
    // Hashes are salted, so hashing once more would have given another string. The equal text
    // shows that the second login left the row alone.
    EXPECT_EQ(scalar(QStringLiteral("SELECT Password FROM Users WHERE UserID = ?"), {Plain}).toString(), stored);

    // An empty stored password lets nobody in.
    QString member = QStringLiteral("member"), empty;
    // Two empty strings would be equal, yet the answer is 2: the user is known, but no password
    // fits.
    EXPECT_EQ(u.CheckPassword(member, empty), 2);
}

// ---- loading ----

TEST_F(UserTest, UserLoadsFromTheDatabase)
{
    // The values differ from the defaults and cover the conversions: a NULL city loads as an empty
    // string, and Reverse = -1 loads as true because it is not 0.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Email = 'p@example.org', City = NULL, MsgsPosted = 7, Layout = 2, "
                                        "FullView = 0, Reverse = -1, Paging = 0, ChatRoom = 11, Digest = 1, BoardID = 2, "
                                        "FirstLogin = ? WHERE UserID = ?"),
                         {QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6)), Plain}),
              0);
    CUser u;
    // Left over from earlier use of the object; the load has to clear both.
    u.tree = QStringLiteral("1 2");
    u.treePos = 4;
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    ASSERT_TRUE(u.GetUserInfo(QStringLiteral("PLAIN"), request));
    // authUser keeps the login as it was typed, though the row was found without regard to letter
    // case.
    EXPECT_EQ(u.authUser, QStringLiteral("PLAIN"));
    EXPECT_EQ(u.userId, Plain);
    EXPECT_EQ(u.fullName(request.authMode), QStringLiteral("First6 Last6"));
    EXPECT_EQ(u.email, QStringLiteral("p@example.org"));
    EXPECT_EQ(u.city, QString());
    EXPECT_EQ(u.msgsPosted, 7);
    EXPECT_EQ(u.firstLogin, QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6)));
    EXPECT_GE(u.lastLogin, before);
    EXPECT_FALSE(u.fullView);
    EXPECT_EQ(u.layout, 2);
    EXPECT_TRUE(u.reverse);
    EXPECT_FALSE(u.canPage);
    EXPECT_EQ(u.chatRoom, 11);
    EXPECT_EQ(u.chatRoomsVisited, QStringLiteral(" "));
    EXPECT_EQ(u.digest, 1);
    // The board comes from the row, which the UPDATE above moved to 2.
    EXPECT_EQ(u.boardId, 2);
    EXPECT_EQ(u.tree, QString());
    EXPECT_EQ(u.treePos, 0);
    // A database user has a page queue, empty at first. A guest has none at all, which is why the
    // member is optional.
    ASSERT_TRUE(u.pages.has_value());
    EXPECT_TRUE(u.pages->isEmpty());
    EXPECT_TRUE(VerifyPassword(QStringLiteral("secret"), u.storedPassword()));

    // Loading another user by id, also during a guest's request.
    request.isGuest = true;
    CUser other;
    // With an empty login the id picks the user. The request's guest flag must not turn this into
    // a guest load, so Boss comes back with his own rights.
    ASSERT_TRUE(other.GetUserInfo(QString(), request, Boss));
    EXPECT_EQ(other.userId, Boss);
    EXPECT_TRUE(other.isManager);
}

TEST_F(UserTest, UserLoadDefaultsAndChatRefresh)
{
    struct Case {
        int stored;
        int loaded;
    };
    // Stored values 1, 5 and 9 load as 10, while 0, 10, 30 and -3 come through unchanged: the
    // minimum applies to small positive values only.
    for (const Case& c : {Case{5, 10}, Case{1, 10}, Case{9, 10}, Case{0, 0}, Case{10, 10}, Case{30, 30}, Case{-3, -3}}) {
        ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET ChatRefresh = ? WHERE UserID = ?"), {c.stored, Plain}), 0);
        CUser u;
        ASSERT_TRUE(u.GetUserInfo(QStringLiteral("plain"), request));
        EXPECT_EQ(u.chatRefresh, c.loaded) << c.stored;
        // The minimum belongs to loading; the setter takes 5 as it is.
        u.SetChatRefresh(5);
        EXPECT_EQ(u.chatRefresh, 5);
    }
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET BoardID = NULL WHERE UserID = ?"), {Plain}), 0);
    CUser u;
    ASSERT_TRUE(u.GetUserInfo(QStringLiteral("plain"), request));
    // A row without a board puts the user on board 1.
    EXPECT_EQ(u.boardId, 1);
}

TEST_F(UserTest, UserUnknownLoginFailsToLoad)
{
    CUser u;
    EXPECT_FALSE(u.GetUserInfo(QStringLiteral("ghost"), request));
    // The login is kept even though the load failed, while the id stays 0 and there is no page
    // queue. The return value is what tells the caller.
    EXPECT_EQ(u.authUser, QStringLiteral("ghost"));
    EXPECT_EQ(u.userId, 0);
    EXPECT_FALSE(u.pages.has_value());
    const QString events = folder.events();
    EXPECT_TRUE(events.contains(QStringLiteral("ERROR: GetUserInfo() Error #3021, "))) << events.toStdString();
    EXPECT_TRUE(events.contains(QStringLiteral("Failed to get data in GetUserInfo(), Login name invalid?")));
}

TEST_F(UserTest, UserGuestAndNoLoginBranches)
{
    // A guest has no row, so his display settings come from this registry key. Reverse is set to 5
    // to show that a value other than 0 counts as true.
    const QString guestKey = Registry::SubKey(QStringLiteral("Guest"));
    ValueAdd(guestKey, QStringLiteral("FullView"), Registry::DWord, 1);
    ValueAdd(guestKey, QStringLiteral("Layout"), Registry::DWord, 2);
    ValueAdd(guestKey, QStringLiteral("Reverse"), Registry::DWord, 5);

    for (const char* login : {"guest", "GUEST", "gUeSt"}) {
        SCOPED_TRACE(login);
        request.isGuest = false;
        CUser g;
        // The result converts to bool for success and says separately whether a guest was loaded.
        // Here the login name alone decides that, as the request's flag is false.
        const UserLoad load = g.GetUserInfo(QString::fromLatin1(login), request);
        ASSERT_TRUE(load);
        EXPECT_TRUE(load.isGuest);
        EXPECT_EQ(g.authUser, QString::fromLatin1(login));
        EXPECT_EQ(g.userId, 0);
        EXPECT_EQ(g.fullName(request.authMode), QStringLiteral("Guest User"));
        EXPECT_TRUE(g.fullView);
        EXPECT_EQ(g.layout, 2);
        EXPECT_TRUE(g.reverse);
        EXPECT_FALSE(g.canPage);
        EXPECT_FALSE(g.pages.has_value());
        EXPECT_EQ(g.storedPassword(), GuestPasswordPlaceholder);
        // The last argument gets a page past a user's own setting, but it does not create a queue.
        g.AddPage(QStringLiteral("admin"), QStringLiteral("hi"), true);   // no queue: ignored
        EXPECT_FALSE(g.pages.has_value());
    }

    // Without login the no-login branch wins, also for the login "guest".
    request.isGuest = false;
    // Mode 2 is the board without login. It is asked for before the name, so "guest" does not lead
    // to the guest branch here.
    request.authMode = 2;
    CUser n;
    ASSERT_TRUE(n.GetUserInfo(QStringLiteral("guest"), request));
    EXPECT_EQ(n.authUser, QStringLiteral("guest"));
    EXPECT_EQ(n.firstName, QStringLiteral("User@10.0.0.9"));

    CUser anon;
    request.passwordGiven = true;
    ASSERT_TRUE(anon.GetUserInfo(QString(), request));
    // Without a login name the address takes its place.
    EXPECT_EQ(anon.authUser, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(anon.fullName(request.authMode), QStringLiteral("User@10.0.0.9"));
    EXPECT_TRUE(anon.fullView);
    EXPECT_EQ(anon.layout, 2);
    EXPECT_TRUE(anon.storedPassword().isEmpty());   // the request's password is not kept

    // A database user's full name is the first name alone on a board without login.
    request.isGuest = false;
    request.authMode = 0;
    auto u = load(QStringLiteral("plain"));
    request.authMode = 2;
    // The mode is an argument of fullName and is not stored with the user: the object loaded under
    // mode 0 gives the first name alone when asked with mode 2.
    EXPECT_EQ(u->fullName(request.authMode), QStringLiteral("First6"));
}

// ---- state between requests ----

TEST_F(UserTest, UserSetBoardIdMovesAndRecordsMembership)
{
    auto u = load(QStringLiteral("plain"));
    // State that belongs to the old board and has to be gone after the move.
    u->chatRoom = 11;
    u->tree = QStringLiteral("5 6");
    u->showNew = true;

    u->SetBoardId(2, false, request);
    EXPECT_EQ(u->boardId, 2);
    EXPECT_EQ(u->chatRoom, 0);
    EXPECT_EQ(u->tree, QString());
    EXPECT_FALSE(u->showNew);
    EXPECT_EQ(scalar(QStringLiteral("SELECT BoardID FROM Users WHERE UserID = ?"), {Plain}).toInt(), 2);
    // Moving to the board he is already on must not add a second membership row.
    u->SetBoardId(2, false, request);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE UserID = ? AND BoardID = 2"), {Plain}).toInt(), 1);

    // A closed board: refused without membership unless overridden.
    u->chatRoom = 21;
    // A refused move changes nothing, so the chat room is still 21 afterwards, whereas a real move
    // sets it to 0.
    u->SetBoardId(3, false, request);
    EXPECT_EQ(u->boardId, 2);
    EXPECT_EQ(u->chatRoom, 21);
    // The override lets him in and also records a membership, which is why the later move to board
    // 3 works without it.
    u->SetBoardId(3, true, request);
    EXPECT_EQ(u->boardId, 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE UserID = ? AND BoardID = 3"), {Plain}).toInt(), 1);
    // He has to leave board 3 first, or the return would prove nothing.
    u->SetBoardId(1, false, request);
    u->SetBoardId(3, false, request);   // now a member
    EXPECT_EQ(u->boardId, 3);

    // Board 0 and boards the catalogue does not know are refused.
    u->SetBoardId(0, true, request);
    // Board 0 is refused even with the override.
    u->SetBoardId(9, false, request);
    EXPECT_EQ(u->boardId, 3);
    EXPECT_TRUE(folder.events().contains(
        QStringLiteral("ERROR: SetBoardId(): Attempted to set user's BoardId to 0, which was invalid")));

    // The system administrator enters closed boards.
    auto admin = load(QStringLiteral("admin"));
    // Neither a membership row nor the override is needed here; his right is enough.
    admin->SetBoardId(3, false, request);
    EXPECT_EQ(admin->boardId, 3);
}

TEST_F(UserTest, UserSetBoardIdWithoutLoginStaysInMemory)
{
    auto u = load(QStringLiteral("plain"));
    request.authMode = 2;
    // In the mode without login the object moves, but neither the Users row nor Board_User is
    // written.
    u->SetBoardId(2, false, request);
    EXPECT_EQ(u->boardId, 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT BoardID FROM Users WHERE UserID = ?"), {Plain}).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE UserID = ? AND BoardID = 2"), {Plain}).toInt(), 0);

    CUser nobody;   // user id 0
    nobody.boardId = 1;
    // With user id 0 even the override does not move the object.
    nobody.SetBoardId(2, true, request);
    EXPECT_EQ(nobody.boardId, 1);
}

TEST_F(UserTest, UserPagesKeepTheNewestFive)
{
    auto u = load(QStringLiteral("plain"));
    ASSERT_TRUE(u->canPage);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    // Six pages for a queue of five: m1 drops out, and m2 to m6 stay with the oldest first.
    for (int i = 1; i <= 6; ++i)
        u->AddPage(QStringLiteral("boss"), QStringLiteral("m%1").arg(i), false);
    QStringList msgs;
    for (const CPage& p : *u->pages) {
        msgs << p.msg;
        EXPECT_EQ(p.name, QStringLiteral("boss"));
        EXPECT_GE(p.timestamp, before);
    }
    EXPECT_EQ(msgs, (QStringList{QStringLiteral("m2"), QStringLiteral("m3"), QStringLiteral("m4"), QStringLiteral("m5"), QStringLiteral("m6")}));

    u->pages->clear();
    u->canPage = false;
    // With paging off an ordinary page is dropped. The one below has its last argument set to true
    // and gets through.
    u->AddPage(QStringLiteral("boss"), QStringLiteral("quiet"), false);
    EXPECT_TRUE(u->pages->isEmpty());
    u->AddPage(QStringLiteral("admin"), QStringLiteral("to all"), true);
    ASSERT_EQ(u->pages->size(), 1);
    EXPECT_EQ(u->pages->first().msg, QStringLiteral("to all"));

    // Reloading a cached user starts a new queue.
    ASSERT_TRUE(u->GetUserInfo(QStringLiteral("plain"), request));
    EXPECT_TRUE(u->pages->isEmpty());
}

TEST_F(UserTest, UserLastAccessAndCounters)
{
    auto u = load(QStringLiteral("plain"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    // Conference 0 gives the current time and leaves no row behind.
    EXPECT_GE(u->GetLastAccess(0), before);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM User_Forum")).toInt(), 0);

    // The first visit counts nothing as new; the next one sees today's midnight.
    EXPECT_GE(u->GetLastAccess(11), before);
    // The first visit has created the row with Flag 1. The second visit below uses the same row,
    // so the count stays at 1.
    EXPECT_EQ(scalar(QStringLiteral("SELECT Flag FROM User_Forum WHERE UserID = ? AND ForumID = 11"), {Plain}).toInt(), 1);
    EXPECT_EQ(u->GetLastAccess(11), QDateTime(QDate::currentDate(), QTime(0, 0)));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM User_Forum WHERE UserID = ?"), {Plain}).toInt(), 1);

    // With Flag 0 the stored date itself is the answer, and the same call sets Flag back to 1.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE User_Forum SET Flag = 0, LastAccessDate = ?"), {QDateTime(QDate(2020, 5, 6), QTime(7, 8))}), 0);
    EXPECT_EQ(u->GetLastAccess(11), QDateTime(QDate(2020, 5, 6), QTime(7, 8)));
    EXPECT_EQ(scalar(QStringLiteral("SELECT Flag FROM User_Forum WHERE UserID = ? AND ForumID = 11"), {Plain}).toInt(), 1);

    u->IncrementMsgsPosted();
    u->IncrementMsgsPosted();
    // The counter rises in the object and in the row together, so no reload is needed.
    EXPECT_EQ(u->msgsPosted, 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT MsgsPosted FROM Users WHERE UserID = ?"), {Plain}).toInt(), 2);

    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, 12)"), {Plain}), 0);
    EXPECT_TRUE(u->Subscribed(12));
    EXPECT_FALSE(u->Subscribed(11));

    u->SetChatRoom(21);
    EXPECT_EQ(u->chatRoom, 21);
}

// The user object keeps the visit marks it read; whatever writes a mark,
// the next answer is the one a fresh read gives.
TEST_F(UserTest, KeptVisitMarksFollowEveryWriter)
{
    for (int forumId : {11, 12})
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, 1, ?, 0, 1)"),
                             {forumId, QStringLiteral("Conf %1").arg(forumId)}),
                  0);
    // Two different fixed times, so that a changed mark can be told from an untouched one.
    const QDateTime old(QDate(2020, 5, 6), QTime(7, 8));
    const QDateTime now(QDate(2024, 1, 2), QTime(3, 4));
    auto u = load(QStringLiteral("plain"));
    // A new object that has only the id has kept nothing yet, so its answer comes from the
    // database and serves as the measure for u.
    const auto fresh = [&] {
        CUser other;
        other.userId = u->userId;
        return other.MarkedLastAccess();
    };
    struct Writer {
        const char* name;
        std::function<void()> write;
    };
    const Writer writers[] = {
        {"mark one conference read", [&] { EXPECT_EQ(MarkConferenceRead(db, Plain, 11, now), 0); }},
        {"mark the board read", [&] { EXPECT_EQ(MarkBoardRead(db, Plain, 1, now), 0); }},
        {"first visit of a conference",
         [&] {
             // A first visit needs the row to be missing. After that u is asked once, so what it
             // keeps dates from before the visit, and the visit is made through another object
             // that u knows nothing of.
             db.Execute(QStringLiteral("DELETE FROM User_Forum WHERE ForumID = 12"));
             u->MarkedLastAccess();
             CUser other;
             other.userId = Plain;
             other.GetLastAccess(12);
         }},
        {"notice settings saved", [&] { UserSettings::SaveNotify(Plain, 1, {11}); }},
        {"notice mailed", [&] { EXPECT_EQ(ClearNoticeFlag(db, Plain, 12), 0); }},
        {"private conference member removed", [&] { PrivateMembers::Save(12, 1, {}, {Plain}); }},
        {"user deleted", [&] { EXPECT_EQ(deleteUsers(db, {Plain}), std::vector<qint32>{Plain}); }},
        {"rolled back after a read inside the transaction",
         [&] {
             // The guard leaves scope without a commit, which rolls the mark back. Inside the
             // transaction u has already read the new time and must not hold on to it afterwards.
             TransactionGuard transaction(db);
             ASSERT_TRUE(transaction.active());
             EXPECT_EQ(MarkConferenceRead(db, Plain, 11, now), 0);
             EXPECT_EQ(u->MarkedLastAccess().value(11), now);
         }},
    };
    for (const Writer& w : writers) {
        // Each writer starts from the same two old marks. They are put back by id alone, so the
        // last writer still works after the one before it has deleted the user.
        ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM User_Forum")), 0);
        for (int forumId : {11, 12})
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag, LastAccessDate) "
                                                "VALUES (?, ?, 1, 1, ?)"),
                                 {Plain, forumId, old}),
                      0);
        // This read makes u keep the marks before the writer runs; without it u would have nothing
        // out of date to show.
        const QHash<qint32, QDateTime> before = u->MarkedLastAccess();
        ASSERT_EQ(before.size(), 2) << w.name;
        w.write();
        const QHash<qint32, QDateTime> expected = fresh();
        EXPECT_EQ(u->MarkedLastAccess(), expected) << w.name;
        // The name decides what is expected, so renaming the last writer means changing this line
        // too. For the others the marks have to differ from before, as a writer that did nothing
        // would pass the comparison above unnoticed.
        if (std::string_view(w.name).starts_with("rolled back"))
            EXPECT_EQ(expected, before) << w.name;
        else
            EXPECT_NE(expected, before) << w.name;
    }
}

TEST_F(UserTest, ACookieLoginIsRecordedOnTheRow)
{
    const auto row = [&] {
        return db.OpenRecordset(QStringLiteral("SELECT LastLogin, Verified, TotalConnects FROM Users WHERE UserID = 1"));
    };
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET TotalConnects = 3, Verified = 0 WHERE UserID = 1")), 0);
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9));
    // Works on the row by id, with no user loaded. Two calls take the counter from 3 to 5, and the
    // later time replaces the earlier one.
    EXPECT_TRUE(CUser::RecordCookieLogin(1, when));
    EXPECT_TRUE(CUser::RecordCookieLogin(1, when.addSecs(60)));
    RecordsetPtr rs = row();
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(QStringLiteral("LastLogin")).toDateTime(), when.addSecs(60));
    EXPECT_NE(rs->Field(QStringLiteral("Verified")).toInt(), 0);
    EXPECT_EQ(rs->Field(QStringLiteral("TotalConnects")).toInt(), 5);
    // No row has id 0, so there is nothing to record and the answer is false.
    EXPECT_FALSE(CUser::RecordCookieLogin(0, when));
}

// ---- chat server ----

TEST_F(UserTest, UserRegisterUserNeverSendsPasswords)
{
    auto link = std::make_unique<RecordingChatLink>();
    // Taken before the link is moved away, as the local pointer is empty after that.
    auto queries = link->queries;
    SetChatLink(std::move(link));
    InstallConfRoomChannels();

    auto plain = load(QStringLiteral("plain"));
    EXPECT_EQ(plain->RegisterUser(QStringLiteral("room"), 11), QString());   // no chat server started
    ChatServerStarted = true;
    // The server counts as started now, but an empty room name still sends nothing; the check
    // below covers both calls.
    EXPECT_EQ(plain->RegisterUser(QString(), 11), QString());
    EXPECT_TRUE(queries->empty());

    struct Case {
        const char* login;
        qint32 forumId;
        const char* op;
    };
    // The last item is "1" for a moderator only in his own conference: mod gets it in 11 and not
    // in 21. The manager and the administrator get it without a moderator right.
    for (const Case& c : {Case{"plain", 11, "0"}, Case{"mod", 11, "1"}, Case{"mod", 21, "0"}, Case{"boss", 21, "1"},
                          Case{"admin", 11, "1"}}) {
        SCOPED_TRACE(c.login);
        // Cleared before the load, so the count of one below also shows that loading the user sent
        // nothing.
        queries->clear();
        auto u = load(QString::fromLatin1(c.login));   // a system administrator's load sends nothing either
        EXPECT_EQ(u->RegisterUser(QStringLiteral("room"), c.forumId), QStringLiteral("registered"));
        ASSERT_EQ(queries->size(), 1u);
        EXPECT_EQ(queries->at(0).number, 55);
        // The whole list is compared: login, room and flag. A password sent along would be an
        // extra item and fail the test. The "#" is put in front of the room name on the way.
        EXPECT_EQ(queries->at(0).items, (QStringList{QString::fromLatin1(c.login), QStringLiteral("#room"), QString::fromLatin1(c.op)}));
    }
    queries->clear();
    // A room name that already starts with "#" does not get a second one.
    EXPECT_EQ(plain->RegisterUser(QStringLiteral("#room"), 11), QStringLiteral("registered"));
    EXPECT_EQ(queries->at(0).items.at(1), QStringLiteral("#room"));
}

}   // namespace
