/*
 * Runs the database object against a live PostgreSQL server through ODBC and checks opening,
 * schema completion, inserts, reconnects and transactions. Each test starts from a reset schema
 * and opens db itself, while a second connection, admin, prepares rows and columns and ends db's
 * server session from outside. Reconnects are not visible in return values, so the tests count the
 * "Opened ODBC data source" lines in the event log: one for OpenDB, plus one for each reconnect.
 */
#include "DataFixture.h"
#include "QtPrinters.h"
#include "support/PgTestEnv.h"
#include "support/PgTestStore.h"

namespace {

// The database object on the test cluster's data source, with a fresh schema.
class OdbcDatabaseTest : public ::testing::Test {
protected:
    // The skip returns from SetUp and keeps the test body from running, so no login is read
    // without a configured cluster. A fatal assertion inside a helper leaves just that helper,
    // which is why the calls are wrapped: a failed reset must also stop SetUp.
    void SetUp() override
    {
        if (!PgTestEnv::load())
            GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
        const PgTestStore::Login login;
        dsn = login.dsn;
        uid = login.uid;
        pass = login.pass;
        ASSERT_NO_FATAL_FAILURE(PgTestStore::useInSettings());

        admin = std::make_unique<SqlConnection>(SqlConnection::Kind::Odbc, QStringLiteral("test-admin"));
        ASSERT_NO_FATAL_FAILURE(PgTestStore::reset(*admin, true));
    }

    // Ends the server side of the database object's connection.
    void killConnection()
    {
        // The process id has to be asked through db, because it names the session that answers.
        // The kill then goes through admin, whose session survives. db is not told and finds the
        // dead link at its next statement.
        RecordsetPtr pid = db.OpenRecordset(QStringLiteral("SELECT pg_backend_pid() AS pid"));
        ASSERT_TRUE(pid);
        SqlFailure f;
        ASSERT_TRUE(admin->query(QStringLiteral("SELECT pg_terminate_backend(?)"), {pid->Field(0)}, &f));
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the database
    // object that logs into it.
    DataFolder folder;
    CDatabase db;
    std::unique_ptr<SqlConnection> admin;
    QString dsn, uid, pass;
};

TEST_F(OdbcDatabaseTest, ADatabaseOfTheCurrentLayoutOpensQuietly)
{
    ASSERT_TRUE(db.OpenDB());
    EXPECT_TRUE(db.isODBC);
    EXPECT_TRUE(folder.events().contains(QStringLiteral("Opened ODBC data source: ") + dsn));
    EXPECT_FALSE(folder.events().contains(QStringLiteral("Added new field")));
    EXPECT_FALSE(folder.events().contains(QStringLiteral("Upgrade complete")));
    EXPECT_FALSE(folder.events().contains(pass));
    EXPECT_TRUE(folder.errors().isEmpty()) << folder.errors().toStdString();
    // The archive is a table of the data source.
    EXPECT_EQ(db.ArchiveExecute(QStringLiteral("INSERT INTO Archive (MsgID, ForumID, UserID, Body) VALUES (?, ?, ?, ?)"),
                                {5, 1, 1, QStringLiteral("body")}),
              0);
    EXPECT_EQ(db.ArchiveRecordset(QStringLiteral("SELECT Body FROM Archive"))->Field(QStringLiteral("Body")).toString(),
              QStringLiteral("body"));
}

// Opening adds the two dropped columns and logs one line for each, but a single completion line
// for the whole upgrade. Verified was left in place and so must not be reported.
TEST_F(OdbcDatabaseTest, APartlyUpgradedDatabaseIsCompletedColumnByColumn)
{
    SqlFailure f;
    // The row exists before the column is dropped, so the check at the end shows that the re-added
    // Paging is filled with a non-zero value in old rows too.
    ASSERT_GE(admin->exec(QStringLiteral("INSERT INTO Users (Name, Password) VALUES ('old', 'h')"), {}, &f), 0);
    ASSERT_GE(admin->exec(QStringLiteral("ALTER TABLE Users DROP COLUMN Paging"), {}, &f), 0);
    ASSERT_GE(admin->exec(QStringLiteral("ALTER TABLE Boards DROP COLUMN EmailVerify"), {}, &f), 0);
    ASSERT_TRUE(db.OpenDB());
    const QString events = folder.events();
    EXPECT_TRUE(events.contains(QStringLiteral("Added new field: Paging to table: Users")));
    EXPECT_TRUE(events.contains(QStringLiteral("Added new field: EmailVerify to table: Boards")));
    EXPECT_FALSE(events.contains(QStringLiteral("Added new field: Verified")));
    EXPECT_EQ(events.count(QStringLiteral("Upgrade complete")), 1);
    RecordsetPtr user = db.OpenRecordset(QStringLiteral("SELECT Paging FROM Users"));
    ASSERT_TRUE(user && !user->eof());
    EXPECT_NE(user->Field(QStringLiteral("Paging")).toInt(), 0);
}

TEST_F(OdbcDatabaseTest, NewIdsComeFromTheInsert)
{
    ASSERT_TRUE(db.OpenDB());
    const qint64 a = db.Insert(QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, ?)"), {QStringLiteral("O'Brien"), QStringLiteral("h")},
                               QStringLiteral("UserID"));
    const qint64 b = db.Insert(QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, ?)"), {QStringLiteral("50% o'clock"), QStringLiteral("h")},
                               QStringLiteral("UserID"));
    EXPECT_GT(a, 0);
    EXPECT_GT(b, a);
    // The lookup ignores case: "o'brien" finds the row stored as "O'Brien", and the id returned by
    // Insert is the one in that row.
    RecordsetPtr rs = db.Query(QStringLiteral("GetUserByName"), QStringLiteral("o'brien"));
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->RecordCount(), 1);
    EXPECT_EQ(rs->Field(QStringLiteral("UserID")).toLongLong(), a);
}

