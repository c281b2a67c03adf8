#include "DataFixture.h"
#include "QtPrinters.h"

#include "server/data/BackgroundWriter.h"
#include "server/data/LogSync.h"
#include "common/Async.h"
#include "support/TestApp.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using ::testing::HasSubstr;

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db.setFolder(folder.dir.path());
    }

    DataFolder folder;
    CDatabase db;
};

TEST_F(DatabaseTest, AMissingFileIsLoggedAndReportedOnReconnect)
{
    EXPECT_FALSE(db.OpenDB());
    EXPECT_TRUE(folder.events().contains(QStringLiteral("ERROR: openDB(3024,Could not find file '")));
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("Could not find file")));
    EXPECT_FALSE(QFileInfo::exists(folder.path(QStringLiteral("PARLORIX.DB"))));   // never created
    EXPECT_FALSE(folder.errors().contains(QStringLiteral("SQLite.OpenDB(): ")));

    EXPECT_FALSE(db.OpenDB(true));
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("ERROR #3024: SQLite.OpenDB(): ")));
}

TEST_F(DatabaseTest, OpensTheCurrentLayoutWithoutUpgrading)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_TRUE(folder.events().contains(QStringLiteral("Opened database version SQLite 3.")));
    EXPECT_FALSE(folder.events().contains(QStringLiteral("Upgrade")));
    EXPECT_TRUE(QFileInfo::exists(folder.path(QStringLiteral("ARCHIVE.DB"))));
    EXPECT_EQ(db.ArchiveExecute(QStringLiteral("INSERT INTO Messages (MsgId, ForumId, UserId, Subject, Body) VALUES (?, ?, ?, ?, ?)"),
                                {7, 1, 2, QStringLiteral("old"), QStringLiteral("<p>text</p>")}),
              0);
    RecordsetPtr rs = db.ArchiveRecordset(QStringLiteral("SELECT Body FROM Messages WHERE MsgId = ?"), {7});
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->Field(QStringLiteral("body")).toString(), QStringLiteral("<p>text</p>"));
}

// A fresh store gets the attachment kinds, once; a store that has kinds or
// stored attachments is left as it is.
TEST_F(DatabaseTest, AFreshStoreGetsTheAttachmentKindsOnce)
{
    const auto kinds = [&] {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Name FROM AttachmentCategories ORDER BY CategoryID"));
        QStringList names;
        for (; rs && !rs->eof(); rs->MoveNext())
            names << rs->Field(0).toString();
        return names;
    };
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_EQ(kinds(), (QStringList{QStringLiteral("Documents"), QStringLiteral("Images"), QStringLiteral("Archives"), QStringLiteral("Other")}));
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_EQ(kinds().size(), 4);

    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM AttachmentCategories")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) VALUES (1, '/upload/a.txt', '', 7)")), 0);
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_TRUE(kinds().isEmpty());
}

TEST_F(DatabaseTest, StatementsBindValuesAndReportFailures)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    const QStringList logins = {QStringLiteral("O'Brien"), QStringLiteral("50% o'clock"), QStringLiteral("x' OR '1'='1"),
                                QStringLiteral("Zoë")};
    qint64 last = 0;
    for (const QString& login : logins) {
        const qint64 id = db.Insert(QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, ?)"), {login, QStringLiteral("h")},
                                    QStringLiteral("UserID"));
        EXPECT_GT(id, last);
        last = id;
    }
    // Ids are never handed out twice, even after the newest row is deleted.
    EXPECT_EQ(db.Execute(QStringLiteral("DELETE FROM Users WHERE UserID = ?"), {last}), 0);
    EXPECT_GT(db.Insert(QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, ?)"), {QStringLiteral("new"), QStringLiteral("h")},
                        QStringLiteral("UserID")),
              last);

    for (const QString& login : logins.mid(0, 3)) {
        RecordsetPtr rs = db.Query(QStringLiteral("GETUSERBYNAME"), login.toLower());
        ASSERT_TRUE(rs) << login.toStdString();
        ASSERT_EQ(rs->RecordCount(), 1) << login.toStdString();
        EXPECT_EQ(rs->Field(QStringLiteral("Name")).toString(), login);
    }
    // Letter case is ignored beyond ASCII too.
    RecordsetPtr zoe = db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ZOË"));
    ASSERT_TRUE(zoe);
    EXPECT_EQ(zoe->RecordCount(), 0);   // deleted above

    // A statement that affects no rows succeeds; a bad one is reported with its text.
    EXPECT_EQ(db.Execute(QStringLiteral("UPDATE Users SET City = ? WHERE UserID = ?"), {QStringLiteral("x"), 99999}), 0);
    EXPECT_NE(db.Execute(QStringLiteral("UPDATE NoSuchTable SET x = ?"), {1}), 0);
    EXPECT_TRUE(folder.errors().contains(QStringLiteral(".CDatabase.execute(): \r\n\t#1: no such table: NoSuchTable\r\n\tStatement: UPDATE NoSuchTable SET x = ?")))
        << folder.errors().toStdString();
}

TEST_F(DatabaseTest, QueryFailuresAreReportedUnderTheQueryName)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_EQ(db.Query(QStringLiteral("NoSuchQuery")), nullptr);
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("ERROR #3078: ParlorixServer.CDatabase.query=nosuchquery(): ")));
    // Ids are parsed strictly: nothing but digits reaches the statement.
    EXPECT_EQ(db.Query(QStringLiteral("GetUserById"), QStringLiteral("1 OR 1=1")), nullptr);
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("ERROR #13: ParlorixServer.CDatabase.query=getuserbyid(): ")));
    EXPECT_EQ(db.Query(QStringLiteral("GetUserById")), nullptr);   // a missing argument
}

