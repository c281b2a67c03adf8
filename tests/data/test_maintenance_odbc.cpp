/*
 * Runs two user deletions over ODBC and checks who is left. Setup resets the schema through a
 * connection of its own, opens the database and makes it the global one; the test then adds users
 * with logins around the limits, deletes by last login, purges the unverified, and compares the
 * names after each step.
 */
#include "DataFixture.h"
#include "QtPrinters.h"
#include "server/data/Maintenance.h"
#include "support/PgTestEnv.h"
#include "support/PgTestStore.h"

namespace {

// The user deletions of the nightly maintenance in the server dialect, on
// the test cluster's data source with a fresh schema.
class OdbcMaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp and the test body does not run, though TearDown still does.
        if (!PgTestEnv::load())
            GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
        ASSERT_NO_FATAL_FAILURE(PgTestStore::useInSettings());
        SqlConnection admin(SqlConnection::Kind::Odbc, QStringLiteral("test-admin"));
        ASSERT_NO_FATAL_FAILURE(PgTestStore::reset(admin, true));
        ASSERT_TRUE(db.OpenDB(true));
        ASSERT_TRUE(db.isODBC);
        oDatabase = &db;
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias, EmailVerify) VALUES (1, 'B', 'b', 1)")), 0);
    }
    void TearDown() override
    {
        // db is a member and is destroyed after this, so the global must not keep pointing at it.
        oDatabase = nullptr;
    }

    // Each user gets one Security and one User_Lists row, so that a deletion has dependent rows to
    // take along. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    qint32 user(const char* name, const QDateTime& lastLogin, const QDateTime& firstLogin, bool verified, bool admin)
    {
        const qint64 id = db.Insert(QStringLiteral("INSERT INTO Users (Name, Password, LastLogin, FirstLogin, Verified, BoardID) "
                                                   "VALUES (?, 'h', ?, ?, ?, 1)"),
                                    {QString::fromLatin1(name), lastLogin, firstLogin, verified ? 1 : 0}, QStringLiteral("UserID"));
        EXPECT_GT(id, 0);
        EXPECT_EQ(db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, ?, 0)"),
                             {id, admin ? 1 : 4}),
                  0);
        EXPECT_EQ(db.Execute(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, 1)"), {id}), 0);
        return qint32(id);
    }
    QStringList names()
    {
        QStringList out;
        for (RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Name FROM Users ORDER BY Name")); rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out;
    }
    int orphans()
    {
        return db.OpenRecordset(QStringLiteral("SELECT (SELECT COUNT(*) FROM Security WHERE UserID NOT IN (SELECT UserID FROM Users))"
                                               " + (SELECT COUNT(*) FROM User_Lists WHERE UserID NOT IN (SELECT UserID FROM Users))"))
            ->Field(0)
            .toInt();
    }

    DataFolder folder;
    CDatabase db;
};

TEST_F(OdbcMaintenanceTest, OldAndUnverifiedUsersGoByTheServerRules)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(1, 0));
    const QDateTime long_ago(QDate(2026, 1, 1), QTime(0, 0));
    user("root", long_ago, long_ago, true, true);                                          // the only administrator
    user("two_days", QDateTime(QDate(2026, 3, 8), QTime(23, 0)), long_ago, true, false);   // 26 hours, two midnights
    user("one_day", QDateTime(QDate(2026, 3, 9), QTime(0, 30)), long_ago, true, false);    // 24.5 hours, one midnight
    user("late", now, now.addSecs(-25 * 3600), false, false);                              // unverified for 25 hours
    user("fresh", now, now.addSecs(-23 * 3600), false, false);                             // unverified for 23 hours

    qint16 days = 1;
    // The limit counts midnights, not hours: two_days has passed two and goes, one_day has passed
    // one in 24.5 hours and stays. root is kept despite its old login as the last administrator.
    AdminDeleteOldUsers(days, now);
    EXPECT_EQ(names(), (QStringList{QStringLiteral("fresh"), QStringLiteral("late"), QStringLiteral("one_day"), QStringLiteral("root")}));
    // Here hours count: late and fresh both first logged in on 9 March, and late goes at 25 hours
    // while fresh stays at 23.
    PurgeUnverifiedUsers(now);
    EXPECT_EQ(names(), (QStringList{QStringLiteral("fresh"), QStringLiteral("one_day"), QStringLiteral("root")}));
    // two_days and late had two dependent rows each, so four orphans would show here if the
    // deletions missed them.
    EXPECT_EQ(orphans(), 0);
    EXPECT_TRUE(folder.errors().isEmpty()) << folder.errors().toStdString();
}

}   // namespace
