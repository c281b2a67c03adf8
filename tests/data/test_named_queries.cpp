/*
 * Checks a table of named SQL queries by running them on a small board with known ids, times and
 * rights, and comparing the rows that come back. SetUp fills the store anew before each
 * parameterised test and keeps the generated ids in fx, which must be filled before any
 * expectation can be written. Query results come through q(), and col() and joined() turn one
 * column into text that is compared with ids() or a literal. The later tests go one step further,
 * through member lists, private members and sign-in, which build on the same tables. Times are
 * relative to the current day, so the expected values are computed by the same helpers that stored
 * them.
 */
#include "StoreFixture.h"
#include "QtPrinters.h"
#include "server/data/MemberDirectory.h"
#include "server/data/NamedQuery.h"
#include "server/data/PrivateMembers.h"
#include "server/data/User.h"

#include <QDateTime>
#include <QSet>

#include <memory>

// The named queries run against both stores from one small board fixture:
// the embedded SQLite file and the PostgreSQL database of the test cluster.

namespace {

// Reads the date at the moment of the call. An expected today(9, 15) equals the stored one only
// while build() and the check fall on the same day.
QDateTime today(int hour, int minute) { return QDateTime(QDate::currentDate(), QTime(hour, minute)); }
// Noon is fixed so that two calls with the same number give the same instant. A row stored with
// daysAgo(1) therefore lies exactly on a limit of daysAgo(1), not somewhere near it.
QDateTime daysAgo(int days) { return QDateTime(QDate::currentDate().addDays(-days), QTime(12, 0)); }

// Keeps a null apart from an empty text, which would otherwise both print as nothing. Expectations
// for a missing author or description rely on the "<null>" mark.
QString text(const QVariant& v) { return v.isNull() ? QStringLiteral("<null>") : v.toString(); }

// Builds the expected side for joined(): {3, 12} becomes "3,12" without blanks, in the order
// given. An empty list gives an empty string, equal to the QString() used where no row is
// expected.
QString ids(std::initializer_list<qint64> list)
{
    QStringList out;
    for (qint64 id : list)
        out << QString::number(id);
    return out.join(QLatin1Char(','));
}

// The conference list as the board builds it: " 1 2 3 ".
QString confList(std::initializer_list<qint64> list)
{
    // The leading blank matters: with it each id has a blank on both sides, the first and last
    // included. {3, 12} becomes " 3 12 ", in which " 12 " can be found but " 2 " cannot.
    QString out = QStringLiteral(" ");
    for (qint64 id : list)
        out += QString::number(id) + QLatin1Char(' ');
    return out;
}

// The ids the fixture handed out.
struct Fixture {
    // Rows of Users. After build() the ghost id no longer has a row there, but messages, a
    // conference, a membership and a private right still carry it.
    qint64 admin = 0, manager = 0, mod = 0, priv = 0, pending = 0, obrien = 0, percent = 0, inject = 0, asa = 0,
           ghost = 0;
    qint64 general = 0, news = 0, secret = 0, quiet = 0, lounge = 0, guestbook = 0;
    qint64 m1 = 0, m2 = 0, m3 = 0, m4 = 0, m5 = 0, m6 = 0, m7 = 0, m8 = 0, m9 = 0, m10 = 0, g1 = 0, g2 = 0, g3 = 0;
    // Rows of Users_Msgs, not of Users. The UserID of a guest book message refers to these, so the
    // same number may also belong to an unrelated row of Users.
    qint64 anon = 0, visitor = 0;
};

// googletest makes a new object and calls SetUp for each test, so fx belongs to one test alone and
// a test may change rows without regard to the others.
class NamedQueriesTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // A skip or a fatal failure inside the base SetUp only leaves that method. Without this
        // check build() would go on to work with a store that may not be there.
        if (stopped())
            return;
        // A failed ASSERT in exec() returns from exec() only, and build() carries on with the next
        // row. This line makes the failure visible here, and googletest then leaves out the test
        // body instead of reporting wrong rows.
        ASSERT_NO_FATAL_FAILURE(build());
    }

    // Execute answers 0 on success. ASSERT needs a function that returns void, which is why this
    // one reports nothing to its caller.
    void exec(const QString& sql, const QVariantList& params)
    {
        ASSERT_EQ(db->Execute(sql, params), 0) << sql.toStdString();
    }
    // idColumn names the column whose generated value comes back. The check is an EXPECT because
    // ASSERT cannot be used in a function with a result; after a failed insert the test is marked
    // as failed and goes on with the id it got.
    qint64 insert(const QString& sql, const QVariantList& params, const QString& idColumn)
    {
        const qint64 id = db->Insert(sql, params, idColumn);
        EXPECT_GT(id, 0) << sql.toStdString();
        return id;
    }

    // The order of the parameters is not that of the columns, so take care when adding one.
    // verified is stored as given: -1 and 1 both count as verified, 0 does not. homeBoard sets
    // only Users.BoardID; membership is a separate row in Board_User, and some users differ in the
    // two. An omitted city is stored as null.
    qint64 user(const QString& login, const QString& first, const QString& last, const QString& email, int verified,
                int homeBoard, const QDateTime& firstLogin, const QDateTime& lastLogin, int connects, int posted,
                const QVariant& city = QVariant())
    {
        return insert(QStringLiteral("INSERT INTO Users (Name, FirstName, LastName, Email, Password, City, MsgsPosted,"
                                     " FirstLogin, LastLogin, TotalConnects, BoardID, Verified)"
                                     " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                      {login, first, last, email, QStringLiteral("$argon2id$stand-in"), city, posted, firstLogin,
                       lastLogin, connects, homeBoard, verified},
                      QStringLiteral("UserID"));
    }
    // Conferences are listed by weight first and by name within one weight. isPrivate is 0 for an
    // open conference and -1 for a private one.
    qint64 forum(int board, const QString& name, int weight, int isPrivate, qint64 creator)
    {
        return insert(QStringLiteral("INSERT INTO Forums (BoardID, Name, Weight, Private, CreatorID) VALUES (?, ?, ?, ?, ?)"),
                      {board, name, weight, isPrivate, creator}, QStringLiteral("ForumID"));
    }
    // A parent of 0 starts a topic, any other value is the id of the message answered. Inserting a
    // message does not touch the author's MsgsPosted, so the top ten lists follow the numbers
    // given to user(), not the messages below.
    qint64 message(qint64 forumId, qint64 author, qint64 parent, const QString& subject, const QDateTime& posted,
                   int verified)
    {
        return insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, ParentMsgId, Subject, PostDate, Verified)"
                                     " VALUES (?, ?, ?, ?, ?, ?)"),
                      {forumId, author, parent, subject, posted, verified}, QStringLiteral("MsgID"));
    }
    // The statement is read as Latin-1, so text beyond ASCII belongs in the parameters and not in
    // the SQL.
    void row(const char* sql, const QVariantList& params) { exec(QString::fromLatin1(sql), params); }

    // Two boards; board 1 with conferences (one private, one whose creator
    // was deleted), board 2 with a lounge and a guest book of authors without
    // login. Users of every right, one unverified, one deleted author, and
    // logins that would break a pasted statement.
    void build()
    {
        // The order of the steps follows the ids: users first, since conferences need a creator,
        // then conferences, then messages, then what hangs on them. Deleting the ghost user must
        // come last, as the rows above still need his id.
        Fixture& f = fx;
        // The board ids are set by hand and used as plain 1 and 2 in the tests. The capital M and
        // the small a show the sort order: by character code "Main" would come before "annex",
        // ignoring case it comes after.
        row("INSERT INTO Boards (BoardID, Name, Alias) VALUES (?, ?, ?)", {1, QStringLiteral("Main"), QStringLiteral("main")});
        row("INSERT INTO Boards (BoardID, Name, Alias) VALUES (?, ?, ?)", {2, QStringLiteral("annex"), QStringLiteral("annex")});

        f.admin = user("Admin", "Ada", "Admin", "ada@example.org", -1, 1, daysAgo(30), today(11, 0), 50, 5, "Boston");
        // The small "bob" sorts after "Carol" by character code and before it when case is
        // ignored. His 7 posts equal those of the moderator, which tests how ties are ordered, and
        // his first login today makes him one of the new users.
        f.manager = user("manager", "bob", "Manager", "bob@example.org", 1, 1, today(8, 0), today(9, 0), 30, 7);
        f.mod = user("mod", "Carol", "moderator", "carol@example.org", -1, 1, daysAgo(10), daysAgo(2), 20, 7);
        f.priv = user("priv", "Dave", "Private", "dave@example.org", -1, 1, daysAgo(10), today(10, 0), 10, 1);
        // Unverified, yet with the most posts (50) and connects (99) and with both logins today. A
        // query that forgot to test Verified would put her on top of the lists and raise the
        // counts.
        f.pending = user("pending", "Eve", "Unverified", "eve@example.org", 0, 1, today(8, 30), today(10, 30), 99, 50);
        f.obrien = user("O'Brien", "Fiona", "O'Brien", "fiona@example.org", -1, 2, daysAgo(3), daysAgo(1), 3, 2);
        f.percent = user("50% o'clock", "Gus", "Percent", "gus@example.org", 1, 2, daysAgo(3), daysAgo(1), 2, 0);
        // Home board 9 has no row in Boards, though he is a member of board 2. Lists by membership
        // show him, lists and counts by home board 9 must stay empty.
        f.inject = user("x' OR '1'='1", "Hal", "Injection", "hal@example.org", -1, 9, daysAgo(3), daysAgo(1), 1, 0);
        f.asa = user(QStringLiteral("Åsa"), QStringLiteral("Åsa"), QStringLiteral("Öberg"), "asa@example.org", -1, 2,
                     today(8, 45), today(12, 0), 4, 3);
        f.ghost = user("ghost", "Gone", "Away", "ghost@example.org", -1, 1, daysAgo(20), daysAgo(20), 5, 2);

        // General and Quiet share weight 2, so their order is decided by name. News is created
        // second but has weight 1 and comes first, which tells sorting by weight from the order of
        // insertion.
        f.general = forum(1, "General", 2, 0, f.admin);
        f.news = forum(1, "News", 1, 0, f.ghost);
        f.secret = forum(1, "Secret", 3, -1, f.admin);
        f.quiet = forum(1, "Quiet", 2, 0, f.mod);
        f.lounge = forum(2, "Lounge", 1, 0, f.obrien);
        f.guestbook = forum(2, "Guestbook", 2, 0, f.obrien);

        // The times are chosen around the visits below: the administrator opens General at 9:30,
        // after m1 at 9:15 and before m2 at 9:45. Six messages fall on today: m1, m2, m4 and m6 on
        // board 1, m8 and g2 on board 2.
        f.m1 = message(f.general, f.admin, 0, "Welcome to Parlorix", today(9, 15), -1);
        f.m2 = message(f.general, f.manager, f.m1, "Re: Welcome to Parlorix", today(9, 45), 1);
        f.m3 = message(f.general, f.ghost, f.m1, "Re: welcome from beyond", daysAgo(5), -1);
        f.m4 = message(f.general, f.pending, 0, "Welcome? Waiting for approval", today(10, 5), 0);
        f.m5 = message(f.news, f.admin, 0, "News of the week", daysAgo(3), 1);
        f.m6 = message(f.news, f.mod, f.m5, "Re: News of the week", today(11, 30), -1);
        f.m7 = message(f.secret, f.priv, 0, "Secret welcome", daysAgo(1), -1);
        f.m8 = message(f.lounge, f.obrien, 0, "Welcome to the lounge", today(8, 10), 1);
        f.m9 = message(f.lounge, f.percent, f.m8, "100% sure", daysAgo(2), -1);
        // Partner of m9 for the wildcard test. With an unescaped percent sign the search text "0%
        // s" would match "1000 sure" too, since "0", some characters and " s" all occur in it;
        // taken literally it matches only "100% sure".
        f.m10 = message(f.lounge, f.inject, f.m8, "1000 sure", daysAgo(2), -1);

        f.anon = insert(QStringLiteral("INSERT INTO Users_Msgs (Name, Email) VALUES (?, ?)"),
                        {QStringLiteral("Anon Author"), QStringLiteral("anon@example.org")}, QStringLiteral("UserID"));
        f.visitor = insert(QStringLiteral("INSERT INTO Users_Msgs (Name, Email) VALUES (?, ?)"),
                           {QStringLiteral("Visitor"), QStringLiteral("visitor@example.org")}, QStringLiteral("UserID"));
        f.g1 = message(f.guestbook, f.anon, 0, "Guest book opened", daysAgo(4), -1);
        f.g2 = message(f.guestbook, f.visitor, f.g1, "Signed", today(8, 20), -1);
        f.g3 = message(f.guestbook, 999, f.g1, "Orphan entry", daysAgo(1), -1);   // no Users_Msgs row

        // In place of the kinds a fresh store starts with.
        row("DELETE FROM AttachmentCategories", {});
        // The category ids 1 to 3 are handed out here, because the attachments below name them as
        // plain numbers. The sequence Image, Document, Archive is the reverse of the alphabet, so
        // a list sorted by name would not pass.
        int kind = 0;
        for (const char* cat : {"Image", "Document", "Archive"})
            row("INSERT INTO AttachmentCategories (CategoryID, Name, Image) VALUES (?, ?, ?)",
                {++kind, QString::fromLatin1(cat), QString::fromLatin1(cat).toLower() + QStringLiteral(".gif")});
        // m1 has two attachments, so a join that returned one row per attachment would show it
        // twice in the message list. The one of m5 has a null description.
        const char* attach = "INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) VALUES (?, ?, ?, ?)";
        row(attach, {f.m1, QStringLiteral("/upload/1/a.png"), QStringLiteral("screen shot"), 1});
        row(attach, {f.m1, QStringLiteral("/upload/1/b.pdf"), QStringLiteral("manual"), 2});
        row(attach, {f.m5, QStringLiteral("/upload/5/c.zip"), QVariant(), 3});
        row(attach, {f.g1, QStringLiteral("/upload/g/d.png"), QStringLiteral("cover"), 1});

        // What AccessID points to depends on PermissionID: 1 is the system administrator with
        // access 0, 2 a manager with a board id, 3 a moderator and 4 a private member, both with a
        // conference id.
        const char* security = "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, ?, ?)";
        row(security, {f.admin, 1, 0});
        row(security, {f.manager, 2, 1});
        row(security, {f.manager, 2, 1});   // a duplicate right
        row(security, {f.mod, 3, f.general});
        row(security, {f.priv, 4, f.secret});
        row(security, {f.priv, 4, f.secret});
        // This right stays behind when its user is deleted at the end, so the list of private
        // members has to cope with a holder who has no row in Users.
        row(security, {f.ghost, 4, f.secret});

        const char* member = "INSERT INTO Board_User (BoardID, UserID) VALUES (?, ?)";
        // Eve's membership is there twice.
        for (qint64 u : {f.admin, f.manager, f.mod, f.priv, f.pending, f.pending, f.ghost})
            row(member, {1, u});
        // The manager is a member here as well, while his home board and his managing right are
        // those of board 1. He shows whether a query goes by membership, home board or right.
        for (qint64 u : {f.obrien, f.percent, f.inject, f.asa, f.manager})
            row(member, {2, u});

        // News was opened four days ago, before m5 of three days ago, so both its messages are
        // new. The visit to the lounge is older than its messages but belongs to board 2, and must
        // not show in the counts of board 1. Secret has no row at all, which means never opened.
        const char* visit = "INSERT INTO User_Forum (UserID, ForumID, Notify, LastAccessDate) VALUES (?, ?, ?, ?)";
        row(visit, {f.admin, f.general, -1, today(9, 30)});
        row(visit, {f.admin, f.news, 0, daysAgo(4)});
        row(visit, {f.admin, f.quiet, 0, daysAgo(1)});
        row(visit, {f.admin, f.lounge, 0, daysAgo(9)});
        row(visit, {f.manager, f.general, 1, daysAgo(10)});

        row("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, ?)", {f.admin, f.general});
        row("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, ?)", {f.manager, f.news});

        // The author of m3, creator of News and holder of a private right leaves.
        row("DELETE FROM Users WHERE UserID = ?", {f.ghost});
    }

    // A query that fails gives an empty pointer and marks the test as failed with the text of the
    // error log. The test still runs on, so callers must check the pointer before they use it.
    RecordsetPtr q(const QString& name, const QVariant& q1 = QVariant(), const QVariant& q2 = QVariant(),
                   const QVariant& q3 = QVariant())
    {
        RecordsetPtr rs = db->Query(name, q1, q2, q3);
        EXPECT_TRUE(rs) << name.toStdString() << " failed: " << folder.errors().toStdString();
        return rs;
    }

    // One column of every row, in row order ("<null>" for an empty value).
    static QStringList column(CRecordset& rs, const QString& name)
    {
        // Goes to the first row before and after reading. Several columns can therefore be read
        // from one record set in turn, and a Field() call that follows reads the first row.
        QStringList out;
        for (rs.MoveFirst(); !rs.eof(); rs.MoveNext())
            out << text(rs.Field(name));
        rs.MoveFirst();
        return out;
    }
    QStringList col(const QString& name, const QString& field, const QVariant& q1 = QVariant(),
                    const QVariant& q2 = QVariant(), const QVariant& q3 = QVariant())
    {
        RecordsetPtr rs = q(name, q1, q2, q3);
        // A failed query yields a text no expectation uses, so the comparison fails as well
        // instead of a null pointer being followed.
        return rs ? column(*rs, field) : QStringList{QStringLiteral("<query failed>")};
    }
    QString joined(const QString& name, const QString& field, const QVariant& q1 = QVariant(),
                   const QVariant& q2 = QVariant(), const QVariant& q3 = QVariant())
    {
        // No rows give an empty string. So does a single row with an empty text, but a null shows
        // as "<null>" and cannot be taken for a missing row.
        return col(name, field, q1, q2, q3).join(QLatin1Char(','));
    }

    // A user as a page has him: his rights read, on `board`.
    std::unique_ptr<CUser> searcher(qint64 userId, int board)
    {
        // Sets the ids directly instead of signing in, which would need a password.
        // GetUserSecurity comes last because it needs userId to be set to know whose rights to
        // read.
        auto u = std::make_unique<CUser>();
        u->userId = qint32(userId);
        u->boardId = quint8(board);
        u->GetUserSecurity();
        return u;
    }

    Fixture fx;
};