TEST_F(DatabaseTest, RowsHandedOnOneAtATimeReadAsTheWholeList)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    const QDateTime when(QDate(2026, 5, 6), QTime(7, 8, 9));
    for (const char* name : {"ann", "bob", "cy"})
        db.Insert(QStringLiteral("INSERT INTO Users (Name, Password, City, LastLogin, TotalConnects) VALUES (?, 'h', ?, ?, 3)"),
                  {QString::fromUtf8(name), name[0] == 'b' ? QVariant() : QVariant(QStringLiteral("Oslo")), when},
                  QStringLiteral("UserID"));
    const QString sql = QStringLiteral("SELECT UserID, Name, City, LastLogin, TotalConnects * 1.5 AS Half FROM Users "
                                       "WHERE TotalConnects = ? ORDER BY UserID");
    RecordsetPtr whole = db.OpenRecordset(sql, {3});
    ASSERT_TRUE(whole);
    int rows = 0;
    EXPECT_TRUE(db.EachRow(sql, {3}, [&](const CRecordset& row) {
        ASSERT_FALSE(whole->eof());
        EXPECT_EQ(row.RecordCount(), 1);   // only the current row is held
        for (int i = 0; i < whole->FieldCount(); ++i)
            EXPECT_EQ(row.Field(i), whole->Field(i)) << rows << " " << whole->FieldName(i).toStdString();
        EXPECT_EQ(row.Field(QStringLiteral("LastLogin")).toDateTime(), when);
        whole->MoveNext();
        ++rows;
    }));
    EXPECT_EQ(rows, 3);

    // No rows: no call. A failing statement is reported as a record set's would be.
    EXPECT_TRUE(db.EachRow(sql, {99}, [](const CRecordset&) { ADD_FAILURE(); }));
    EXPECT_FALSE(db.EachRow(QStringLiteral("SELECT x FROM NoSuchTable"), {}, [](const CRecordset&) { ADD_FAILURE(); }));
    EXPECT_TRUE(folder.errors().contains(QStringLiteral(".CDatabase.OpenRecordset(): \r\n\t#1: no such table: NoSuchTable")))
        << folder.errors().toStdString();

    // What the caller throws leaves the call and the statement; it runs again from its first row.
    EXPECT_THROW(db.EachRow(sql, {3}, [](const CRecordset&) { throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("stop")); }),
                 RuntimeError);
    QStringList names;
    EXPECT_TRUE(db.EachRow(sql, {3}, [&](const CRecordset& row) { names << row.Field(QStringLiteral("Name")).toString(); }));
    EXPECT_EQ(names, QStringList({QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy")}));

    // The same statement run again from inside its own rows gets a
    // statement of its own: both read all their rows, and the kept one
    // still runs afterwards.
    names.clear();
    int inner = 0;
    EXPECT_TRUE(db.EachRow(sql, {3}, [&](const CRecordset& row) {
        names << row.Field(QStringLiteral("Name")).toString();
        EXPECT_TRUE(db.EachRow(sql, {3}, [&](const CRecordset&) { ++inner; }));
    }));
    EXPECT_EQ(names, QStringList({QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy")}));
    EXPECT_EQ(inner, 9);
    RecordsetPtr again = db.OpenRecordset(sql, {3});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->RecordCount(), 3);
}

TEST_F(DatabaseTest, FieldsByNameFindTheirColumnInAnyOrder)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    // Two columns called A: the first is the one read by name, whatever was read before.
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT 1 AS A, 2 AS B, 3 AS A, 4 AS Dd UNION ALL SELECT 5, 6, 7, 8"));
    ASSERT_TRUE(rs);
    const std::pair<const char*, int> reads[] = {{"A", 1}, {"B", 2}, {"A", 1}, {"Dd", 4}, {"dd", 4}, {"B", 2}, {"b", 2}, {"A", 1}};
    for (const auto& [name, value] : reads)
        EXPECT_EQ(rs->Field(QString::fromLatin1(name)).toInt(), value) << name;
    rs->MoveNext();
    EXPECT_EQ(rs->Field(QStringLiteral("a")).toInt(), 5);
    EXPECT_THROW(rs->Field(QStringLiteral("C")), RuntimeError);

    // Distinct names, read out of order and in another letter case.
    rs = db.OpenRecordset(QStringLiteral("SELECT 1 AS One, 2 AS Two, 3 AS Three"));
    ASSERT_TRUE(rs);
    for (const auto& [name, value] : {std::pair{"Three", 3}, std::pair{"One", 1}, std::pair{"two", 2}, std::pair{"Two", 2},
                                      std::pair{"THREE", 3}, std::pair{"Three", 3}, std::pair{"One", 1}})
        EXPECT_EQ(rs->Field(QString::fromLatin1(name)).toInt(), value) << name;
}

// Stored hands over what Field converts: the same value, without the conversion.
TEST_F(DatabaseTest, StoredFieldsAreTheValuesFieldConverts)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral(
        "SELECT -7 AS I, 2.5 AS R, 'Zo\u00eb' AS T, '' AS E, x'00ff' AS B, NULL AS N, '2024-02-29 13:14:15' AS PostDate"));
    ASSERT_TRUE(rs && !rs->eof());
    using K = CRecordset::StoredField;
    EXPECT_EQ(rs->FieldIndex(QStringLiteral("postdate")), 6);
    const auto stored = [&](const char* name) { return rs->Stored(rs->FieldIndex(QString::fromLatin1(name))); };
    EXPECT_EQ(stored("I").kind, K::Integer);
    EXPECT_EQ(stored("I").integer, rs->Field(QStringLiteral("I")).toLongLong());
    EXPECT_EQ(stored("R").kind, K::Real);
    EXPECT_EQ(stored("R").real, 2.5);
    EXPECT_EQ(stored("T").kind, K::Text);
    EXPECT_EQ(QString::fromUtf8(stored("T").bytes), rs->Field(QStringLiteral("T")).toString());
    EXPECT_EQ(stored("E").kind, K::Text);
    EXPECT_TRUE(stored("E").bytes.isEmpty());
    EXPECT_EQ(stored("B").kind, K::Blob);
    EXPECT_EQ(stored("B").bytes.toByteArray(), rs->Field(QStringLiteral("B")).toByteArray());
    EXPECT_EQ(stored("N").kind, K::Null);
    // A date column is read as a date by Field, handed over as its text by Stored.
    EXPECT_EQ(stored("PostDate").bytes, QByteArrayView("2024-02-29 13:14:15"));
    EXPECT_EQ(rs->Field(QStringLiteral("PostDate")).toDateTime(), QDateTime(QDate(2024, 2, 29), QTime(13, 14, 15)));
    EXPECT_THROW(rs->Stored(7), RuntimeError);
    EXPECT_THROW(rs->FieldIndex(QStringLiteral("X")), RuntimeError);
    rs->MoveNext();
    EXPECT_THROW(rs->Stored(0), RuntimeError);   // no current row
}

TEST_F(DatabaseTest, RecordsWriteBackAndDelete)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    db.Insert(QStringLiteral("INSERT INTO Users (Name, Password, TotalConnects) VALUES (?, ?, ?)"),
              {QStringLiteral("ann"), QStringLiteral("h"), 4}, QStringLiteral("UserID"));
    RecordsetPtr rs = db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ANN"));
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_THROW(rs->SetField(QStringLiteral("City"), QStringLiteral("Oslo")), RuntimeError);   // not editing
    rs->Edit();
    rs->SetField(QStringLiteral("TotalConnects"), rs->Field(QStringLiteral("TotalConnects")).toInt() + 1);
    const QDateTime when(QDate(2026, 5, 6), QTime(7, 8, 9));
    rs->SetField(QStringLiteral("LastLogin"), when);
    rs->Update();
    EXPECT_THROW(rs->Field(QStringLiteral("NoSuchColumn")), RuntimeError);

    RecordsetPtr again = db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ann"));
    ASSERT_TRUE(again && !again->eof());
    EXPECT_EQ(again->Field(QStringLiteral("totalconnects")).toInt(), 5);
    EXPECT_EQ(again->Field(QStringLiteral("LastLogin")).toDateTime(), when);
    again->Delete();
    EXPECT_THROW(again->Field(QStringLiteral("Name")), RuntimeError);   // the position stays on the deleted row
    again->MoveNext();
    EXPECT_TRUE(again->eof());
    EXPECT_EQ(db.Query(QStringLiteral("GetUserByName"), QStringLiteral("ann"))->RecordCount(), 0);
}