TEST_F(OdbcDatabaseTest, ALostLinkIsReconnectedAndTheCallRetriedOnce)
{
    ASSERT_TRUE(db.OpenDB());
    db.Insert(QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, ?)"), {QStringLiteral("ann"), QStringLiteral("h")},
              QStringLiteral("UserID"));

    // This kill is followed by a read and the next one by a write. Both must succeed as if nothing
    // had happened, taking the count of opens from 1 to 2 and then to 3.
    killConnection();
    RecordsetPtr rs = db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ann"));
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->RecordCount(), 1);
    EXPECT_EQ(folder.events().count(QStringLiteral("Opened ODBC data source: ")), 2);
    EXPECT_FALSE(folder.errors().contains(QStringLiteral("CDatabase.query=")));

    killConnection();
    EXPECT_EQ(db.Execute(QStringLiteral("UPDATE Users SET City = ? WHERE UPPER(Name) = UPPER(?)"), {QStringLiteral("Oslo"), QStringLiteral("ann")}), 0);
    EXPECT_EQ(folder.events().count(QStringLiteral("Opened ODBC data source: ")), 3);
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT City FROM Users"))->Field(0).toString(), QStringLiteral("Oslo"));
}

// A record set read before a reconnect refuses to write back through the
// connection that went away (it was freed) and changes nothing; one read
// after the reconnect writes back as usual.
TEST_F(OdbcDatabaseTest, ARecordSetDoesNotOutliveItsConnection)
{
    ASSERT_TRUE(db.OpenDB());
    db.Insert(QStringLiteral("INSERT INTO Users (Name, Password, City) VALUES (?, ?, ?)"),
              {QStringLiteral("ann"), QStringLiteral("h"), QStringLiteral("Rome")}, QStringLiteral("UserID"));
    RecordsetPtr before = db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ann"));
    // The set must be updatable to begin with; otherwise the refusal below could have a cause
    // other than the lost connection.
    ASSERT_TRUE(before && before->Updatable());

    killConnection();
    RecordsetPtr after = db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ann"));   // reconnects
    ASSERT_TRUE(after);
    EXPECT_EQ(folder.events().count(QStringLiteral("Opened ODBC data source: ")), 2);

    // The edit is tried first and the delete second, on the same stale set. Any of the calls may
    // throw, and the failure line is reached only when none does.
    for (const bool remove : {false, true}) {
        try {
            if (remove) {
                before->Delete();
            } else {
                before->Edit();
                before->SetField(QStringLiteral("City"), QStringLiteral("Oslo"));
                before->Update();
            }
            ADD_FAILURE() << "wrote back through a closed connection";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.number, ErrNo::DbObjectInvalid);
            EXPECT_TRUE(e.description.contains(QStringLiteral("read the rows again"))) << e.description.toStdString();
        }
    }
    // This write needs the row to be there still, so it also shows that the refused Delete removed
    // nothing.
    after->Edit();
    after->SetField(QStringLiteral("City"), QStringLiteral("Paris"));
    after->Update();
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT City FROM Users"))->Field(0).toString(), QStringLiteral("Paris"));
}