// ---- the table itself ----

TEST(NamedQueryTable, FiftySixDistinctNamesWithTheirTokensInEveryText)
{
    // Needs no store and so is a plain TEST. The total is written out: adding or removing a query
    // means changing it here and the list of cases in the next test.
    const auto& all = NamedQueries();
    EXPECT_EQ(all.size(), 56u);
    QSet<QString> names;
    for (const NamedQuery& nq : all) {
        // Names are compared in lower case because the lookup ignores case; two names that differ
        // only in case would hide one another.
        EXPECT_FALSE(names.contains(nq.name.toLower())) << nq.name.toStdString();
        names.insert(nq.name.toLower());
        // Compares addresses, not contents: the lookup has to return the entry inside the table
        // itself, whatever the case of the name asked for.
        EXPECT_EQ(FindNamedQuery(nq.name.toUpper()), &nq);
        for (const QString& text : {nq.embedded, nq.server}) {
            if (text.isEmpty())
                continue;
            // In SQL double quotes mark identifiers. PostgreSQL then matches their case exactly,
            // and SQLite may read an unknown one as a string, so the two stores could differ
            // without any error.
            EXPECT_FALSE(text.contains(QLatin1Char('"'))) << nq.name.toStdString();
            for (const QString& token : nq.tokens) {
                EXPECT_TRUE(text.contains(token)) << nq.name.toStdString() << " lacks " << token.toStdString();
                // A token straight after a single quote would stand inside a string literal, where
                // SQL sees plain text and no parameter.
                EXPECT_FALSE(text.contains(QLatin1Char('\'') + token)) << nq.name.toStdString() << ": quoted token";
            }
        }
        // Table and key go together: an entry has both or neither.
        EXPECT_EQ(nq.table.isEmpty(), nq.key.isEmpty()) << nq.name.toStdString();
    }
}