TEST_F(DatabaseTest, OldLayoutsAreBroughtUpToDateOnce)
{
    // A file of the oldest layout: no chat, lists or confirmation columns,
    // no author and list tables, and a stored query.
    folder.makeEmbedded({
        QStringLiteral("INSERT INTO Boards (BoardID, Name) VALUES (3, '')"),
        QStringLiteral("INSERT INTO Users (Name, Password) VALUES ('old', 'h')"),
        QStringLiteral("INSERT INTO Forums (BoardID, Name, Weight, CreatorID) VALUES (3, 'General', 0, 1)"),
        QStringLiteral("DROP TABLE Users_Msgs"),
        QStringLiteral("DROP TABLE User_Lists"),
        QStringLiteral("CREATE VIEW qryOld AS SELECT * FROM Users"),
        QStringLiteral("ALTER TABLE Boards DROP COLUMN ChatMode"),
        QStringLiteral("ALTER TABLE Boards DROP COLUMN Alias"),
        QStringLiteral("ALTER TABLE Boards DROP COLUMN Name"),
        QStringLiteral("ALTER TABLE Boards DROP COLUMN EmailVerify"),
        QStringLiteral("ALTER TABLE Boards DROP COLUMN Paging"),
        QStringLiteral("ALTER TABLE Forums DROP COLUMN ListName"),
        QStringLiteral("DROP INDEX Users_Name"),
        QStringLiteral("ALTER TABLE Users DROP COLUMN Verified"),
        QStringLiteral("ALTER TABLE Users DROP COLUMN Reverse"),
        QStringLiteral("ALTER TABLE Users DROP COLUMN Paging"),
    });
    ASSERT_TRUE(db.OpenDB());
    const QString events = folder.events();
    for (const char* line : {"Deleted old 2.0 queries", "Added new table to the database: Users_Msgs",
                             "Added new table to the database: User_Lists", "Added new field: ChatMode to table: Boards",
                             "Added new field: Verified to table: Users", "Added new field: Paging to table: Boards"})
        EXPECT_TRUE(events.contains(QString::fromUtf8(line))) << line;
    EXPECT_EQ(events.count(QStringLiteral("Upgrade complete")), 2);
    EXPECT_FALSE(events.contains(QStringLiteral("Added new field: Weight")));   // it was there already
    EXPECT_TRUE(QFileInfo::exists(folder.path(QStringLiteral("BACKUP.DB"))));
    EXPECT_TRUE(folder.errors().isEmpty()) << folder.errors().toStdString();

    RecordsetPtr board = db.OpenRecordset(QStringLiteral("SELECT Alias, Name, ChatMode, Paging FROM Boards WHERE BoardID = 3"));
    ASSERT_TRUE(board && !board->eof());
    EXPECT_EQ(board->Field(QStringLiteral("Alias")).toString(), QStringLiteral("3"));
    EXPECT_EQ(board->Field(QStringLiteral("Name")).toString(), QStringLiteral("Board 3"));
    EXPECT_EQ(board->Field(QStringLiteral("ChatMode")).toInt(), 2);
    EXPECT_NE(board->Field(QStringLiteral("Paging")).toInt(), 0);
    RecordsetPtr user = db.OpenRecordset(QStringLiteral("SELECT Verified, Paging, Reverse FROM Users"));
    ASSERT_TRUE(user && !user->eof());
    EXPECT_NE(user->Field(QStringLiteral("Verified")).toInt(), 0);
    EXPECT_NE(user->Field(QStringLiteral("Paging")).toInt(), 0);
    EXPECT_EQ(user->Field(QStringLiteral("Reverse")).toInt(), 0);
    RecordsetPtr forum = db.OpenRecordset(QStringLiteral("SELECT ForumID, ListName FROM Forums"));
    ASSERT_TRUE(forum && !forum->eof());
    EXPECT_EQ(forum->Field(QStringLiteral("ListName")).toString(), forum->Field(QStringLiteral("ForumID")).toString());

    // A second start finds nothing to do.
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_EQ(folder.events().count(QStringLiteral("Upgrade complete")), 2);
}

TEST_F(DatabaseTest, CompactionKeepsABackupAndSurvivesFailures)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name) VALUES (1, 'main', 'Main')"));
    // A copy left behind by an earlier failed run does not stop the next one.
    {
        QFile stale(folder.path(QStringLiteral("PARLORIXNEW.DB")));
        stale.open(QIODevice::WriteOnly);
        stale.write("junk");
    }

    EXPECT_TRUE(db.Compact(true));
    EXPECT_TRUE(folder.events().contains(QStringLiteral("Nightly event: Compact database")));
    EXPECT_TRUE(QFileInfo::exists(folder.path(QStringLiteral("BACKUP.DB"))));
    EXPECT_FALSE(QFileInfo::exists(folder.path(QStringLiteral("PARLORIXNEW.DB"))));
    ASSERT_TRUE(db.alive());
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT Name FROM Boards"))->Field(0).toString(), QStringLiteral("Main"));

    // Another program holding the file open: nothing is moved and the same file reopens.
    SqlConnection other(SqlConnection::Kind::Sqlite, QStringLiteral("other-program"));
    SqlFailure f;
    ASSERT_TRUE(other.openSqlite(folder.path(QStringLiteral("PARLORIX.DB")), false, &f));
    db.Execute(QStringLiteral("UPDATE Boards SET Name = 'Renamed'"));
    const QDateTime backupTime = QFileInfo(folder.path(QStringLiteral("BACKUP.DB"))).lastModified();
    EXPECT_TRUE(db.Compact());
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("CDatabase.compact(): ")));
    EXPECT_EQ(QFileInfo(folder.path(QStringLiteral("BACKUP.DB"))).lastModified(), backupTime);
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT Name FROM Boards"))->Field(0).toString(), QStringLiteral("Renamed"));
}

TEST_F(DatabaseTest, RepairRebuildsADamagedFile)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    for (int i = 0; i < 300; ++i)
        db.Execute(QStringLiteral("INSERT INTO Users (Name, Password, Bio) VALUES (?, 'h', ?)"),
                   {QStringLiteral("user%1").arg(i), QString(200, QLatin1Char('b'))});
    db.CloseDB();
    const QString main = folder.path(QStringLiteral("PARLORIX.DB"));
    EXPECT_EQ(CDatabase::Repair(main), QStringLiteral("Repaired database: ") + main);

    // Scribble over an index page near the end of the file.
    QFile f(main);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const qint64 size = f.size();
    f.seek(size - 4096 * 2 + 100);
    f.write(QByteArray(600, '\x5a'));
    f.close();

    const QString result = CDatabase::Repair(main);
    EXPECT_TRUE(result.contains(QStringLiteral("rebuilt"))) << result.toStdString();
    EXPECT_TRUE(QFileInfo::exists(folder.path(QStringLiteral("BACKUP.DB"))));
    ASSERT_TRUE(db.OpenDB());
    RecordsetPtr check = db.OpenRecordset(QStringLiteral("PRAGMA integrity_check"));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->Field(0).toString(), QStringLiteral("ok"));
    EXPECT_GT(db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Users"))->Field(0).toInt(), 0);
}