TEST_F(OdbcDatabaseTest, AFailedReconnectLeavesTheQueryQuiet)
{
    ASSERT_TRUE(db.OpenDB());
    // The new source name takes effect at the next open. The live connection keeps working, which
    // killConnection needs in order to ask for the process id.
    ValueAdd(Registry::SubKey(QStringLiteral("Database")), QStringLiteral("DSN"), Registry::String, QStringLiteral("no_such_source"));
    killConnection();
    EXPECT_EQ(db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ann")), nullptr);
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("OpenDB(): ")));
    EXPECT_FALSE(folder.errors().contains(QStringLiteral("CDatabase.query=")));
    // A statement on the dead link is reported with its number.
    EXPECT_NE(db.Execute(QStringLiteral("UPDATE Users SET City = ?"), {QStringLiteral("x")}), 0);
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("CDatabase.execute(): ")));
}

TEST_F(OdbcDatabaseTest, ALostLinkInsideATransactionFailsItAsAWhole)
{
    ASSERT_TRUE(db.OpenDB());
    // The names are read through db, so after a lost link this call is itself the statement that
    // reconnects.
    const auto users = [&] {
        QStringList names;
        for (RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Name FROM Users ORDER BY Name")); rs && !rs->eof();
             rs->MoveNext())
            names << rs->Field(0).toString();
        return names;
    };
    const QString insert = QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, 'h')");
    {
        TransactionGuard transaction(db);
        ASSERT_TRUE(transaction.active());
        // This row succeeds before the kill, yet it must vanish as well: the server rolls back the
        // open transaction of a session that ends.
        EXPECT_EQ(db.Execute(insert, {QStringLiteral("before")}), 0);
        killConnection();
        // Neither this statement nor any later one of the transaction runs
        // on a new connection.
        EXPECT_NE(db.Execute(insert, {QStringLiteral("lost")}), 0);
        EXPECT_TRUE(transaction.lost());
        // Failure looks different by call: Insert gives 0 instead of an id, OpenRecordset gives
        // null, and Execute gives a non-zero number.
        EXPECT_EQ(db.Insert(insert, {QStringLiteral("after")}, QStringLiteral("UserID")), 0);
        EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Users")), nullptr);
        EXPECT_EQ(folder.events().count(QStringLiteral("Opened ODBC data source: ")), 1);
        EXPECT_FALSE(transaction.commit());
        EXPECT_FALSE(transaction.active());
    }
    // Outside the transaction the next statement reconnects, and finds
    // nothing of it.
    EXPECT_EQ(users(), QStringList());
    EXPECT_EQ(folder.events().count(QStringLiteral("Opened ODBC data source: ")), 2);
    EXPECT_EQ(db.Execute(insert, {QStringLiteral("later")}), 0);
    EXPECT_EQ(users(), QStringList{QStringLiteral("later")});

    // A link lost before the transaction begins fails it too, at its first statement.
    killConnection();
    {
        TransactionGuard transaction(db);
        // The guard must not let this statement reconnect and run alone, or "first" would be
        // stored outside any transaction and appear in the last list.
        EXPECT_NE(db.Execute(insert, {QStringLiteral("first")}), 0);
        EXPECT_NE(db.Execute(insert, {QStringLiteral("second")}), 0);
        EXPECT_FALSE(transaction.commit());
    }
    EXPECT_EQ(users(), QStringList{QStringLiteral("later")});
}

TEST_F(OdbcDatabaseTest, ATransactionKeepsOnlyWhatItCommits)
{
    ASSERT_TRUE(db.OpenDB());
    const QString insert = QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, 'h')");
    {
        // Leaving the block without commit rolls the insert back.
        TransactionGuard transaction(db);
        ASSERT_TRUE(transaction.active());
        // The inactive temporary guard is destroyed at the end of this line and must leave the
        // outer transaction open. If it ended it, "dropped" would be stored at once and the final
        // count would be 2.
        EXPECT_FALSE(TransactionGuard(db).active());   // guards do not nest
        EXPECT_EQ(db.Execute(insert, {QStringLiteral("dropped")}), 0);
    }
    {
        TransactionGuard transaction(db);
        EXPECT_GT(db.Insert(insert, {QStringLiteral("kept")}, QStringLiteral("UserID")), 0);
        EXPECT_TRUE(transaction.commit());
    }
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Name FROM Users"));
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->RecordCount(), 1);
    EXPECT_EQ(rs->Field(0).toString(), QStringLiteral("kept"));
}

}   // namespace