// ---- every name, on both stores ----

TEST_P(NamedQueriesTest, EveryNameRunsWithItsColumnsAndRows)
{
    const Fixture& f = fx;
    // Expected columns: names in order, "*Table" for all columns of a table,
    // "*Table-Col" without one of them. A second list when the server differs.
    struct Case {
        QString name;
        QVariantList args;
        QString columns;
        // Left empty when both stores return the same columns in the same order.
        QString serverColumns;
        int rows;
        // -1 means that rows holds for both stores. Since the test is for 0 or more, a server
        // count of 0 could also be given.
        int serverRows = -1;
    };
    const QString userList = QStringLiteral("UserID,Name,FirstName,LastName,City,State,Country,FirstLogin");
    const QString names4 = QStringLiteral("UserID,FirstName,LastName,Name");
    const QString count = QStringLiteral("nCount");
    // The last number is how many rows come back, not the number a query counts: MessageCount
    // returns one row that holds 3. ListUsersPrivate gives 2, the private member and the deleted
    // user, although the member's right is stored twice. The pattern written "%\\%%" reaches the
    // store as %\%%, any text around a literal percent sign, and finds one login.
    const Case cases[] = {
        {"ListBoards", {}, "*Boards", {}, 2},
        {"GetBoardById", {2}, "*Boards", {}, 1},
        {"ListForums", {1}, "ForumName,*Forums-Name,FirstName,LastName,Name", {}, 4},
        {"GetForumById", {f.secret}, "*Forums", {}, 1},
        {"LastPostDate", {f.general}, "LastPostDate", {}, 1},
        {"ListCategories", {}, "*AttachmentCategories", {}, 3},
        {"ListMessages", {f.general}, "MsgID,ForumID,UserID,ParentMsgId,ViaEmail,Subject,PostDate,Verified,TimesRead,Anonymous,FirstName,LastName,"
                                      "Email,Attachments,Name",
         "MsgID,ForumID,UserID,ParentMsgId,ViaEmail,Subject,PostDate,Verified,TimesRead,Anonymous,FirstName,LastName,"
         "Email,Name,Attachments",
         4},
        {"ListMessages2", {f.guestbook}, "MsgID,Email,Name,UserID,ParentMsgId,ViaEmail,Subject,PostDate,Verified,TimesRead,Anonymous,Attachments", "MsgID,ForumID,UserID,ParentMsgId,ViaEmail,Subject,PostDate,Verified,TimesRead,Anonymous,Email,Name,Attachments", 2, 3},
        {"GetMsgById", {f.m1}, "*Messages", {}, 1},
        {"GetMsgByIdVerbose", {f.m1}, "*Messages,FirstName,LastName,Email,BoardID,AutoVerify,Name", {}, 1},
        {"GetMsgByIdVerbose2", {f.g1}, "*Messages,Email,BoardID,AutoVerify,Name", {}, 1},
        {"MessageCount", {f.general}, count, {}, 1},
        {"messagenewcount", {f.general, daysAgo(1)}, count, {}, 1},
        {"MessagesNewCountAll", {f.admin, 1}, "nCount,ForumID", {}, 2},
        {"MessagesNewCount", {f.admin, 1}, "nCount,ForumID", {}, 2},
        {"HiMsgId", {}, "MsgID", {}, 13},
        {"ListMsgIds", {f.general}, "MsgID", {}, 4},
        {"ListMsgIdsDate", {f.general, daysAgo(1)}, "MsgID", {}, 1},
        {"SearchToday", {1}, "PostDate,ForumID,MsgID,Subject,Verified,Name,BoardID", {}, 4},
        {"Search", {1, "welcome", confList({f.general, f.news, f.secret})}, "ForumID,PostDate,Subject,MsgID", {}, 4},
        {"ListAttachments", {f.m1}, "Location,Description,CategoryID", {}, 2},
        {"GetUsersMsgById", {f.anon}, "*Users_Msgs", {}, 1},
        {"HiUserId", {}, "UserID", {}, 2},
        {"CheckPassword", {"o'brien"}, "Verified,Password,LastLogin,TotalConnects,UserID,TempPassword,TempPasswordExpiry", {}, 1},
        {"GetUserByName", {"O'BRIEN"}, "*Users", {}, 1},
        {"GetUserById", {f.obrien}, "*Users", {}, 1},
        {"UserExists", {"O'Brien"}, "Name", {}, 1},
        {"GetBoardId", {f.manager, 2}, "BoardID,UserID", {}, 1},
        {"GetUserSecurity", {f.manager}, "PermissionID,AccessID", {}, 2},
        {"GetLastAccess", {f.admin, f.general}, "LastAccessDate", {}, 1},
        {"NotifyState", {f.general, f.admin}, "Notify", {}, 1},
        {"Subscribed", {f.general, f.admin}, "ForumId", {}, 1},
        {"ListUsersNames", {}, names4, {}, 8},
        {"ListUsersNamesInBoard", {1}, names4, {}, 4},
        {"ListUsersPrivate", {f.secret}, names4, {}, 2},
        {"ListUsersNotPrivate", {f.secret, 1}, "UserID,FirstName,LastName,BoardID,Name", {}, 4},
        {"BoardAdmins", {1}, "UserID,AccessID", {}, 1},
        {"ForumModerators", {f.general}, "UserID", {}, 1},
        {"LoginsToday", {1}, "LastLogin,FirstLogin,FirstName,LastName,City,State,Country,UserID,Name,BoardID", {}, 3},
        {"Top10Posters", {1}, "MsgsPosted,UserID,FirstName,LastName,Name", {}, 4},
        {"Top10Users", {1}, "Requests,UserID,FirstName,LastName,Name", {}, 4},
        {"listusersbyfirst", {1, "c"}, userList, {}, 1},
        {"ListUsersByLast", {1, "m"}, userList, {}, 2},
        {"ListUsersByLogin", {2, "o"}, "Name,UserID,City,State,Country,FirstLogin", {}, 1},
        {"ListUsersBySearchFirst", {1, "%a%"}, userList, {}, 3},
        {"ListUsersBySearchLast", {1, "M%"}, userList, {}, 2},
        {"ListUsersBySearchLogin", {2, "%\\%%"}, userList, {}, 1},
        {"ListUsersBySearchEmail", {2, "%@EXAMPLE.ORG"}, "Email,UserID,Name,FirstName,LastName,City,State,Country,FirstLogin", {}, 5},
        {"NewUsersTodayBoard", {1}, count, {}, 1},
        {"NewUsersToday", {1}, count, {}, 1},
        {"UsersInBoard", {1}, count, {}, 1},
        {"UsersCount", {}, count, {}, 1},
        {"ForumsCount", {}, count, {}, 1},
        {"MessagesCountAll", {}, count, {}, 1},
        {"TopicsCount", {}, count, {}, 1},
        {"PostsToday", {}, count, {}, 1},
    };
    // Together with the check of seen after the loop this proves full coverage: as many cases as
    // queries, no name twice, and each one known to the store. A new query without a case here
    // fails the test.
    ASSERT_EQ(std::size(cases), NamedQueries().size());

    // Turns the short notation into the full list in lower case. "*Forums-Name" splits at the dash
    // into the table and the column to leave out, and the rest is asked from the connected store,
    // so a column added to the table needs no change in the cases.
    auto expand = [&](const QString& list) {
        QStringList out;
        for (const QString& item : list.split(QLatin1Char(','))) {
            if (!item.startsWith(QLatin1Char('*'))) {
                out << item.toLower();
                continue;
            }
            const QStringList parts = item.mid(1).split(QLatin1Char('-'));
            for (const QString& c : db->connection()->columns(parts[0]))
                if (parts.size() < 2 || c.compare(parts[1], Qt::CaseInsensitive) != 0)
                    out << c.toLower();
        }
        return out;
    };

    QSet<QString> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        seen.insert(c.name.toLower());
        // value() gives an invalid QVariant past the end of the list, the same as an argument not
        // passed, so a case names just the arguments its query takes.
        RecordsetPtr rs = db->Query(c.name, c.args.value(0), c.args.value(1), c.args.value(2));
        ASSERT_TRUE(rs) << folder.errors().toStdString();
        QStringList got;
        for (int i = 0; i < rs->FieldCount(); ++i)
            got << rs->FieldName(i).toLower();
        // Compares order as well as names, since some callers read fields by position. Case is
        // removed on both sides because the stores may report it differently.
        EXPECT_EQ(got, expand(server() && !c.serverColumns.isEmpty() ? c.serverColumns : c.columns));
        EXPECT_EQ(QSet<QString>(got.begin(), got.end()).size(), got.size()) << "a column name is there twice";
        EXPECT_EQ(rs->RecordCount(), server() && c.serverRows >= 0 ? c.serverRows : c.rows);
    }
    EXPECT_EQ(seen.size(), NamedQueries().size());
    // The same text that the log holds after an unknown name, as the next test shows. Here none of
    // the cases may have left it there.
    EXPECT_FALSE(folder.errors().contains(QStringLiteral("CDatabase.query="))) << folder.errors().toStdString();
}