// The server's connection leaves copying the log back to a second
// connection on a thread of its own; the log must still be copied and
// reused, not grow with every write.
// Another connection that holds the write lock in a run of transactions
// with short pauses between them: the server's connection gets in at the
// first pause, not after backing off past several of them.
TEST_F(DatabaseTest, TheWriteLockIsTakenSoonAfterAnotherConnectionFreesIt)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    ASSERT_TRUE(db.OpenDB());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(folder.path(QStringLiteral("PARLORIX.DB"))).constData(), &other), SQLITE_OK);
    std::atomic<bool> held{false};
    std::atomic<bool> stop{false};
    std::thread holder([&] {
        // Held 20 ms, free 2 ms, for at most two seconds.
        for (int i = 0; i < 90 && !stop; ++i) {
            if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                continue;
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    while (!held)
        std::this_thread::yield();
    QElapsedTimer waited;
    waited.start();
    const int written = db.Execute(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (1, 'x')"));
    const qint64 ms = waited.elapsed();
    stop = true;
    holder.join();
    sqlite3_close(other);
    EXPECT_EQ(written, 0);
    // SQLite's own waits (1, 2, 5, 10, 15, 20, 25 ... ms) would get in only
    // after about a third of a second here.
    EXPECT_LT(ms, 150);
}

TEST_F(DatabaseTest, TheLogIsCopiedBackOffTheServersThread)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    ASSERT_TRUE(db.OpenDB());
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("PRAGMA wal_autocheckpoint"), {});
    ASSERT_TRUE(rs);
    // SQLite's own copying after each commit is off on this thread: the
    // store's watch wakes the second connection instead, and copies here only
    // a log grown past twice the restart size (see the test below).
    EXPECT_EQ(rs->Field(0).toInt(), 0);
    // Nor does a commit here that starts the log over cut the file back:
    // that held this thread; the second connection cuts an idle log.
    rs = db.OpenRecordset(QStringLiteral("PRAGMA journal_size_limit"), {});
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->Field(0).toInt(), -1);
    rs.reset();
    db.CloseDB();

    const QString file = folder.path(QStringLiteral("PARLORIX.DB"));
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("wal-test"));
    SqlFailure f;
    ASSERT_TRUE(c.openSqlite(file, false, &f));
    ASSERT_GE(c.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"), {}, &f), 0);
    const QString text(4000, QLatin1Char('x'));
    int id = 0;
    // Ten bursts of 200 pages: 8 MB of log if nothing copied it back.
    const auto burst = [&] {
        ASSERT_TRUE(c.transaction());
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(c.exec(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (?, ?)"), {++id, text}, &f), 1);
        ASSERT_TRUE(c.commit());
    };
    {
        BackgroundWriter writer(file, std::chrono::milliseconds(10));
        ASSERT_TRUE(writer.isActive());
        for (int round = 0; round < 10; ++round) {
            burst();
            QThread::msleep(60);
        }
    }
    const qint64 logSize = QFileInfo(file + QStringLiteral("-wal")).size();
    EXPECT_LT(logSize, 4 * 1024 * 1024) << logSize;
    RecordsetPtr count = c.query(QStringLiteral("SELECT count(*) FROM Filler"), {}, &f);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->Field(0).toInt(), 2000);
}

// The salt of the store's write-ahead log (bytes 16 to 23 of its header),
// which changes at every start-over; empty without a log.
QByteArray logSalt(const QString& dbFile)
{
    QFile log(dbFile + QStringLiteral("-wal"));
    return log.open(QIODevice::ReadOnly) ? log.read(24).mid(16) : QByteArray();
}

// Waits up to five seconds for the log's salt to differ from `was`.
void waitForStartOver(const QString& dbFile, const QByteArray& was, int pollMs)
{
    QElapsedTimer waited;
    waited.start();
    while (logSalt(dbFile) == was && waited.elapsed() < 5000)
        QThread::msleep(pollMs);
}

// Once the second connection has copied the whole log back, it starts the
// log over itself: the server's next commit writes into a log whose header
// is on disk already, instead of waiting for the disk to hold a new one. The
// log's salt (bytes 16 to 23 of its header) changes at every start-over.
// Nothing changes in the database, and a log left as that commit left it is
// not started over again.
TEST_F(DatabaseTest, TheSecondConnectionStartsACopiedLogOver)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    const QString file = folder.path(QStringLiteral("PARLORIX.DB"));
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("wal-restart"));
    SqlFailure f;
    ASSERT_TRUE(c.openSqlite(file, false, &f));
    ASSERT_GE(c.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"), {}, &f), 0);
    const auto salt = [&] { return logSalt(file); };
    const QString text(4000, QLatin1Char('x'));
    for (int i = 1; i <= 20; ++i)
        ASSERT_EQ(c.exec(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (?, ?)"), {i, text}, &f), 1);
    const QByteArray written = salt();
    ASSERT_EQ(written.size(), 8);

    BackgroundWriter writer(file, std::chrono::milliseconds(20));
    ASSERT_TRUE(writer.isActive());
    waitForStartOver(file, written, 2);
    const QByteArray restarted = salt();
    ASSERT_NE(restarted, written) << "the log started over on the writer's connection";
    // A few rounds later: its own start-over is copied, but not started over
    // again (an idle log may have been cut to nothing meanwhile).
    QThread::msleep(80);
    const QByteArray later = salt();
    EXPECT_TRUE(later == restarted || later.isEmpty());
    if (later == restarted) {
        ASSERT_EQ(c.exec(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (?, ?)"), {21, text}, &f), 1);
        EXPECT_EQ(salt(), restarted) << "the next commit writes into the started log";
    }

    RecordsetPtr rs = c.query(QStringLiteral("SELECT count(*), (SELECT user_version FROM pragma_user_version) FROM Filler"), {}, &f);
    ASSERT_TRUE(rs);
    EXPECT_GE(rs->Field(0).toInt(), 20);
    EXPECT_EQ(rs->Field(1).toInt(), 0);
}

// Waits up to ten seconds for the log file `log` to be cut to nothing.
void waitForCut(const QString& log)
{
    QElapsedTimer waited;
    waited.start();
    while (QFileInfo(log).size() != 0 && waited.elapsed() < 10000)
        QThread::msleep(5);
}

// Opens `c` on `file` with SQLite's own copying of the log turned off, as
// the server's connection has it while the second connection runs.
void openUncopied(SqlConnection& c, const QString& file)
{
    SqlFailure f;
    ASSERT_TRUE(c.openSqlite(file, false, &f));
    ASSERT_GE(c.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"), {}, &f), 0);
}

// Commits the Filler rows `first` to `last`, about a page each, at once.
void commitFiller(SqlConnection& c, int first, int last)
{
    SqlFailure f;
    const QString text(4000, QLatin1Char('x'));
    ASSERT_GE(c.exec(QStringLiteral("BEGIN"), {}, &f), 0);
    for (int i = first; i <= last; ++i)
        ASSERT_EQ(c.exec(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (?, ?)"), {i, text}, &f), 1);
    ASSERT_GE(c.exec(QStringLiteral("COMMIT"), {}, &f), 0);
}

// The writer's start-over leaves a log of a few megabytes at its size (the
// cut would hold the write lock); once idle, the log is cut to nothing.
TEST_F(DatabaseTest, TheWritersStartOverLeavesAGrownLogUncutUntilIdle)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    const QString file = folder.path(QStringLiteral("PARLORIX.DB"));
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("wal-grown"));
    ASSERT_NO_FATAL_FAILURE(openUncopied(c, file));
    ASSERT_NO_FATAL_FAILURE(commitFiller(c, 1, 1500));
    const QString log = file + QStringLiteral("-wal");
    const qint64 grown = QFileInfo(log).size();
    ASSERT_GT(grown, SqlConnection::JournalSizeLimit);
    ASSERT_LT(grown, BackgroundWriter::RestartBytes);
    const QByteArray written = logSalt(file);

    BackgroundWriter writer(file, std::chrono::milliseconds(20));
    ASSERT_TRUE(writer.isActive());
    waitForStartOver(file, written, 1);
    ASSERT_NE(logSalt(file), written) << "the log did not start over";
    const qint64 after = QFileInfo(log).size();
    EXPECT_TRUE(after == grown || after == 0) << after << " of " << grown;
    waitForCut(log);
    EXPECT_EQ(QFileInfo(log).size(), 0);
}

// A log past the restart size starts over once every read that pins it has
// ended. While one still does, each try holds the server's saves back for a
// moment only, not for the whole of a long read.
TEST_F(DatabaseTest, ALogPinnedByAReadStartsOverAfterItWithoutHoldingSavesMeanwhile)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    const QString file = folder.path(QStringLiteral("PARLORIX.DB"));
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("wal-pinned"));
    ASSERT_NO_FATAL_FAILURE(openUncopied(c, file));
    ASSERT_NO_FATAL_FAILURE(commitFiller(c, 1, 4500));
    SqlFailure f;
    ASSERT_GT(QFileInfo(file + QStringLiteral("-wal")).size(), BackgroundWriter::RestartBytes);
    // Copied back here, so that the saves below do not wait for the disk
    // to take 18 MB.
    ASSERT_GE(c.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"), {}, &f), 0);
    ASSERT_EQ(c.exec(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (4501, 'y')"), {}, &f), 1);
    const QByteArray written = logSalt(file);

    // A long read, begun while the log holds a page the database does not.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(file).constData(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM Filler;", nullptr, nullptr, nullptr), SQLITE_OK);

    // The saves below wait for the lock only, not for the disk.
    ASSERT_GE(c.exec(QStringLiteral("PRAGMA synchronous=OFF"), {}, &f), 0);
    std::vector<qint64> waits;
    {
        BackgroundWriter writer(file, std::chrono::milliseconds(10));
        ASSERT_TRUE(writer.isActive());
        // Saves beside the writer's tries for about half a second.
        QElapsedTimer saving;
        saving.start();
        for (int id = 4502; saving.elapsed() < 500; ++id) {
            QElapsedTimer one;
            one.start();
            ASSERT_EQ(c.exec(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (?, 'y')"), {id}, &f), 1);
            waits.push_back(one.elapsed());
            QThread::msleep(3);
        }
        EXPECT_EQ(logSalt(file), written) << "the log started over under a read";

        ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        waitForStartOver(file, written, 2);
        EXPECT_NE(logSalt(file), written) << "the log did not start over once the read ended";
    }
    sqlite3_close(reader);
    // Each try held the lock for a few milliseconds; a try that waited for
    // the whole read would have held a save for a fifth of a second.
    ASSERT_FALSE(waits.empty());
    EXPECT_LT(*std::max_element(waits.begin(), waits.end()), 100) << waits.size() << " saves";
}

// The server's own restart of the log (past three times the restart size)
// holds the write lock, and its thread, while it waits for the other
// connections' reads: a read that pins the log has it given up after a
// moment, not after the five seconds a statement waits for a lock.
TEST_F(DatabaseTest, TheServersRestartOfALogPinnedByAReadGivesUpAfterAMoment)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    const QString file = folder.path(QStringLiteral("PARLORIX.DB"));
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("wal-server-restart"));
    ASSERT_NO_FATAL_FAILURE(openUncopied(c, file));
    ASSERT_NO_FATAL_FAILURE(commitFiller(c, 1, 50));
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(file).constData(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM Filler;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_NO_FATAL_FAILURE(commitFiller(c, 51, 60));
    const QByteArray written = logSalt(file);

    QElapsedTimer waited;
    waited.start();
    c.copyLogBack(true);
    EXPECT_LT(waited.elapsed(), SqlConnection::BusyWaitMs / 5);
    ASSERT_NO_FATAL_FAILURE(commitFiller(c, 61, 61));
    EXPECT_EQ(logSalt(file), written) << "the log started over under a read";

    // Once the read ends, the same call starts the log over.
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    c.copyLogBack(true);
    ASSERT_NO_FATAL_FAILURE(commitFiller(c, 62, 62));
    EXPECT_NE(logSalt(file), written) << "the log did not start over";
}

// A log that starts over keeps its size while the server goes on writing;
// that is no sign of an idle server, and the log is cut only once the
// writes have stopped.
TEST_F(DatabaseTest, ALogWrittenAtTheSameSizeIsNotCutUntilTheWritesStop)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    const QString file = folder.path(QStringLiteral("PARLORIX.DB"));
    const QString log = file + QStringLiteral("-wal");
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("wal-steady"));
    ASSERT_NO_FATAL_FAILURE(openUncopied(c, file));
    ASSERT_NO_FATAL_FAILURE(commitFiller(c, 1, 250));
    SqlFailure f;
    const qint64 grown = QFileInfo(log).size();
    ASSERT_GT(grown, 1000000);

    BackgroundWriter writer(file, std::chrono::milliseconds(5));
    ASSERT_TRUE(writer.isActive());
    // Small saves for well over ten rounds: each start-over has the next
    // ones written at the log's beginning, within its size.
    qint64 smallest = grown;
    QElapsedTimer saving;
    saving.start();
    for (int id = 251; saving.elapsed() < 400; ++id) {
        ASSERT_EQ(c.exec(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (?, 'y')"), {id}, &f), 1);
        smallest = qMin(smallest, QFileInfo(log).size());
        QThread::msleep(2);
    }
    EXPECT_EQ(smallest, grown) << "the log was cut while the saves went on";
    waitForCut(log);
    EXPECT_EQ(QFileInfo(log).size(), 0) << "the log was not cut once idle";
}

// Writes 100 MB of pages into Filler (25,000 rows of 4,000 characters), one
// transaction after the other, and gives the log's largest size meanwhile.
void writeHundredMegabytes(CDatabase& db, const QString& log, qint64& peak)
{
    const QString text(4000, QLatin1Char('x'));
    int id = 0;
    for (int round = 0; round < 125; ++round) {
        TransactionGuard t(db);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Filler (Id, Text) VALUES (?, ?)"), {++id, text}), 0);
        ASSERT_TRUE(t.commit());
        peak = qMax(peak, QFileInfo(log).size());
    }
}

// Written without a pause, the log is still restarted past its limit (a
// passive checkpoint alone never lets it start over), and an idle server's
// log is cut to nothing.
TEST_F(DatabaseTest, TheLogStaysBoundedUnderContinuousWritesAndShrinksWhenIdle)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)")});
    ASSERT_TRUE(db.OpenDB());
    const QString log = db.mainFile() + QStringLiteral("-wal");
    RecordsetPtr mode = db.OpenRecordset(QStringLiteral("PRAGMA synchronous"), {});
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->Field(0).toInt(), 2);   // FULL: a commit is on disk when it returns
    mode.reset();
    qint64 peak = 0;
    ASSERT_NO_FATAL_FAILURE(writeHundredMegabytes(db, log, peak));
    EXPECT_LT(peak, 64 * 1024 * 1024) << peak;
    db.FlushBackgroundWrites();
    db.FlushBackgroundWrites();
    EXPECT_EQ(QFileInfo(log).size(), 0);
    RecordsetPtr count = db.OpenRecordset(QStringLiteral("SELECT count(*) FROM Filler"), {});
    ASSERT_TRUE(count);
    EXPECT_EQ(count->Field(0).toInt(), 25000);
}

// The same while the second connection commits small writes of its own
// between the server's commits (a list's queue rows going one a mail): its
// commits say nothing of how much of the log the server's own have written,
// and the log stays bounded all the same.
TEST_F(DatabaseTest, TheLogStaysBoundedWhileTheSecondConnectionCommitsBetweenTheServersCommits)
{
    folder.makeEmbedded({QStringLiteral("CREATE TABLE Filler (Id INTEGER PRIMARY KEY, Text TEXT)"),
                         QStringLiteral("CREATE TABLE Handed (Id INTEGER PRIMARY KEY, N INTEGER)"),
                         QStringLiteral("INSERT INTO Handed (Id, N) VALUES (1, 0)")});
    ASSERT_TRUE(db.OpenDB());
    ASSERT_TRUE(db.backgroundWrites());
    const QString log = db.mainFile() + QStringLiteral("-wal");
    std::atomic<bool> stop{false};
    std::atomic<int> handed{0};
    std::thread other([&] {
        while (!stop) {
            if (db.WriteAndWaitInBackground({{QStringLiteral("UPDATE Handed SET N = N + 1 WHERE Id = 1"), {}}}, false))
                ++handed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    qint64 peak = 0;
    ASSERT_NO_FATAL_FAILURE(writeHundredMegabytes(db, log, peak));
    stop = true;
    other.join();
    EXPECT_GT(handed.load(), 0);
    EXPECT_LT(peak, 64 * 1024 * 1024) << peak;
}

// Read counts handed to the second connection are added in one round; a
// round that fails keeps them, and what waits at the end is written then.
TEST_F(DatabaseTest, ReadCountsAreWrittenOnTheSecondConnection)
{
    folder.makeEmbedded({QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, TimesRead) VALUES (1, 1, 1, 10)"),
                         QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, TimesRead) VALUES (2, 1, 1, 0)")});
    ASSERT_TRUE(db.OpenDB());
    const auto timesRead = [&](int id) {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT TimesRead FROM Messages WHERE MsgID = ?"), {id});
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    };
    ASSERT_TRUE(db.AddReadsInBackground({{1, 5}, {2, 1}, {99, 3}}));   // 99: deleted meanwhile
    db.FlushBackgroundWrites();
    EXPECT_EQ(timesRead(1), 15);
    EXPECT_EQ(timesRead(2), 1);

    // The table cannot be written: the counts wait for a round that works.
    ASSERT_EQ(db.Execute(QStringLiteral("ALTER TABLE Messages RENAME TO Away")), 0);
    ASSERT_TRUE(db.AddReadsInBackground({{1, 2}}));
    db.FlushBackgroundWrites();
    ASSERT_EQ(db.Execute(QStringLiteral("ALTER TABLE Away RENAME TO Messages")), 0);
    ASSERT_TRUE(db.AddReadsInBackground({{1, 1}}));
    db.FlushBackgroundWrites();
    EXPECT_EQ(timesRead(1), 18);

    ASSERT_TRUE(db.AddReadsInBackground({{2, 4}}));
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_EQ(timesRead(2), 5);

    // Without the second connection the caller writes them itself.
    db.CloseDB();
    db.setBackgroundWrites(false);
    ASSERT_TRUE(db.OpenDB());
    EXPECT_FALSE(db.AddReadsInBackground({{2, 1}}));
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("PRAGMA wal_autocheckpoint"), {});
    ASSERT_TRUE(rs);
    EXPECT_GT(rs->Field(0).toInt(), 0);
}

// Messages 1 to `count`, none read yet.
QString unreadMessages(int count)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                          "INSERT INTO Messages (MsgID, ForumID, UserID, TimesRead) SELECT i, 1, 1, 0 FROM n")
        .arg(count);
}

// A round of many counts is written in slices: each count once, none lost
// or doubled where one slice ends and the next begins.
TEST_F(DatabaseTest, ALargeRoundOfReadCountsIsWrittenWholeInSlices)
{
    constexpr int Messages = 20000;
    folder.makeEmbedded({unreadMessages(Messages)});
    ASSERT_TRUE(db.OpenDB());
    std::map<qint32, qint64> reads;
    for (qint32 id = 1; id <= Messages; ++id)
        reads[id] = id % 3 + 1;
    ASSERT_TRUE(db.AddReadsInBackground(reads));
    db.FlushBackgroundWrites();
    RecordsetPtr rs = db.OpenRecordset(
        QStringLiteral("SELECT count(*), sum(TimesRead <> MsgID % 3 + 1) FROM Messages"), {});
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(0).toInt(), Messages);
    EXPECT_EQ(rs->Field(1).toInt(), 0);
}

// A round the clock starts takes its slices spread out, so it holds the
// core only a little at a time: a save handed over meanwhile is made between
// two slices, not after the round, and a Flush has the rest written at once.
TEST_F(DatabaseTest, ATimedRoundOfReadCountsLetsSavesInAndHurriesForAFlush)
{
    constexpr int Messages = 60000;
    folder.makeEmbedded({unreadMessages(Messages)});
    ASSERT_TRUE(db.OpenDB());
    db.CloseDB();
    const QString file = folder.path(QStringLiteral("PARLORIX.DB"));
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("paced-test"));
    SqlFailure f;
    ASSERT_TRUE(c.openSqlite(file, false, &f));
    const auto single = [&](const QString& sql) {
        RecordsetPtr rs = c.query(sql, {}, &f);
        return rs && !rs->eof() ? rs->Field(0).toLongLong() : -1;
    };

    BackgroundWriter writer(file, std::chrono::milliseconds(10));
    ASSERT_TRUE(writer.isActive());
    std::map<qint32, qint64> reads;
    for (qint32 id = 1; id <= Messages; ++id)
        reads[id] = 1;
    writer.AddReads(reads);
    // The round takes the counts within five intervals and begins writing.
    const QDeadlineTimer started(10000);
    while (!started.hasExpired() && (writer.readsWaiting() > 0 || single(QStringLiteral("SELECT sum(TimesRead) FROM Messages")) == 0))
        QThread::msleep(2);
    ASSERT_FALSE(started.hasExpired());

    writer.AddWrite({{QStringLiteral("UPDATE Messages SET Subject = 'saved' WHERE MsgID = ?"), {Messages}}}, nullptr, {});
    const QDeadlineTimer saved(10000);
    while (!saved.hasExpired() && single(QStringLiteral("SELECT count(*) FROM Messages WHERE Subject = 'saved'")) != 1)
        QThread::msleep(1);
    ASSERT_FALSE(saved.hasExpired());
    // Made while the round still had counts to write.
    EXPECT_LT(single(QStringLiteral("SELECT sum(TimesRead) FROM Messages")), Messages);

    writer.Flush();
    EXPECT_EQ(single(QStringLiteral("SELECT sum(TimesRead) FROM Messages")), Messages);
    EXPECT_EQ(single(QStringLiteral("SELECT count(*) FROM Messages WHERE TimesRead <> 1")), 0);
}

// The search indexes' segments are merged by the second connection, not in
// the server's own commits; without it the commits merge them again.
TEST_F(DatabaseTest, SearchIndexesAreMergedOnTheSecondConnection)
{
    folder.makeEmbedded({});
    ASSERT_TRUE(db.OpenDB());
    const auto single = [&](const QString& sql) {
        RecordsetPtr rs = db.OpenRecordset(sql, {});
        return rs && !rs->eof() ? rs->Field(0) : QVariant();
    };
    const auto automerge = [&](const QString& table) {
        return single(QStringLiteral("SELECT v FROM %1_config WHERE k = 'automerge'").arg(table)).toInt();
    };
    EXPECT_EQ(automerge(QStringLiteral("MsgSearchSubject")), 0);
    EXPECT_EQ(automerge(QStringLiteral("MsgSearchBody")), 0);

    // Each commit adds a segment to both indexes.
    for (int id = 1; id <= 40; ++id) {
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject) VALUES (?, 1, 1, ?)"),
                             {id, QStringLiteral("SUBJECT %1").arg(id)}),
                  0);
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)"),
                             {id, QStringLiteral("BODY TEXT NUMBER %1").arg(id)}),
                  0);
    }
    // A round merges for a limited time; two are plenty for these.
    db.FlushBackgroundWrites();
    db.FlushBackgroundWrites();
    for (const QString& table : {QStringLiteral("MsgSearchSubject"), QStringLiteral("MsgSearchBody")}) {
        SCOPED_TRACE(table.toStdString());
        EXPECT_LE(single(QStringLiteral("SELECT count(DISTINCT segid) FROM %1_idx").arg(table)).toInt(), 4);
        EXPECT_EQ(single(QStringLiteral("SELECT count(*) FROM %1 WHERE %1 MATCH '\"NUMBER 3\" OR \"SUBJECT 3\"'").arg(table)).toInt(), 11);
        EXPECT_EQ(db.Execute(QStringLiteral("INSERT INTO %1 (%1) VALUES ('integrity-check')").arg(table)), 0);
    }

    db.CloseDB();
    db.setBackgroundWrites(false);
    ASSERT_TRUE(db.OpenDB());
    EXPECT_EQ(automerge(QStringLiteral("MsgSearchSubject")), 4);
    EXPECT_EQ(automerge(QStringLiteral("MsgSearchBody")), 4);
}