TEST_P(NamedQueriesTest, NamesMatchIgnoringCaseAndAnUnknownNameIsReported)
{
    RecordsetPtr rs = q(QStringLiteral("lIsTbOaRdS"));
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->RecordCount(), 2);
    EXPECT_EQ(joined(QStringLiteral("LISTUSERSBYFIRST"), QStringLiteral("Name"), 1, QStringLiteral("C")),
              QStringLiteral("mod"));

    // An unknown name gives an empty pointer, and the log names it in lower case, whatever way it
    // was written in the call.
    EXPECT_FALSE(db->Query(QStringLiteral("NoSuchQuery"), 1));
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("CDatabase.query=nosuchquery")));
}

// ---- boards, conferences, categories ----

TEST_P(NamedQueriesTest, BoardsAndConferencesInTheirOrderWithTheCreatorsLogin)
{
    const Fixture& f = fx;
    // Names sort ignoring case in both stores.
    EXPECT_EQ(joined("ListBoards", "Name"), QStringLiteral("annex,Main"));

    // In this query Name is the login of the creator; the conference's own name comes as
    // ForumName. The creator's id stays even where his user row is gone.
    RecordsetPtr rs = q("ListForums", 1);
    ASSERT_TRUE(rs);
    // Weight, then name; News's creator was deleted and it stays, with empty creator columns.
    EXPECT_EQ(column(*rs, "ForumName"), (QStringList{"News", "General", "Quiet", "Secret"}));
    EXPECT_EQ(column(*rs, "ForumID").join(','), ids({f.news, f.general, f.quiet, f.secret}));
    EXPECT_EQ(column(*rs, "Name"), (QStringList{"<null>", "Admin", "mod", "Admin"}));
    EXPECT_EQ(column(*rs, "FirstName"), (QStringList{"<null>", "Ada", "Carol", "Ada"}));
    EXPECT_EQ(column(*rs, "LastName"), (QStringList{"<null>", "Admin", "moderator", "Admin"}));
    EXPECT_EQ(column(*rs, "CreatorID").join(','), ids({f.ghost, f.admin, f.mod, f.admin}));
    EXPECT_EQ(column(*rs, "Private"), (QStringList{"0", "0", "0", "-1"}));
    // By weight the lounge (1) comes before the guest book (2); by name it would be the other way
    // round. A board that does not exist gives no rows and no error.
    EXPECT_EQ(joined("ListForums", "ForumName", 2), QStringLiteral("Lounge,Guestbook"));
    EXPECT_EQ(joined("ListForums", "ForumName", 7), QString());

    EXPECT_EQ(joined("GetForumById", "Name", f.quiet), QStringLiteral("Quiet"));
    EXPECT_EQ(joined("GetBoardById", "Alias", 2), QStringLiteral("annex"));
    EXPECT_EQ(joined("ListCategories", "Name"), QStringLiteral("Image,Document,Archive"));

    rs = q("LastPostDate", f.general);
    ASSERT_TRUE(rs);
    EXPECT_TRUE(rs->Field("LastPostDate").toDateTime().isValid());
}

// ---- messages ----

TEST_P(NamedQueriesTest, MessageListsWithAuthorsAndAttachmentCounts)
{
    const Fixture& f = fx;
    RecordsetPtr rs = q("ListMessages", f.general);
    ASSERT_TRUE(rs);
    // m4 is listed though it is not verified; the caller can tell by the Verified column.
    // MessageCount, by contrast, leaves it out and says 3.
    EXPECT_EQ(column(*rs, "MsgID").join(','), ids({f.m1, f.m2, f.m3, f.m4}));
    EXPECT_EQ(column(*rs, "Attachments"), (QStringList{"2", "0", "0", "0"}));
    // m3's author row is gone: the message stays with empty author columns.
    EXPECT_EQ(column(*rs, "Name"), (QStringList{"Admin", "manager", "<null>", "pending"}));
    EXPECT_EQ(column(*rs, "FirstName"), (QStringList{"Ada", "bob", "<null>", "Eve"}));
    EXPECT_EQ(column(*rs, "Email"), (QStringList{"ada@example.org", "bob@example.org", "<null>", "eve@example.org"}));
    EXPECT_EQ(column(*rs, "ParentMsgId").join(','), ids({0, f.m1, f.m1, 0}));
    EXPECT_EQ(column(*rs, "Verified"), (QStringList{"-1", "1", "-1", "0"}));
    EXPECT_EQ(column(*rs, "Subject")[0], QStringLiteral("Welcome to Parlorix"));
    // column() has gone back to the first row, so this is the date of m1.
    EXPECT_EQ(rs->Field("PostDate").toDateTime(), today(9, 15));

    // Authors of boards without login come from Users_Msgs; a message whose
    // Users_Msgs row is missing shows only in the server store.
    rs = q("ListMessages2", f.guestbook);
    ASSERT_TRUE(rs);
    if (server()) {
        EXPECT_EQ(column(*rs, "MsgID").join(','), ids({f.g1, f.g2, f.g3}));
        EXPECT_EQ(column(*rs, "Name"), (QStringList{"Anon Author", "Visitor", "<null>"}));
        EXPECT_EQ(column(*rs, "Attachments"), (QStringList{"1", "0", "0"}));
    } else {
        EXPECT_EQ(column(*rs, "MsgID").join(','), ids({f.g1, f.g2}));
        EXPECT_EQ(column(*rs, "Name"), (QStringList{"Anon Author", "Visitor"}));
        EXPECT_EQ(column(*rs, "Attachments"), (QStringList{"1", "0"}));
    }
    EXPECT_EQ(column(*rs, "Email")[0], QStringLiteral("anon@example.org"));
}

TEST_P(NamedQueriesTest, SingleMessagesWithTheirAuthorAndConference)
{
    const Fixture& f = fx;
    RecordsetPtr rs = q("GetMsgByIdVerbose", f.m6);
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->RecordCount(), 1);
    EXPECT_EQ(text(rs->Field("Name")), QStringLiteral("mod"));
    EXPECT_EQ(text(rs->Field("FirstName")), QStringLiteral("Carol"));
    EXPECT_EQ(text(rs->Field("Email")), QStringLiteral("carol@example.org"));
    EXPECT_EQ(rs->Field("BoardID").toInt(), 1);
    EXPECT_EQ(rs->Field("AutoVerify").toInt(), 1);
    EXPECT_EQ(rs->Field("MsgID").toLongLong(), f.m6);
    EXPECT_EQ(rs->Field("ParentMsgId").toLongLong(), f.m5);
    EXPECT_EQ(text(rs->Field("Subject")), QStringLiteral("Re: News of the week"));

    // The author's user row was deleted: no row at all.
    rs = q("GetMsgByIdVerbose", f.m3);
    ASSERT_TRUE(rs);
    EXPECT_TRUE(rs->eof());

    rs = q("GetMsgByIdVerbose2", f.g2);
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->RecordCount(), 1);
    EXPECT_EQ(text(rs->Field("Name")), QStringLiteral("Visitor"));
    EXPECT_EQ(text(rs->Field("Email")), QStringLiteral("visitor@example.org"));
    EXPECT_EQ(rs->Field("BoardID").toInt(), 2);
    // The single message needs its Users_Msgs row in both stores, even in the server store, where
    // the list of the conference does show this entry.
    EXPECT_EQ(joined("GetMsgByIdVerbose2", "MsgID", f.g3), QString());

    EXPECT_EQ(joined("GetMsgById", "Subject", f.m9), QStringLiteral("100% sure"));
    EXPECT_EQ(joined("GetMsgById", "MsgID", 12345), QString());
    EXPECT_EQ(joined("ListAttachments", "Location", f.m1), QStringLiteral("/upload/1/a.png,/upload/1/b.pdf"));
    EXPECT_EQ(joined("ListAttachments", "Description", f.m5), QStringLiteral("<null>"));
    EXPECT_EQ(joined("ListAttachments", "CategoryID", f.m5), QStringLiteral("3"));
    EXPECT_EQ(joined("GetUsersMsgById", "Name", f.visitor), QStringLiteral("Visitor"));
}

TEST_P(NamedQueriesTest, MessageIdLists)
{
    const Fixture& f = fx;
    // Highest id first, so the first row is the message inserted last. value(0) gives an empty
    // text on an empty list, which fails the comparison without reading past the end.
    EXPECT_EQ(col("HiMsgId", "MsgID").value(0), QString::number(f.g3));
    // These ids come from Users_Msgs, also highest first: visitor was inserted after anon.
    EXPECT_EQ(col("HiUserId", "UserID").join(','), ids({f.visitor, f.anon}));
    EXPECT_EQ(joined("ListMsgIds", "MsgID", f.news), ids({f.m5, f.m6}));
    // Posted before the date (the rows come in no particular order).
    EXPECT_EQ(joined("ListMsgIdsDate", "MsgID", f.general, daysAgo(1)), ids({f.m3}));
    // At a limit of 9:30 today m1 (9:15) and m3 (five days ago) lie before it, m2 (9:45) and m4
    // (10:05) after it. Compared as sets because the order is not fixed.
    const QStringList before = col("ListMsgIdsDate", "MsgID", f.general, today(9, 30));
    EXPECT_EQ(QSet<QString>(before.begin(), before.end()),
              (QSet<QString>{QString::number(f.m1), QString::number(f.m3)}));
}

TEST_P(NamedQueriesTest, NewMessagesPerOpenedConference)
{
    const Fixture& f = fx;
    // Both names must give the same result here, so one expectation serves for the two.
    for (const char* name : {"MessagesNewCountAll", "MessagesNewCount"}) {
        SCOPED_TRACE(name);
        RecordsetPtr rs = q(name, f.admin, 1);
        ASSERT_TRUE(rs);
        QMap<qint64, qint64> counts;
        // Starts without MoveFirst, since a newly opened record set stands on its first row.
        // Field(0) is nCount, read by position.
        for (; !rs->eof(); rs->MoveNext())
            counts.insert(rs->Field("ForumID").toLongLong(), rs->Field(0).toLongLong());
        // General: m2 after the visit (m4 is not verified); News: m5 and m6.
        // Secret was never opened and Quiet has nothing new: no rows.
        EXPECT_EQ(counts, (QMap<qint64, qint64>{{f.general, 1}, {f.news, 2}}));
        // This user has no visits at all, and so gets no rows rather than rows with 0.
        EXPECT_EQ(joined(name, "nCount", f.priv, 1), QString());
    }
}

TEST_P(NamedQueriesTest, SearchFindsVerifiedSubjectsOfTheListedConferences)
{
    const Fixture& f = fx;
    struct Case {
        int board;
        QString text;
        QString confs;
        QString expected;
    };
    // Results are grouped by conference and then newest first: m2 (9:45), m1 (9:15) and m3 of
    // General, then m7 of Secret. If General has id 1, the false list is " 11 100 ", which must
    // not match it. An empty text finds all verified subjects of the listed conferences, an empty
    // list finds nothing. The underscore and the quotes stand for themselves, and no subject of
    // the lounge or the guest book contains them.
    const Case cases[] = {
        // Ignoring case, newest first within a conference; m4 is not verified.
        {1, "WELCOME", confList({f.general, f.news, f.secret}), ids({f.m2, f.m1, f.m3, f.m7})},
        {1, "welcome", confList({f.secret}), ids({f.m7})},
        // An id that only contains another one's digits lists nothing of it.
        {1, "welcome", confList({f.general * 10 + f.general, f.general * 100}), QString()},
        {1, "welcome", QString(), QString()},
        {1, "", confList({f.general}), ids({f.m2, f.m1, f.m3})},
        // The lounge belongs to board 2.
        {1, "welcome", confList({f.lounge}), QString()},
        {2, "welcome", confList({f.lounge}), ids({f.m8})},
        // Wildcards in the text match themselves.
        {2, "0% s", confList({f.lounge, f.guestbook}), ids({f.m9})},
        {2, "_", confList({f.lounge, f.guestbook}), QString()},
        {2, "' OR ''='", confList({f.lounge}), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " in" + c.confs.toStdString());
        EXPECT_EQ(joined("Search", "MsgID", c.board, c.text, c.confs), c.expected);
    }
    RecordsetPtr rs = q("Search", 1, "welcome", confList({f.secret}));
    ASSERT_TRUE(rs);
    EXPECT_EQ(text(rs->Field("Subject")), QStringLiteral("Secret welcome"));
    EXPECT_EQ(rs->Field("ForumID").toLongLong(), f.secret);
    EXPECT_EQ(rs->Field("PostDate").toDateTime(), daysAgo(1));
}

TEST_P(NamedQueriesTest, SearchTodayListsEveryMessageOfTodayOldestFirst)
{
    const Fixture& f = fx;
    RecordsetPtr rs = q("SearchToday", 1);
    ASSERT_TRUE(rs);
    // In contrast to Search, the unverified m4 is included. The order is by time across
    // conferences: 9:15, 9:45, 10:05, 11:30.
    EXPECT_EQ(column(*rs, "MsgID").join(','), ids({f.m1, f.m2, f.m4, f.m6}));
    EXPECT_EQ(column(*rs, "Name"), (QStringList{"General", "General", "General", "News"}));
    EXPECT_EQ(column(*rs, "Verified"), (QStringList{"-1", "1", "0", "-1"}));
    EXPECT_EQ(column(*rs, "BoardID"), (QStringList{"1", "1", "1", "1"}));
    EXPECT_EQ(rs->Field("PostDate").toDateTime(), today(9, 15));
    EXPECT_EQ(joined("SearchToday", "MsgID", 2), ids({f.m8, f.g2}));
}

// ---- users ----