// Merge slices stopped for other connections' writes are done again later:
// even with a stop asked for all the time the indexes end up merged and
// whole.
TEST_F(DatabaseTest, MergesStoppedForOtherWritersStillFinish)
{
    testsupport::app();   // the writer's failures reach the log through it
    folder.makeEmbedded({});
    ASSERT_TRUE(db.OpenDB());
    const auto single = [&](const QString& sql) {
        RecordsetPtr rs = db.OpenRecordset(sql, {});
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    };
    std::atomic<bool> stop = false;
    std::thread waiting([&] {
        while (!stop)
            BackgroundWriter::YieldMerge();
    });
    const quint64 yieldedBefore = BackgroundWriter::mergeSlicesYielded();
    const auto segments = [&] { return single(QStringLiteral("SELECT count(DISTINCT segid) FROM MsgSearchBody_idx")); };
    // A stop reaches only a slice that is running when it is asked for, and
    // on a loaded machine the asking thread may miss short slices: bodies of
    // many words make the slices long, and more segments come until one was
    // stopped.
    int rows = 0;
    int numberThree = 0;
    for (int batch = 0; batch < 8 && (batch == 0 || BackgroundWriter::mergeSlicesYielded() == yieldedBefore); ++batch) {
        for (int i = 0; i < 40; ++i) {
            const int id = ++rows;
            QString body = QStringLiteral("BODY TEXT NUMBER %1").arg(id);
            for (int w = 0; w < 300; ++w)
                body += QStringLiteral(" W%1X%2").arg(w).arg(id % 7);
            numberThree += QString::number(id).startsWith(QLatin1Char('3')) ? 1 : 0;
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)"), {id, body}), 0);
        }
        for (int round = 0; round < 40 && segments() > 4; ++round)
            db.FlushBackgroundWrites();
    }
    stop = true;
    waiting.join();
    // Merged: a level is merged once it holds four segments, so at most three
    // stay on each level the commits can fill (how many stay depends on when
    // the merges ran), against one for each commit unmerged.
    int levels = 0;
    for (int n = rows; n > 0; n /= 4)
        ++levels;
    EXPECT_LE(segments(), 3 * levels);
    EXPECT_GT(BackgroundWriter::mergeSlicesYielded(), yieldedBefore) << "no slice was stopped";
    EXPECT_EQ(single(QStringLiteral("SELECT count(*) FROM MsgSearchBody WHERE MsgSearchBody MATCH '\"NUMBER 3\"'")), numberThree);
    EXPECT_EQ(single(QStringLiteral("SELECT count(*) FROM MsgSearchBody WHERE MsgSearchBody MATCH 'W299X3'")), rows / 7 + (rows % 7 >= 3 ? 1 : 0));
    EXPECT_EQ(db.Execute(QStringLiteral("INSERT INTO MsgSearchBody (MsgSearchBody) VALUES ('integrity-check')")), 0);
    // A stop that came as a slice ended stopped nothing else of the
    // writer's (its checkpoints would fail as "interrupted").
    QCoreApplication::processEvents();
    EXPECT_EQ(folder.errors(), QString());
}

// Writes handed to the second connection: each commits whole or not at
// all, in the order handed over, and answers on the loop's thread with the
// rows it inserted; a write handed over before the store closes is made.
TEST_F(DatabaseTest, HandedWritesCommitWholeInOrderAndAnswerOnTheLoop)
{
    testsupport::app();
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    const auto rows = [&] {
        QStringList out;
        for (RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT QueueID, Kind, Data FROM MailQueue ORDER BY QueueID"));
             rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString() + QLatin1Char(':') + rs->Field(1).toString() + QLatin1Char(':') + rs->Field(2).toString();
        return out;
    };
    const QString insert = QStringLiteral("INSERT INTO MailQueue (Kind, Data, Sealed) VALUES (?, ?, ?)");
    QStringList answers;
    QObject context;
    const auto note = [&](const QString& name) {
        return [&answers, name](bool committed, const std::vector<qint64>& ids) {
            QString a = name + (committed ? QStringLiteral(" committed") : QStringLiteral(" failed"));
            for (const qint64 id : ids)
                a += QLatin1Char(' ') + QString::number(id);
            answers << a;
        };
    };
    ASSERT_TRUE(db.WriteInBackground({{insert, {1, QStringLiteral("a"), QVariant()}},
                                      {insert, {2, QStringLiteral("b\u00e9"), QVariant()}},
                                      {QStringLiteral("UPDATE MailQueue SET Data = ? WHERE QueueID = ?"), {QStringLiteral("a2"), 1}}},
                                     &context, note(QStringLiteral("first"))));
    ASSERT_TRUE(db.WriteInBackground({{insert, {3, QStringLiteral("c"), QVariant()}}, {QStringLiteral("INSERT INTO NoSuchTable VALUES (?)"), {1}}},
                                     &context, note(QStringLiteral("second"))));
    {
        QObject gone;
        ASSERT_TRUE(db.WriteInBackground({{insert, {4, QStringLiteral("d"), QVariant()}}}, &gone, note(QStringLiteral("gone"))));
    }
    ASSERT_TRUE(db.WriteInBackground({{QStringLiteral("DELETE FROM MailQueue WHERE QueueID = ?"), {2}}}, nullptr, {}));
    const QDeadlineTimer deadline(20000);
    while (answers.size() < 2 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    db.FlushBackgroundWrites();
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, QStringList({QStringLiteral("first committed 1 2 2"), QStringLiteral("second failed")}));
    EXPECT_EQ(rows(), QStringList({QStringLiteral("1:1:a2"), QStringLiteral("3:4:d")}));
    EXPECT_THAT(folder.errors().toStdString(), HasSubstr("NoSuchTable"));

    // Handed over just before the store closes: still made.
    ASSERT_TRUE(db.WriteInBackground({{insert, {5, QStringLiteral("e"), QVariant()}}}, nullptr, {}));
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_EQ(rows().size(), 3);

    // Without the second connection nothing is done.
    db.CloseDB();
    db.setBackgroundWrites(false);
    ASSERT_TRUE(db.OpenDB());
    EXPECT_FALSE(db.WriteInBackground({{insert, {6, QStringLiteral("f"), QVariant()}}}, &context, note(QStringLiteral("none"))));
    EXPECT_EQ(rows().size(), 3);
}

TEST_F(DatabaseTest, ATransactionKeepsOnlyWhatItCommits)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    const QString insert = QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, 'h')");
    {
        TransactionGuard transaction(db);
        ASSERT_TRUE(transaction.active());
        EXPECT_FALSE(TransactionGuard(db).active());   // guards do not nest
        EXPECT_EQ(db.Execute(insert, {QStringLiteral("dropped")}), 0);
    }
    {
        TransactionGuard transaction(db);
        EXPECT_GT(db.Insert(insert, {QStringLiteral("kept")}, QStringLiteral("UserID")), 0);
        EXPECT_TRUE(transaction.commit());
        EXPECT_FALSE(transaction.commit());   // once only
    }
    {
        // Closing the store ends the transaction with it.
        TransactionGuard transaction(db);
        EXPECT_EQ(db.Execute(insert, {QStringLiteral("closed")}), 0);
        db.CloseDB();
        EXPECT_TRUE(transaction.lost());
        EXPECT_FALSE(transaction.commit());
    }
    ASSERT_TRUE(db.OpenDB());
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Name FROM Users"));
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->RecordCount(), 1);
    EXPECT_EQ(rs->Field(0).toString(), QStringLiteral("kept"));
}