TEST_P(NamedQueriesTest, LoginsWithQuotesAndWildcardsFindOnlyTheirOwnRow)
{
    const Fixture& f = fx;
    struct Case {
        QString login;
        qint64 user;   // 0: no row
    };
    // "50%" and "50_ o'clock" would both match the login "50% o'clock" if the comparison were a
    // LIKE with live wildcards. "åSA" needs case folding beyond ASCII, which SQLite's built-in
    // functions do not do. The deleted ghost and the empty login find nothing.
    const Case cases[] = {
        {"O'Brien", f.obrien},
        {"o'BRIEN", f.obrien},
        {"50% o'clock", f.percent},
        {"50%", 0},
        {"50_ o'clock", 0},
        {"x' OR '1'='1", f.inject},
        {"nobody' OR '1'='1", 0},
        {"' OR ''='", 0},
        {"admin' --", 0},
        {QStringLiteral("åSA"), f.asa},
        {"ghost", 0},
        {"", 0},
    };
    // Sign-in, lookup and existence check must agree on who a login is; if one of them folded case
    // differently, a name could be taken and yet unable to sign in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login.toStdString());
        const QString expected = c.user ? QString::number(c.user) : QString();
        EXPECT_EQ(joined("CheckPassword", "UserID", c.login), expected);
        EXPECT_EQ(joined("GetUserByName", "UserID", c.login), expected);
        RecordsetPtr rs = q("UserExists", c.login);
        ASSERT_TRUE(rs);
        EXPECT_EQ(rs->RecordCount(), c.user ? 1 : 0);
    }
    RecordsetPtr rs = q("CheckPassword", "O'BRIEN");
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->Field("Verified").toInt(), -1);
    EXPECT_EQ(rs->Field("TotalConnects").toInt(), 3);
    EXPECT_EQ(text(rs->Field("Password")), QStringLiteral("$argon2id$stand-in"));
    EXPECT_EQ(rs->Field("LastLogin").toDateTime(), daysAgo(1));
    // Returns the login as it is stored, not as it was asked for.
    EXPECT_EQ(joined("UserExists", "Name", "50% O'CLOCK"), QStringLiteral("50% o'clock"));
    EXPECT_EQ(joined("GetUserById", "Name", f.inject), QStringLiteral("x' OR '1'='1"));
    EXPECT_EQ(joined("GetUserById", "Name", f.ghost), QString());
}

TEST_P(NamedQueriesTest, MembershipRightsAndVisits)
{
    const Fixture& f = fx;
    EXPECT_EQ(joined("GetBoardId", "BoardID", f.manager, 2), QStringLiteral("2"));
    EXPECT_EQ(joined("GetBoardId", "UserID", f.manager, 1), QString::number(f.manager));
    EXPECT_EQ(joined("GetBoardId", "BoardID", f.admin, 2), QString());
    // Unlike BoardAdmins below, GetUserSecurity does not merge duplicates: the first test of all
    // queries expects two rows for the manager.
    EXPECT_EQ(joined("GetUserSecurity", "PermissionID", f.admin), QStringLiteral("1"));
    EXPECT_EQ(joined("GetUserSecurity", "AccessID", f.mod), QString::number(f.general));
    EXPECT_EQ(joined("GetUserSecurity", "PermissionID", f.obrien), QString());

    RecordsetPtr rs = q("GetLastAccess", f.admin, f.general);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->Field("LastAccessDate").toDateTime(), today(9, 30));
    EXPECT_EQ(joined("GetLastAccess", "LastAccessDate", f.admin, f.secret), QString());
    // Mind the order of the arguments: NotifyState and Subscribed take the conference first,
    // GetLastAccess and GetBoardId the user. Both are plain numbers, so swapping them raises no
    // error and just finds another row or none.
    EXPECT_EQ(joined("NotifyState", "Notify", f.general, f.admin), QStringLiteral("-1"));
    EXPECT_EQ(joined("NotifyState", "Notify", f.general, f.manager), QStringLiteral("1"));
    EXPECT_EQ(joined("NotifyState", "Notify", f.news, f.admin), QStringLiteral("0"));
    EXPECT_EQ(joined("Subscribed", "ForumId", f.general, f.admin), QString::number(f.general));
    EXPECT_EQ(joined("Subscribed", "ForumId", f.news, f.admin), QString());

    // Duplicate rights come once.
    EXPECT_EQ(joined("BoardAdmins", "UserID", 1), QString::number(f.manager));
    EXPECT_EQ(joined("BoardAdmins", "AccessID", 1), QStringLiteral("1"));
    EXPECT_EQ(joined("BoardAdmins", "UserID", 2), QString());
    EXPECT_EQ(joined("ForumModerators", "UserID", f.general), QString::number(f.mod));
    EXPECT_EQ(joined("ForumModerators", "UserID", f.news), QString());
}

TEST_P(NamedQueriesTest, UserListsByFirstNameIgnoringCase)
{
    const Fixture& f = fx;
    // Verified users only, first names ignoring case ("bob" between Ada and Carol).
    EXPECT_EQ(joined("ListUsersNames", "Name"),
              QStringLiteral("Admin,manager,mod,priv,O'Brien,50% o'clock,x' OR '1'='1,Åsa"));
    // Goes by membership, not by home board: the manager (home board 1) and Hal (home board 9)
    // also appear in the list of board 2.
    EXPECT_EQ(joined("ListUsersNamesInBoard", "FirstName", 1), QStringLiteral("Ada,bob,Carol,Dave"));
    EXPECT_EQ(joined("ListUsersNamesInBoard", "FirstName", 2), QStringLiteral("bob,Fiona,Gus,Hal,Åsa"));

    // Holders of the private right, once each, also the deleted one (empty names first).
    RecordsetPtr rs = q("ListUsersPrivate", f.secret);
    ASSERT_TRUE(rs);
    // PostgreSQL puts nulls last in a rising sort and SQLite puts them first. Both stores are held
    // to nulls first here, so the deleted user precedes the private member.
    EXPECT_EQ(column(*rs, "UserID").join(','), ids({f.ghost, f.priv}));
    EXPECT_EQ(column(*rs, "Name"), (QStringList{"<null>", "priv"}));
    EXPECT_EQ(joined("ListUsersPrivate", "UserID", f.general), QString());

    // Members without it, verified or not, once each.
    rs = q("ListUsersNotPrivate", f.secret, 1);
    ASSERT_TRUE(rs);
    EXPECT_EQ(column(*rs, "FirstName"), (QStringList{"Ada", "bob", "Carol", "Eve"}));
    EXPECT_EQ(column(*rs, "BoardID"), (QStringList{"1", "1", "1", "1"}));
    EXPECT_EQ(joined("ListUsersNotPrivate", "Name", f.secret, 2),
              QStringLiteral("manager,O'Brien,50% o'clock,x' OR '1'='1,Åsa"));
}