int synchronousSetting(CDatabase& db)
{
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("PRAGMA synchronous"));
    return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
}

TEST_F(DatabaseTest, ACommitThatLeavesItsFlushGetsAMarkAndTheFullWaitComesBack)
{
    folder.makeEmbedded();
    ASSERT_TRUE(db.OpenDB());
    ASSERT_TRUE(db.logSync());
    const QString insert = QStringLiteral("INSERT INTO Users (Name, Password) VALUES (?, 'h')");
    EXPECT_EQ(synchronousSetting(db), 2);   // every commit waits for the disk
    quint64 first = 0;
    {
        TransactionGuard transaction(db, TransactionGuard::Wait::Later);
        EXPECT_EQ(synchronousSetting(db), 1);
        EXPECT_GT(db.Insert(insert, {QStringLiteral("later")}, QStringLiteral("UserID")), 0);
        EXPECT_TRUE(transaction.commit());
        first = transaction.logMark();
        EXPECT_GT(first, 0u);
    }
    EXPECT_EQ(synchronousSetting(db), 2);
    EXPECT_TRUE(db.logSync()->pending());
    {
        // Rolled back: nothing to flush, and the setting is back too.
        TransactionGuard transaction(db, TransactionGuard::Wait::Later);
        EXPECT_EQ(db.Execute(insert, {QStringLiteral("dropped")}), 0);
    }
    EXPECT_EQ(synchronousSetting(db), 2);
    {
        TransactionGuard transaction(db);
        EXPECT_EQ(db.Execute(insert, {QStringLiteral("waited")}), 0);
        EXPECT_TRUE(transaction.commit());
        EXPECT_EQ(transaction.logMark(), 0u);
    }
    EXPECT_EQ(db.logSync()->lastMark(), first);
    EXPECT_TRUE(db.logSync()->syncNow());
    EXPECT_TRUE(db.logSync()->durable(first));
    EXPECT_FALSE(db.logSync()->pending());

    // Closing flushes what is still waiting, and the rows are there.
    {
        TransactionGuard transaction(db, TransactionGuard::Wait::Later);
        EXPECT_EQ(db.Execute(insert, {QStringLiteral("at close")}), 0);
        EXPECT_TRUE(transaction.commit());
    }
    db.CloseDB();
    EXPECT_FALSE(db.logSync()->pending());
    ASSERT_TRUE(db.OpenDB());
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Name FROM Users WHERE Name <> 'admin' ORDER BY UserID"));
    QStringList names;
    for (; rs && !rs->eof(); rs->MoveNext())
        names << rs->Field(0).toString();
    EXPECT_TRUE(names.contains(QStringLiteral("later")));
    EXPECT_TRUE(names.contains(QStringLiteral("waited")));
    EXPECT_TRUE(names.contains(QStringLiteral("at close")));
    EXPECT_FALSE(names.contains(QStringLiteral("dropped")));
}

TEST(LogSyncTest, AnswersWaitForAFlushThatBeganAfterTheirCommit)
{
    testsupport::app();
    // The flush runs on a worker; the test decides when it ends and how.
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    int released = 0;
    bool succeed = true;
    auto sync = LogSync::make([&] {
        std::unique_lock<std::mutex> lock(mutex);
        const int mine = ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return released >= mine; });
        return succeed;
    });
    const auto waitUntil = [&](const std::function<bool()>& done) {
        const QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    const auto flushesStarted = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    };
    const auto release = [&](bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        succeed = ok;
        ++released;
        cv.notify_all();
    };
    QStringList answers;
    QObject context;
    const auto answer = [&](const QString& name) {
        return [&answers, name](bool durable) { answers << name + (durable ? QStringLiteral(" saved") : QStringLiteral(" failed")); };
    };

    // Nothing waiting: answered at once, with no flush.
    sync->whenDurable(0, &context, answer(QStringLiteral("none")));
    EXPECT_EQ(answers, QStringList({QStringLiteral("none saved")}));
    answers.clear();

    // Two commits before the flush begins share it; a third, made while it
    // runs, waits for the next one.
    const quint64 a = sync->noteCommit();
    const quint64 b = sync->noteCommit();
    sync->whenDurable(a, &context, answer(QStringLiteral("a")));
    sync->whenDurable(b, &context, answer(QStringLiteral("b")));
    ASSERT_TRUE(waitUntil([&] { return flushesStarted() == 1; }));
    const quint64 c = sync->noteCommit();
    sync->whenDurable(c, &context, answer(QStringLiteral("c")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(answers.isEmpty());   // nothing goes out before its flush
    release(true);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, QStringList({QStringLiteral("a saved"), QStringLiteral("b saved")}));
    EXPECT_TRUE(sync->durable(b));
    EXPECT_FALSE(sync->durable(c));

    // The second flush fails: its commit is answered as failed.
    ASSERT_TRUE(waitUntil([&] { return flushesStarted() == 2; }));
    release(false);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers.last(), QStringLiteral("c failed"));
    EXPECT_TRUE(sync->pending());

    // A waiter whose context is gone is dropped; a flush on the caller's
    // thread covers every commit so far.
    {
        QObject gone;
        sync->whenDurable(sync->noteCommit(), &gone, answer(QStringLiteral("gone")));
        ASSERT_TRUE(waitUntil([&] { return flushesStarted() == 3; }));
    }
    release(true);
    ASSERT_TRUE(Async::waitForIdle(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.size(), 3);
    sync->noteCommit();
    release(true);   // lets syncNow's own flush through
    EXPECT_TRUE(sync->syncNow());
    EXPECT_FALSE(sync->pending());
    EXPECT_EQ(flushesStarted(), 4);
}

TEST(LogSyncTest, AMissingLogHoldsNothingToFlush)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path() + QStringLiteral("/PARLORIX.DB-wal"));
    EXPECT_TRUE(LogSync::flushFile(path));
    QFile file(dir.path() + QStringLiteral("/PARLORIX.DB-wal"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("frames");
    file.close();
    EXPECT_TRUE(LogSync::flushFile(path));
}

}   // namespace