TEST_P(NamedQueriesTest, UserListPagesByLetterAndPattern)
{
    struct Case {
        QString name;
        int board;
        QString arg;
        QString logins;
    };
    // The letter queries take a plain beginning; the search queries take a finished LIKE pattern
    // with a backslash as escape. "O\\_%" is a literal underscore after the O and finds nobody,
    // while an unescaped one would find O'Brien. The e-mail search sorts by address (asa, bob,
    // fiona, gus, hal), hence the order of its logins.
    const Case cases[] = {
        {"listusersbyfirst", 1, "c", "mod"},
        {"ListUsersByFirst", 1, "E", ""},   // Eve is not verified
        {"listusersbyfirst", 2, QStringLiteral("å"), QStringLiteral("Åsa")},
        {"ListUsersByLast", 1, "M", "manager,mod"},
        {"ListUsersByLast", 2, "o", "O'Brien"},
        {"ListUsersByLast", 2, QStringLiteral("ö"), QStringLiteral("Åsa")},
        {"ListUsersByLogin", 2, "5", "50% o'clock"},
        {"ListUsersByLogin", 2, "x", "x' OR '1'='1"},
        {"ListUsersByLogin", 1, "m", "manager,mod"},
        {"ListUsersBySearchFirst", 1, "%A%", "Admin,mod,priv"},
        {"ListUsersBySearchFirst", 1, "b%", "manager"},
        {"ListUsersBySearchLast", 1, "%TOR", "mod"},
        {"ListUsersBySearchLast", 2, "O\\_%", ""},
        {"ListUsersBySearchLogin", 2, "%\\%%", "50% o'clock"},
        {"ListUsersBySearchLogin", 2, "%'%", "50% o'clock,O'Brien,x' OR '1'='1"},
        {"ListUsersBySearchLogin", 2, "%' OR '1'='1", "x' OR '1'='1"},
        {"ListUsersBySearchEmail", 2, "%@EXAMPLE.ORG", QStringLiteral("Åsa,manager,O'Brien,50% o'clock,x' OR '1'='1")},
        {"ListUsersBySearchEmail", 1, "a%", "Admin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.name + QLatin1Char(' ') + c.arg).toStdString());
        EXPECT_EQ(joined(c.name, "Name", c.board, c.arg), c.logins);
    }
    RecordsetPtr rs = q("listusersbyfirst", 1, "a");
    ASSERT_TRUE(rs);
    EXPECT_EQ(text(rs->Field("City")), QStringLiteral("Boston"));
    EXPECT_EQ(rs->Field("FirstLogin").toDateTime(), daysAgo(30));
}

// Puts the rows of a page in the same comma form as joined(), keeping their order.
QString logins(const MemberDirectory::Page& p)
{
    QStringList out;
    for (const MemberDirectory::Member& m : p.rows)
        out << m.login;
    return out.join(QLatin1Char(','));
}

TEST_P(NamedQueriesTest, MemberDirectoryCountsAllAndReadsOnePage)
{
    using MemberDirectory::Listing;
    // The system administrator may see all addresses, so the counts below depend on the key alone
    // and not on who asks.
    const std::unique_ptr<CUser> admin = searcher(fx.admin, 2);
    const auto find = [&](Listing listing, int board, const QString& key, qint64 offset, int limit) {
        return MemberDirectory::Find(*db, listing, board, key, offset, limit, *admin);
    };
    // The key is raw text, not a pattern. Three logins of board 2 contain a quote. With a limit of
    // 2 the first page has two of them, offset 2 has the third and offset 50 has none, while count
    // stays at 3, as it ignores the page.
    MemberDirectory::Page p = find(Listing::SearchLogin, 2, QStringLiteral("'"), 0, 2);
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(logins(p), QStringLiteral("50% o'clock,O'Brien"));
    p = find(Listing::SearchLogin, 2, QStringLiteral("'"), 2, 2);
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(logins(p), QStringLiteral("x' OR '1'='1"));
    p = find(Listing::SearchLogin, 2, QStringLiteral("'"), 50, 2);
    EXPECT_EQ(p.count, 3);
    EXPECT_TRUE(p.rows.isEmpty());
    // Wildcards of the key match themselves.
    EXPECT_EQ(logins(find(Listing::SearchLogin, 2, QStringLiteral("%"), 0, 25)), QStringLiteral("50% o'clock"));
    EXPECT_EQ(find(Listing::SearchLogin, 2, QStringLiteral("_"), 0, 25).count, 0);
    EXPECT_EQ(logins(find(Listing::ByLast, 1, QStringLiteral("m"), 0, 25)), QStringLiteral("manager,mod"));
    p = find(Listing::SearchEmail, 2, QStringLiteral("@example.ORG"), 0, 25);
    EXPECT_EQ(p.count, 5);
    ASSERT_FALSE(p.rows.isEmpty());
    EXPECT_TRUE(p.rows[0].email.endsWith(QStringLiteral("@example.org"), Qt::CaseInsensitive));
}

// The e-mail search of a manager matches, counts and pages only the
// addresses he may see: his own and those of the members he may manage.
// The manager has been to board 2, so its members see only their own.
TEST_P(NamedQueriesTest, TheEmailSearchCountsOnlyTheAddressesTheSearcherMaySee)
{
    const Fixture& f = fx;
    struct Case {
        const char* who;
        qint64 userId;
        int board;
        const char* key;
        qint64 offset;
        int limit;
        qint64 count;
        const char* logins;
    };
    // Sorted by address the manager sees bob, carol and dave, so offset 1 with limit 1 gives
    // carol's login "mod" and still a count of 3. Only the administrator's address contains
    // "a@example"; the count must be 0 there, or it would show that a hidden address matches. On
    // board 2 the manager has no right and finds just himself.
    const Case cases[] = {
        {"system administrator", f.admin, 1, "@example.org", 0, 25, 4, "Admin,manager,mod,priv"},
        {"manager", f.manager, 1, "@example.org", 0, 25, 3, "manager,mod,priv"},
        {"manager, second page", f.manager, 1, "@example.org", 1, 1, 3, "mod"},
        {"manager, the administrator's address", f.manager, 1, "ada@", 0, 25, 0, ""},
        {"manager, a part of it", f.manager, 1, "a@example", 0, 25, 0, ""},
        {"manager on a board he does not manage", f.manager, 2, "@example.org", 0, 25, 1, "manager"},
        {"moderator", f.mod, 1, "@example.org", 0, 25, 1, "mod"},
        {"private member", f.priv, 1, "carol", 0, 25, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const std::unique_ptr<CUser> user = searcher(c.userId, c.board);
        const MemberDirectory::Page p = MemberDirectory::Find(*db, MemberDirectory::Listing::SearchEmail, c.board,
                                                              QString::fromLatin1(c.key), c.offset, c.limit, *user);
        EXPECT_EQ(p.count, c.count);
        EXPECT_EQ(logins(p), QString::fromLatin1(c.logins));
    }
}

TEST_P(NamedQueriesTest, PrivateMembersSaveEndsTheMailOfThoseWhoNoLongerSee)
{
    const Fixture& f = fx;
    // The administrator already gets this conference by mail from build(). Together with these
    // rows the list now holds one person of each kind: administrator, moderator, member to be and
    // a member of board 2 only.
    for (qint64 u : {f.priv, f.asa, f.mod})
        row("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, ?)", {u, f.general});
    for (qint64 u : {f.priv, f.asa})
        row("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (?, ?, 1, 1)", {u, f.general});
    // Hides the fixture's column() inside this test. Takes a statement with one parameter, bound
    // to General, and joins the first field of its rows; a failed query ends up as an empty
    // string.
    const auto column = [&](const char* sql) {
        RecordsetPtr rs = db->OpenRecordset(QString::fromLatin1(sql), {f.general});
        QStringList out;
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out.join(QLatin1Char(','));
    };
    // Save takes no database argument and works through this global, so it has to be set before
    // the first call.
    oDatabase = db.get();
    // The third argument lists the users who get the private right, the fourth those who lose it.
    // The same user is named twice, but a single row in Security may result. Saving also marks the
    // conference as private, and that is what shuts out the member of board 2.
    PrivateMembers::Save(qint32(f.general), 1, {qint32(f.priv), qint32(f.priv)}, {});
    EXPECT_EQ(column("SELECT UserID FROM Security WHERE PermissionID = 4 AND AccessID = ?"), QString::number(f.priv));
    EXPECT_EQ(column("SELECT Private FROM Forums WHERE ForumID = ?"), QStringLiteral("1"));
    // The system administrator, the moderator and the member keep their
    // list copies; the member of another board does not.
    EXPECT_EQ(column("SELECT UserID FROM User_Lists WHERE ForumId = ? ORDER BY UserID"), ids({f.admin, f.mod, f.priv}));
    // Notifications follow the same rule as list copies. The manager appears here and not above
    // because build() gave him a notification for General but no list entry for it.
    EXPECT_EQ(column("SELECT UserID FROM User_Forum WHERE ForumID = ? AND Notify <> 0 ORDER BY UserID"),
              ids({f.admin, f.manager, f.priv}));

    // With the right withdrawn the member loses his list copy and his notification too. In
    // User_Forum the rows stay, with Notify and Flag set to 0; he is then in the same state as the
    // member of board 2, who lost his in the first call.
    PrivateMembers::Save(qint32(f.general), 1, {}, {qint32(f.priv)});
    EXPECT_EQ(column("SELECT UserID FROM Security WHERE PermissionID = 4 AND AccessID = ?"), QString());
    EXPECT_EQ(column("SELECT UserID FROM User_Lists WHERE ForumId = ? ORDER BY UserID"), ids({f.admin, f.mod}));
    EXPECT_EQ(column("SELECT UserID FROM User_Forum WHERE ForumID = ? AND Flag = 0 AND Notify = 0 ORDER BY UserID"),
              ids({f.priv, f.asa}));
    // The store goes away with the test, and the global must not keep pointing to it.
    oDatabase = nullptr;
}

TEST_P(NamedQueriesTest, LoginsTodaySameUsersInEachStoresOrder)
{
    const Fixture& f = fx;
    // Last logins today are 11:00 for the administrator, 10:00 for the private member and 9:00 for
    // the manager, which gives the order by time. By first name it is Ada, bob, Dave.
    RecordsetPtr rs = q("LoginsToday", 1);
    ASSERT_TRUE(rs);
    // Verified members of board 1 who logged in today: not Eve (unverified)
    // nor Carol (two days ago). Latest first in the embedded store, by first
    // name in the server store.
    if (server())
        EXPECT_EQ(column(*rs, "UserID").join(','), ids({f.admin, f.manager, f.priv}));
    else
        EXPECT_EQ(column(*rs, "UserID").join(','), ids({f.admin, f.priv, f.manager}));
    for (; !rs->eof(); rs->MoveNext()) {
        EXPECT_EQ(rs->Field("BoardID").toInt(), 1);
        EXPECT_EQ(rs->Field("LastLogin").toDateTime().date(), QDate::currentDate());
    }
    // Sorted here because the stores return different orders. The manager belongs to this result
    // through his membership, though his home board is 1.
    QStringList board2 = col("LoginsToday", "Name", 2);
    board2.sort();
    EXPECT_EQ(board2, (QStringList{"manager", QStringLiteral("Åsa")}));
}

TEST_P(NamedQueriesTest, TopTenListsByHomeBoard)
{
    const Fixture& f = fx;
    // Equal post counts go by user id; Eve posted most but is not verified.
    EXPECT_EQ(joined("Top10Posters", "UserID", 1), ids({f.manager, f.mod, f.admin, f.priv}));
    // The manager and the moderator tie at 7; the manager was inserted first and has the lower id.
    EXPECT_EQ(joined("Top10Posters", "MsgsPosted", 1), QStringLiteral("7,7,5,1"));
    EXPECT_EQ(joined("Top10Users", "Requests", 1), QStringLiteral("50,30,20,10"));
    EXPECT_EQ(joined("Top10Users", "Name", 1), QStringLiteral("Admin,manager,mod,priv"));
    // Hal's home board 9 does not exist.
    EXPECT_EQ(joined("Top10Users", "Name", 9), QString());

    // Eleven users with equal numbers, higher than those of the others on home board 2, so one has
    // to be left out. As ties go by id, it is the one inserted last. They get no membership row,
    // which shows that home board decides here.
    QList<qint64> equal;
    for (int i = 1; i <= 11; ++i)
        equal << user(QStringLiteral("top%1").arg(i), "Top", QString::number(i), "top@example.org", -1, 2, daysAgo(5),
                      daysAgo(5), 500, 40);
    QStringList requests = col("Top10Users", "Requests", 2);
    EXPECT_EQ(requests, QStringList(10, QStringLiteral("500")));
    QStringList first10;
    for (int i = 0; i < 10; ++i)
        first10 << QString::number(equal[i]);
    EXPECT_EQ(col("Top10Posters", "UserID", 2), first10);
}

// ---- counts ----

TEST_P(NamedQueriesTest, CountsReadByNameAndByPosition)
{
    const Fixture& f = fx;
    struct Case {
        QString name;
        QVariant arg;
        QVariant arg2;
        int count;
    };
    // Not all counts leave out unverified messages: MessagesCountAll (13), TopicsCount (6) and
    // PostsToday (6) include m4, MessageCount does not. UsersInBoard goes by home board, so board
    // 2 has 3 although five verified users are members. NewUsersToday returns the same 2 for any
    // argument, even for a board that does not exist.
    const Case cases[] = {
        {"MessageCount", f.general, {}, 3},   // m4 waits for a moderator
        {"MessageCount", f.quiet, {}, 0},
        {"messagenewcount", f.general, daysAgo(1), 2},
        {"messagenewcount", f.news, daysAgo(4), 2},
        {"NewUsersTodayBoard", 1, {}, 1},   // bob; Eve is not verified
        {"NewUsersTodayBoard", 2, {}, 1},   // Åsa
        {"NewUsersToday", 1, {}, 2},
        {"NewUsersToday", 2, {}, 2},
        {"NewUsersToday", 77, {}, 2},
        {"NewUsersToday", {}, {}, 2},
        {"UsersInBoard", 1, {}, 4},
        {"UsersInBoard", 2, {}, 3},
        {"UsersInBoard", 9, {}, 0},   // Hal's home board does not exist
        {"UsersCount", {}, {}, 8},
        {"ForumsCount", {}, {}, 6},
        {"MessagesCountAll", {}, {}, 13},
        {"TopicsCount", {}, {}, 6},
        {"PostsToday", {}, {}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.name + QLatin1Char(' ') + c.arg.toString()).toStdString());
        RecordsetPtr rs = q(c.name, c.arg, c.arg2);
        ASSERT_TRUE(rs);
        ASSERT_EQ(rs->RecordCount(), 1);
        EXPECT_EQ(rs->Field(0).toInt(), c.count);
        // Field names ignore case, so the capitals must find the column nCount.
        EXPECT_EQ(rs->Field("NCOUNT").toInt(), c.count);
    }
}

// ---- writing back ----

TEST_P(NamedQueriesTest, RecordSetsOfTheEditedQueriesWriteBack)
{
    const Fixture& f = fx;
    struct Case {
        QString name;
        QVariant arg;
        QString field;
        QVariant value;
    };
    // Each value differs from the one in the fixture; otherwise the check after the update would
    // pass without anything having been written. For ListBoards the row edited is the first one,
    // which is annex.
    const Case cases[] = {
        {"CheckPassword", "o'brien", "TotalConnects", 4},
        {"GetUserByName", "50% O'CLOCK", "Email", "gus@example.net"},
        {"GetUserById", f.inject, "City", "Cork"},
        {"GetBoardById", 2, "Manager", "annex@example.org"},
        {"ListBoards", {}, "Color1", "#FFFFFF"},
        {"GetForumById", f.quiet, "Description", "Nothing here yet"},
        {"GetMsgById", f.m9, "TimesRead", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        RecordsetPtr rs = q(c.name, c.arg);
        ASSERT_TRUE(rs);
        ASSERT_FALSE(rs->eof());
        ASSERT_TRUE(rs->Updatable());
        // Edit opens the current row for change, SetField alters it in the record set, and Update
        // writes it to the store.
        rs->Edit();
        rs->SetField(c.field, c.value);
        EXPECT_NO_THROW(rs->Update());
        // Runs the query again rather than reading from rs, so the value seen is the one in the
        // store.
        EXPECT_EQ(col(c.name, c.field, c.arg).value(0), c.value.toString());
    }
    // Only the board that was edited changed.
    EXPECT_EQ(joined("ListBoards", "Manager"), QStringLiteral("annex@example.org,<null>"));

    // Its rows combine a conference with columns of its creator, so there is no single table row
    // to write back to.
    RecordsetPtr rs = q("ListForums", 1);
    ASSERT_TRUE(rs);
    EXPECT_FALSE(rs->Updatable());
}

TEST_P(NamedQueriesTest, TemporaryPasswordReplacesThePasswordWhenUsedBeforeItsExpiry)
{
    // CUser works through the global database and is given none here, so the global is pointed at
    // this store for the test and put back at the end.
    CDatabase* const saved = oDatabase;
    oDatabase = db.get();
    // Hashed from "Old" but checked below with "old", and the temporary one likewise: passwords
    // are accepted whatever their case.
    exec(QStringLiteral("UPDATE Users SET Password = ? WHERE UserID = ?"), {HashPassword(QStringLiteral("Old")), fx.obrien});
    // Returns 1 when the password is accepted and 2 when it is wrong. A new CUser for each call
    // makes sure that the result comes from the store and not from an earlier sign-in.
    const auto check = [](const char* pass) {
        QString login = QStringLiteral("o'brien"), p = QString::fromLatin1(pass);
        return CUser().CheckPassword(login, p);
    };
    const QDateTime now = QDateTime::currentDateTime();
    ASSERT_TRUE(CUser::SetTemporaryPassword(qint32(fx.obrien), QStringLiteral("TEMP1"), now.addSecs(24 * 3600)));
    // The order of the next four calls is the point of the test. The old password still works and
    // leaves the temporary one in place. The first use of the temporary one makes it the password,
    // so the old one is then refused and the new one goes on working.
    EXPECT_EQ(check("old"), 1);
    EXPECT_EQ(check("temp1"), 1);
    EXPECT_EQ(check("old"), 2);
    EXPECT_EQ(check("temp1"), 1);
    // Once taken over, the temporary password and its expiry are both cleared.
    EXPECT_EQ(col("CheckPassword", "TempPassword", "o'brien"), QStringList{QStringLiteral("<null>")});
    EXPECT_EQ(col("CheckPassword", "TempPasswordExpiry", "o'brien"), QStringList{QStringLiteral("<null>")});
    // Expired one second ago: it is refused, and the password in force stays as it was.
    ASSERT_TRUE(CUser::SetTemporaryPassword(qint32(fx.obrien), QStringLiteral("TEMP2"), now.addSecs(-1)));
    EXPECT_EQ(check("temp2"), 2);
    EXPECT_EQ(check("temp1"), 1);
    oDatabase = saved;
}

// Without an instantiation the TEST_P bodies would not run. Each then runs once per store, and
// server() tells the body which of the two it has.
INSTANTIATE_ON_BOTH_STORES(NamedQueriesTest);

}   // namespace
