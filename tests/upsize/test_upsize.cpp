/*
 * Runs the upsizing of an embedded SQLite board and its archive into the test cluster's PostgreSQL
 * database, and checks the copied rows, the ids that follow, the settings file and what a failure
 * leaves behind. The fixture empties the database, builds the two embedded files from the schema
 * scripts and the row lists, and points the process-wide program folder, settings file and log at
 * a temporary folder. The tests then run an Upsizer directly or through RunDatabaseCommand, and
 * look at the outcome over a connection of their own, `target`. Fixture tests are skipped when
 * there is no cluster; the last two tests need none.
 */
#include "QtPrinters.h"
#include "admin/AdminSettings.h"
#include "admin/DatabaseCommands.h"
#include "admin/OdbcSources.h"
#include "admin/Upsize.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "platform/process/InstanceLock.h"
#include "server/data/Database.h"
#include "server/data/Schema.h"
#include "support/PgTestEnv.h"
#include "support/PgTestStore.h"
#include "support/PgTestStore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// The embedded board of the upsizing: ids with gaps (1, 5, 17), the highest
// message deleted (its id, 21, is only in sqlite_sequence), an archived
// message, names with an apostrophe and non-ASCII letters, a user without a
// board, -1 flags, and local times in a daylight-saving fold and gap.
const char* const MainRows[] = {
    "INSERT INTO Boards (BoardID, Private, Alias, Name, Manager, EmailVerify) VALUES (1, -1, 'main', 'Main board', 'a@example.com', -1)",
    "INSERT INTO AttachmentCategories (CategoryID, Name, Image) VALUES (1, 'Image', 'i.gif'), (5, 'Doc', NULL)",
    "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Weight, CreatorID, Created, LastPostDate, Moderated, DynamicLoad) VALUES "
    "(1, 1, 'General', 'general', 1, 1, '2023-10-29 02:30:00', '2024-11-03 01:30:00', -1, 7),"
    "(5, 1, 'O''Brien''s corner', NULL, 2, 5, '2023-03-26 02:30:00', '2023-03-26 02:30:00', 0, 7),"
    "(17, 1, 'Åsa und Straße', 'asa', 3, 17, '2020-02-29 23:59:59', '2021-01-01 00:00:00', 1, NULL)",
    "INSERT INTO Users (UserID, Name, FirstName, LastName, Email, Password, MsgsPosted, FirstLogin, LastLogin, Bio, BoardID, Verified, FullView) VALUES "
    "(1, 'admin', 'Ada', NULL, 'a@example.com', '$argon2id$x', 3, '2023-10-29 02:15:00', '2023-10-29 02:45:00', NULL, 1, -1, -1),"
    "(5, 'O''Brien', 'Seán', 'O''Brien', 'o@example.com', '$argon2id$y', 1, '2022-01-01 10:00:00', '2023-03-26 02:30:00', 'Line one\nLine ''two''', NULL, 1, 0),"
    "(17, 'Åsa', 'Åsa', 'Öberg', NULL, '$argon2id$z', 0, '2022-06-01 12:00:00', '2022-06-01 12:00:00', '', 1, 0, -1)",
    "INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (1, 'Guest', 'g@example.com'), (5, 'Gäst', NULL)",
    "INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified, TimesRead, Anonymous, ViaEmail) VALUES "
    "(1, 1, 1, 0, 'Hello', '2023-10-29 02:30:00', -1, 4, 0, 0),"
    "(5, 1, 5, 1, 'Re: Hello ''quoted''', '2023-03-26 02:30:00', 1, 0, -1, 1),"
    "(17, 17, 17, 0, 'Grüße', '2024-11-03 01:30:00', 0, 0, 0, 0),"
    "(21, 17, 17, 0, 'deleted later', '2024-11-04 09:00:00', 1, 0, 0, 0)",
    "DELETE FROM Messages WHERE MsgID = 21",
    "INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) VALUES (5, 'upload/5/a.jpg', 'Photo', 1)",
    "INSERT INTO Board_User (BoardID, UserID) VALUES (1, 1), (1, 5)",
    "INSERT INTO User_Forum (UserID, ForumID, Notify, LastAccessDate, Flag) VALUES (5, 1, -1, '2023-10-29 02:30:00', 0)",
    "INSERT INTO User_Lists (UserID, ForumId) VALUES (17, 17)",
    "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (1, 1, 0), (5, 3, 17)",
    "INSERT INTO Permissions (PermissionID, Name, Description) VALUES (1, 'Admin', NULL)",
    "INSERT INTO MailQueue (QueueID, Kind, Created, Data, Sealed) VALUES (3, 2, '2024-11-03 01:30:00', '{\"userId\":5}', 'c2VhbGVk')",
    // The search index stays behind; the data source keeps its own.
    "CREATE TABLE MsgSearchTerms (MsgID INTEGER, Term TEXT)",
    "INSERT INTO MsgSearchTerms VALUES (1, 'hello')",
};

// The archived id, 19, lies above the highest live message, 17, and below the deleted 21, so it
// tells a copy that counts live rows from one that goes by the highest id given. The statement
// names no columns: its values follow the column order of sqlite-archive.sql.
const char* const ArchiveRows[] = {
    "INSERT INTO Messages VALUES (19, 5, 5, 0, 'Archived O''Brien', '2023-10-29 02:30:00', '2024-01-01 00:00:00', -1, 2, 0, 'Body ''text'' Åsa')",
};

// NULL and an empty string would print alike; the marker keeps them apart, as for the Bio of user
// 1 (NULL) and of user 17 (empty).
QString text(const QVariant& v) { return v.isNull() ? QStringLiteral("<null>") : v.toString(); }

// Gives a test its own folder, settings file and embedded files, and an empty public schema in the
// shared database. The paths, the settings file and oLogs are process-wide, so these tests cannot
// run side by side in one process, nor in two processes on the same cluster.
class UpsizeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp and keeps the test body from running, but TearDown still
        // runs, before oLogs was ever set here.
        if (!PgTestEnv::load())
            GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
        const PgTestStore::Login login;
        dsn = login.dsn;
        uid = login.uid;
        pass = login.pass;

        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("bin")));
        // Both the upsizing and CDatabase find their files through these process-wide settings, so
        // they must point into the temporary folder before a test opens anything.
        Paths::setProgramFolder(dir.filePath(QStringLiteral("bin")));
        Registry::setFile(dir.filePath(QStringLiteral("parlorix.ini")));
        logs.AddLog(QStringLiteral("parlorix.log"), dir.filePath(QStringLiteral("parlorix.log")));
        logs.AddLog(QStringLiteral("error.log"), dir.filePath(QStringLiteral("error.log")));
        oLogs = &logs;
        // Mode 0 selects the embedded store, and the other values differ from the cluster's, so
        // that a switch of the settings shows in each of the four.
        writeSettings(QStringLiteral("[Database]\nMode=0\nDSN=old\nUID=olduser\nPASS=oldpass\n"));

        target = std::make_unique<SqlConnection>(SqlConnection::Kind::Odbc, QStringLiteral("upsize-test-target"));
        // Without tables: the upsizing has to create them itself and refuses a database that
        // already holds one. The macro is needed because an ASSERT inside reset() ends only
        // reset().
        ASSERT_NO_FATAL_FAILURE(PgTestStore::reset(*target, false));

        // DynamicLoad is a column the upsizing passes over, in contrast to the unknown Nickname
        // further down, which stops it. It must exist before the rows go in, because the Forums
        // rows name it.
        makeFile(QStringLiteral("PARLORIX.DB"), QStringLiteral("sqlite.sql"),
                 QStringList{QStringLiteral("ALTER TABLE Forums ADD COLUMN DynamicLoad INTEGER")}, MainRows,
                 std::size(MainRows));
        makeFile(QStringLiteral("ARCHIVE.DB"), QStringLiteral("sqlite-archive.sql"), {}, ArchiveRows, std::size(ArchiveRows));
    }
    void TearDown() override
    {
        // The log object dies with the fixture; the global pointer must not outlive it. After a
        // skip it does not point here and is left alone.
        if (oLogs == &logs)
            oLogs = nullptr;
    }

    QString bin(const QString& name) const { return dir.filePath(QStringLiteral("bin/") + name); }
    // The same path goes to the Upsizer and to the lock that plays a running server; with two
    // different paths that case would prove nothing.
    QString lockFile() const { return dir.filePath(QStringLiteral("ParlorixMutex.lock")); }

    void writeSettings(const QString& content)
    {
        QFile f(Registry::file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content.toUtf8());
    }
    // The raw bytes rather than the values, so that a rewrite with equal values but another order
    // or layout counts as a change too.
    QByteArray settingsBytes() const
    {
        QFile f(Registry::file());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    // Builds an embedded file from a schema script, extra statements and `n` rows. A failed ASSERT
    // ends only this helper, but when SetUp made the call, gtest does not run the test body after
    // a fatal failure. The file must not hold the schema's tables yet, as creating them again
    // would fail.
    void makeFile(const QString& name, const QString& script, const QStringList& extra, const char* const* rows, size_t n)
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("upsize-fixture-") + name);
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(bin(name), true, &f)) << f.messages.join(' ').toStdString();
        QStringList all = SchemaStatements(script) + extra;
        // The source text is UTF-8; names such as Åsa and Öberg have to reach the file as letters,
        // not as single bytes.
        for (size_t i = 0; i < n; ++i)
            all << QString::fromUtf8(rows[i]);
        // A negative result means failure; statements that touch no row, such as CREATE TABLE, may
        // well give 0.
        for (const QString& s : all)
            ASSERT_GE(c.exec(s, {}, &f), 0) << s.toStdString() << ": " << f.messages.join(' ').toStdString();
    }
    // Runs a statement on the embedded main file.
    void onMain(const QString& sql)
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("upsize-fixture-edit"));
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(bin(QStringLiteral("PARLORIX.DB")), false, &f));
        ASSERT_GE(c.exec(sql, {}, &f), 0) << sql.toStdString() << ": " << f.messages.join(' ').toStdString();
    }

    // The password is a parameter so that a test can hand over a wrong one; the rest is the same
    // for every upsizing here.
    Upsizer upsizer(const QString& password) const
    {
        return Upsizer({dsn, uid, password}, Paths::programFolder(), lockFile());
    }

    // Tables of the public schema of the target.
    QStringList targetTables()
    {
        // PostgreSQL folds unquoted names to lower case, so the list holds msgsearchterms and not
        // MsgSearchTerms.
        SqlFailure f;
        RecordsetPtr rs = target->query(QStringLiteral("SELECT table_name FROM information_schema.tables "
                                                       "WHERE table_schema = 'public' ORDER BY table_name"),
                                        {}, &f);
        QStringList out;
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out;
    }

    // Every row of a table as text, column by column, sorted.
    static QStringList rowsOf(QSqlDatabase db, const QString& table, const QStringList& columns)
    {
        // The cast makes both databases deliver text, so a difference in the drivers' types for
        // flags, numbers or times cannot hide or feign a difference in the stored values.
        QStringList select;
        for (const QString& c : columns)
            select << QStringLiteral("CAST(") + c + QStringLiteral(" AS TEXT)");
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT ") + select.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + table))
            << table.toStdString();
        QStringList rows;
        while (q.next()) {
            QStringList row;
            // The column name goes into the text, so a failure message tells which column differs.
            for (int i = 0; i < columns.size(); ++i)
                row << columns[i] + QLatin1Char('=') + text(q.value(i));
            rows << row.join(QLatin1Char('|'));
        }
        // Without ORDER BY neither database promises an order, and the two need not agree.
        rows.sort();
        return rows;
    }

    // Declared first and so destroyed last: the connection and the logs are gone before the folder
    // is removed.
    QTemporaryDir dir;
    CLogs logs;
    std::unique_ptr<SqlConnection> target;
    QString dsn, uid, pass;
};

TEST_F(UpsizeTest, EveryRowArrivesEqualAndTheSettingsSwitchAfterTheCommit)
{
    Upsizer u = upsizer(pass);
    const Upsizer::Result r = u.run();
    // The rest makes sense only after a complete run, hence ASSERT.
    ASSERT_EQ(r.outcome, Upsizer::Outcome::Done) << r.text.toStdString();
    EXPECT_EQ(r.text, QStringLiteral("Upsizing Complete!"));

    const QString key = Registry::SubKey(QStringLiteral("Database"));
    EXPECT_EQ(ValueGet(key, QStringLiteral("Mode")).toInt(), 1);
    EXPECT_EQ(ValueGet(key, QStringLiteral("DSN")).toString(), dsn);
    EXPECT_EQ(ValueGet(key, QStringLiteral("UID")).toString(), uid);
    EXPECT_EQ(ValueGet(key, QStringLiteral("PASS")).toString(), pass);

    // Column by column, every table that the embedded files hold, the
    // skipped column and the search index aside.
    SqlConnection main(SqlConnection::Kind::Sqlite, QStringLiteral("upsize-check-main"));
    SqlConnection archive(SqlConnection::Kind::Sqlite, QStringLiteral("upsize-check-archive"));
    SqlFailure f;
    ASSERT_TRUE(main.openSqlite(bin(QStringLiteral("PARLORIX.DB")), false, &f));
    ASSERT_TRUE(archive.openSqlite(bin(QStringLiteral("ARCHIVE.DB")), false, &f));
    const QStringList tables = {"AttachmentCategories", "Board_User", "Boards", "Forums", "MessageAttachment", "Messages",
                                "Permissions", "Security", "User_Forum", "Users_Msgs", "User_Lists", "Users",
                                "MailQueue"};
    for (const QString& table : tables) {
        // The columns come from the embedded file: what it holds must arrive, while a column that
        // only the data source has is not compared.
        QStringList columns = main.columns(table);
        // Matched without regard to case, as column names are in SQL.
        columns.removeIf([](const QString& c) { return c.compare(QLatin1String("DynamicLoad"), Qt::CaseInsensitive) == 0; });
        const QStringList expected = rowsOf(main.db(), table, columns);
        // Two empty lists would be equal as well, so every table must hold a row for the
        // comparison to mean something.
        EXPECT_FALSE(expected.isEmpty()) << table.toStdString();
        EXPECT_EQ(rowsOf(target->db(), table, columns), expected) << table.toStdString();
    }
    // The archive file calls its table Messages too; in the data source those rows go to Archive,
    // apart from the live messages.
    const QStringList archived = archive.columns(QStringLiteral("Messages"));
    EXPECT_EQ(rowsOf(target->db(), QStringLiteral("Archive"), archived),
              rowsOf(archive.db(), QStringLiteral("Messages"), archived));
    // Looked up in lower case, as the catalogue lists it; the mixed-case name would be absent even
    // if the table had been copied.
    EXPECT_FALSE(targetTables().contains(QStringLiteral("msgsearchterms")));
    // NULL stays NULL: a user without a board is on no board.
    RecordsetPtr obrien = target->query(QStringLiteral("SELECT BoardID FROM Users WHERE UserID = 5"), {}, &f);
    ASSERT_TRUE(obrien && !obrien->eof());
    EXPECT_TRUE(obrien->Field(0).isNull());

    // New rows continue after the highest id the embedded store ever gave:
    // message 21 was deleted and 19 is archived, so the next message is 22.
    const struct {
        // The statement leaves the id out, so the data source has to choose it; `id` names the
        // column whose new value insert() hands back.
        const char* insert;
        const char* id;
        qint64 next;
    } identities[] = {
        {"INSERT INTO AttachmentCategories (Name) VALUES ('new')", "CategoryID", 6},
        {"INSERT INTO Forums (BoardID, Name, Weight, CreatorID) VALUES (1, 'new', 4, 1)", "ForumID", 18},
        {"INSERT INTO Messages (ForumID, UserID, Subject) VALUES (1, 1, 'new')", "MsgID", 22},
        {"INSERT INTO Users_Msgs (Name) VALUES ('new')", "UserID", 6},
        {"INSERT INTO Users (Name, Password) VALUES ('new', 'h')", "UserID", 18},
    };
    // The next id is one above the highest: categories 1 and 5 give 6, forums and users up to 17
    // give 18, guests up to 5 give 6. Had the rows been copied without moving the counters on,
    // these inserts would collide with a copied id or fill a gap.
    for (const auto& id : identities)
        EXPECT_EQ(target->insert(QString::fromUtf8(id.insert), {}, QString::fromUtf8(id.id), &f), id.next) << id.insert;
}

TEST_F(UpsizeTest, NamedQueriesGiveTheSameRowsOnBothStoresAndANewPostTakesTheNextId)
{
    struct Call {
        const char* name;
        QVariantList args;
    };
    // The two names are stored as O'Brien and Åsa and asked for in lower case. SQLite by itself
    // folds only ASCII letters, so the second shows whether the stores still agree on other
    // letters; the apostrophe must pass through as a value.
    const std::vector<Call> calls = {
        {"ListBoards", {}},
        {"LastPostDate", {5}},
        {"ListCategories", {}},
        {"GetMsgById", {17}},
        {"ListMsgIds", {1}},
        {"HiMsgId", {}},
        {"GetUserByName", {QStringLiteral("o'brien")}},
        {"GetUserByName", {QStringLiteral("åsa")}},
        {"GetUserById", {5}},
        {"GetUserSecurity", {5}},
        {"GetLastAccess", {5, 1}},
        {"UsersCount", {}},
        {"TopicsCount", {}},
    };
    auto runAll = [&](CDatabase& db) {
        QStringList out;
        for (const Call& c : calls) {
            // value() gives an invalid QVariant beyond the end of the list, so calls with fewer
            // than four arguments need no padding.
            const QVariantList& a = c.args;
            RecordsetPtr rs = db.Query(QString::fromLatin1(c.name), a.value(0), a.value(1), a.value(2), a.value(3));
            EXPECT_TRUE(rs) << c.name;
            QStringList rows;
            for (; rs && !rs->eof(); rs->MoveNext()) {
                QStringList fields;
                for (int i = 0; i < rs->FieldCount(); ++i)
                    fields << text(rs->Field(i));
                // Not sorted, unlike rowsOf(): the order in which a named query gives its rows is
                // part of what must agree.
                rows << fields.join(QLatin1Char('|'));
            }
            out << QString::fromLatin1(c.name) + QStringLiteral(": ") + rows.join(QStringLiteral(" / "));
        }
        return out;
    };
    QStringList embedded;
    {
        // Closed at the end of this block, before the upsizing reads the files; the lines it gave
        // stay in `embedded`.
        CDatabase db;
        db.setBackgroundWrites(false);
        ASSERT_TRUE(db.OpenDB(true));
        ASSERT_FALSE(db.isODBC);
        embedded = runAll(db);
    }
    Upsizer u = upsizer(pass);
    ASSERT_EQ(u.run().outcome, Upsizer::Outcome::Done);
    CDatabase db;
    // The same call as before, but run() has switched the settings, and they alone now lead to the
    // data source.
    ASSERT_TRUE(db.OpenDB(true));
    ASSERT_TRUE(db.isODBC);
    EXPECT_EQ(runAll(db), embedded);
    EXPECT_EQ(db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, PostDate) VALUES (?, ?, ?, ?)"),
                        {1, 1, QStringLiteral("next"), QDateTime::currentDateTime()}, QStringLiteral("MsgID")),
              22);
}

// Whatever stops the upsizing leaves the data source without a table and the
// settings file byte for byte as it was.
TEST_F(UpsizeTest, ARefusalOrFailureChangesNothing)
{
    // Taken once, because the four blocks follow one another on the same database and file. What
    // one of them leaves behind meets the next, and the checks at the end cover them together.
    const QByteArray settings = settingsBytes();
    {
        SCOPED_TRACE("a wrong password");
        Upsizer u = upsizer(QStringLiteral("wrong"));
        const Upsizer::Result r = u.run();
        EXPECT_EQ(r.outcome, Upsizer::Outcome::Failed);
        EXPECT_EQ(r.text, QStringLiteral("Upsize failed."));
        EXPECT_FALSE(r.records.isEmpty());
        // Driver messages can quote what was sent to them; the password must not surface in the
        // records.
        EXPECT_FALSE(r.records.join(' ').contains(QStringLiteral("wrong")));
    }
    {
        SCOPED_TRACE("a running server");
        // Held to the end of the block; if it stayed held, the cases after it would be refused for
        // the same reason instead of reaching their own.
        InstanceLock server(lockFile());
        ASSERT_EQ(server.acquire(), InstanceLock::Result::Acquired);
        Upsizer u = upsizer(pass);
        const Upsizer::Result r = u.run();
        EXPECT_EQ(r.outcome, Upsizer::Outcome::Failed);
        EXPECT_TRUE(r.text.startsWith(QStringLiteral("Parlorix is running."))) << r.text.toStdString();
    }
    {
        SCOPED_TRACE("cancel after the first table");
        Upsizer u = upsizer(pass);
        QStringList done;
        // Called after a table is done. Cancelling from inside it must take effect before the next
        // table, so exactly one name is collected.
        u.setTableDoneHook([&](const QString& table) {
            done << table;
            u.cancel();
        });
        const Upsizer::Result r = u.run();
        EXPECT_EQ(r.outcome, Upsizer::Outcome::Cancelled);
        EXPECT_EQ(done, QStringList{QStringLiteral("AttachmentCategories")});
        EXPECT_TRUE(r.text.contains(QStringLiteral("Nothing was written"))) << r.text.toStdString();
    }
    {
        SCOPED_TRACE("the settings cannot be switched");
        Upsizer u = upsizer(pass);
        // Replaces the writing of the settings with one that fails. Its error text has to reach
        // the user, and the final check wants the copied tables gone in this case as well.
        u.setSettingsSwitch([](const UpsizeTarget&, QString* error) {
            *error = QStringLiteral("disk full");
            return false;
        });
        const Upsizer::Result r = u.run();
        EXPECT_EQ(r.outcome, Upsizer::Outcome::Failed);
        EXPECT_TRUE(r.text.contains(QStringLiteral("disk full"))) << r.text.toStdString();
    }
    // Asked over the fixture's own connection, which sees only what was committed.
    EXPECT_EQ(targetTables(), QStringList());
    EXPECT_EQ(settingsBytes(), settings);
}

TEST_F(UpsizeTest, ASourceWithoutTheCoreTablesIsRefusedBeforeAnythingIsCreated)
{
    const QByteArray settings = settingsBytes();
    struct Case {
        const char* name;
        QStringList statements;   // run on a new, empty main file
        const char* lacking;
    };
    // The third case spells users in lower case and still lacks only Messages, so table names are
    // matched without regard to case. The expected text also changes from "tables" to "table" when
    // a single one is missing.
    const Case cases[] = {
        {"a zero-byte file", {}, "tables Boards, Users, Forums, Messages."},
        {"another program's database", {QStringLiteral("CREATE TABLE Notes (id INTEGER PRIMARY KEY, body TEXT)")},
         "tables Boards, Users, Forums, Messages."},
        {"a board without messages",
         {QStringLiteral("CREATE TABLE Boards (BoardID INTEGER)"), QStringLiteral("CREATE TABLE users (UserID INTEGER)"),
          QStringLiteral("CREATE TABLE Forums (ForumID INTEGER)")},
         "table Messages."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QFile::remove(bin(QStringLiteral("PARLORIX.DB"))));
        {
            // SQLite takes a file of zero bytes for an empty database. The inner block closes it
            // before onMain() opens the same file.
            QFile empty(bin(QStringLiteral("PARLORIX.DB")));
            ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        }
        for (const QString& sql : c.statements)
            onMain(sql);
        Upsizer u = upsizer(pass);
        const Upsizer::Result r = u.run();
        EXPECT_EQ(r.outcome, Upsizer::Outcome::Failed);
        EXPECT_TRUE(r.text.contains(QStringLiteral("is not a Parlorix database: it lacks the ") + QLatin1String(c.lacking)))
            << r.text.toStdString();
        EXPECT_TRUE(r.text.contains(QStringLiteral("the settings are unchanged"))) << r.text.toStdString();
        // Checked within the loop, so that the trace names the case that left something behind.
        EXPECT_EQ(targetTables(), QStringList());
        EXPECT_EQ(settingsBytes(), settings);
    }
}

TEST_F(UpsizeTest, ASecondUpsizingStopsAtTheCheckWithNothingChanged)
{
    Upsizer first = upsizer(pass);
    ASSERT_EQ(first.run().outcome, Upsizer::Outcome::Done);
    // The first run switched the settings to the data source. Putting them back gives the second
    // run the starting point of the first and makes a wrong switch visible.
    writeSettings(QStringLiteral("[Database]\nMode=0\nDSN=old\n"));
    const QByteArray settings = settingsBytes();
    // A trace for the last check: if the second run copied anything, the data source would hold
    // two boards instead of one.
    onMain(QStringLiteral("INSERT INTO Boards (BoardID, Name) VALUES (2, 'second')"));

    Upsizer second = upsizer(pass);
    const Upsizer::Result r = second.run();
    EXPECT_EQ(r.outcome, Upsizer::Outcome::Failed);
    EXPECT_TRUE(r.text.contains(QStringLiteral("already holds the table AttachmentCategories"))) << r.text.toStdString();
    EXPECT_EQ(settingsBytes(), settings);
    SqlFailure f;
    RecordsetPtr boards = target->query(QStringLiteral("SELECT count(*) FROM Boards"), {}, &f);
    ASSERT_TRUE(boards);
    EXPECT_EQ(boards->Field(0).toInt(), 1);
}

// A value or a column that the data source cannot take stops everything,
// naming what it is; nothing stays behind.
TEST_F(UpsizeTest, WhatTheDataSourceCannotTakeStopsAndRollsBack)
{
    // SQLite keeps text in an integer column and enforces no length, so the first two edits
    // succeed there and fail only at the data source. Rows are counted from 1: of the users 1, 5
    // and 17, user 5 is row 2 and user 17 is row 3. The title tells a value that does not fit from
    // a table or column without a counterpart. For the long name only the place is compared, not
    // the wording after it.
    const struct {
        const char* edit;
        const char* title;
        const char* says;
    } cases[] = {
        {"UPDATE Users SET MsgsPosted = 'many' WHERE UserID = 5", "Database Error",
         "Table Users, row 2 (UserID 5): column MsgsPosted: the value 'many' is not a whole number"},
        {"UPDATE Users SET FirstName = 'a name far longer than the twenty characters' WHERE UserID = 17", "Database Error",
         "Table Users, row 3 (UserID 17):"},
        {"ALTER TABLE Users ADD COLUMN Nickname TEXT", "Upsizing Aborted!",
         "The column Nickname of the table Users in PARLORIX.DB has no column of that name"},
        {"CREATE TABLE Extras (ID INTEGER)", "Upsizing Aborted!",
         "The table Extras of PARLORIX.DB has no table of that name in the data source"},
    };
    const QByteArray settings = settingsBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        // Built anew for each case, so that the edits do not add up and an earlier one cannot be
        // what stops a later run.
        QFile::remove(bin(QStringLiteral("PARLORIX.DB")));
        makeFile(QStringLiteral("PARLORIX.DB"), QStringLiteral("sqlite.sql"),
                 QStringList{QStringLiteral("ALTER TABLE Forums ADD COLUMN DynamicLoad INTEGER")}, MainRows,
                 std::size(MainRows));
        onMain(QString::fromUtf8(c.edit));
        Upsizer u = upsizer(pass);
        const Upsizer::Result r = u.run();
        EXPECT_EQ(r.outcome, Upsizer::Outcome::Failed);
        EXPECT_EQ(r.title, QString::fromUtf8(c.title));
        EXPECT_TRUE(r.text.contains(QString::fromUtf8(c.says))) << r.text.toStdString();
        // The bad user rows come after tables that were already copied, so an empty list shows
        // that those were taken back too.
        EXPECT_EQ(targetTables(), QStringList());
        EXPECT_EQ(settingsBytes(), settings);
    }
}

TEST_F(UpsizeTest, DataSourcesAndTheConnectionTest)
{
    // A name that no configured source has must still be listed, so the list has at least three
    // entries: "(None)", the cluster's source and this one.
    const QStringList list = GetDSNsAndDrivers(QStringLiteral("gone away"));
    ASSERT_GE(list.size(), 3);
    EXPECT_EQ(list.first(), QStringLiteral("(None)"));
    EXPECT_EQ(list.count(dsn), 1);
    EXPECT_EQ(list.count(QStringLiteral("gone away")), 1);
    // "(None)" stands first outside the order; the names after it are sorted without regard to
    // case.
    QStringList rest = list.mid(1);
    EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end(),
                               [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; }));
    // A name that is configured already must not be listed a second time.
    EXPECT_EQ(GetDSNsAndDrivers(dsn).count(dsn), 1);

    EXPECT_TRUE(TestConnection(dsn, uid, pass).ok());
    // The semicolon, equals sign and braces have a meaning in an ODBC connection string, so this
    // password could break out of its field if it were not quoted. Neither outcome nor message may
    // show it.
    const ConnectionTest wrong = TestConnection(dsn, uid, QStringLiteral("not;the={password}"));
    EXPECT_FALSE(wrong.ok());
    EXPECT_FALSE(wrong.records.isEmpty());
    EXPECT_FALSE(wrong.description.contains(QStringLiteral("not;the")));
    // The first entry of the list is a choice of no source, not the name of one.
    EXPECT_FALSE(TestConnection(QStringLiteral("(None)"), uid, pass).ok());
}

// The script form, with files for standard input, output and error.
class ScriptFiles {
public:
    // The rewind puts the input back at its start for the reader, and the C library also requires
    // such a step between writing and reading one stream.
    explicit ScriptFiles(const QByteArray& input)
    {
        in = std::tmpfile();
        out = std::tmpfile();
        err = std::tmpfile();
        std::fwrite(input.constData(), 1, size_t(input.size()), in);
        std::rewind(in);
    }
    ~ScriptFiles()
    {
        std::fclose(in);
        std::fclose(out);
        std::fclose(err);
    }
    // Reads from the start, so it gives the whole text so far and may be called again on the same
    // file, as for a message after a failed check.
    static QString read(std::FILE* f)
    {
        std::fflush(f);
        std::rewind(f);
        QByteArray b;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            b.append(buf, qsizetype(n));
        return QString::fromUtf8(b);
    }
    // Owned by the object and closed by its destructor. Hand it on by reference, as the tests do:
    // a copy would close the three files twice.
    std::FILE* in;
    std::FILE* out;
    std::FILE* err;
};

// The blocks build on one another: the source stored by the third is what --verify and --upsize
// use later, since those calls name none. The exit codes are 0 for success, 1 for a failed
// connection and 2 for an upsizing without its confirmation.
TEST_F(UpsizeTest, ScriptFormStoresATestedSourceAndUpsizes)
{
    // The first entry takes the place of the program's name, as in argv.
    auto run = [](const QStringList& args, ScriptFiles& io) {
        return RunDatabaseCommand(QStringList{QStringLiteral("admin")} + args, io.in, io.out, io.err);
    };
    const QString key = Registry::SubKey(QStringLiteral("Database"));
    {
        ScriptFiles io("");
        EXPECT_EQ(run({QStringLiteral("--list-dsn")}, io), 0);
        EXPECT_TRUE(ScriptFiles::read(io.out).split('\n').contains(dsn));
    }
    {
        ScriptFiles io("wrong\n");
        // The source is tested before it is stored, so a refused password must leave the file as
        // it was.
        const QByteArray before = settingsBytes();
        EXPECT_EQ(run({QStringLiteral("--odbc"), dsn, QStringLiteral("--uid"), uid, QStringLiteral("--password-stdin")}, io), 1);
        EXPECT_TRUE(ScriptFiles::read(io.err).contains(QStringLiteral("ERROR OPENING DATABASE:")));
        EXPECT_EQ(settingsBytes(), before);
    }
    {
        ScriptFiles io(pass.toUtf8() + "\n");
        EXPECT_EQ(run({QStringLiteral("--odbc"), dsn, QStringLiteral("--uid"), uid, QStringLiteral("--password-stdin")}, io), 0);
        EXPECT_EQ(ScriptFiles::read(io.out), QStringLiteral("Connection to ") + dsn + QStringLiteral(" was successful.\n"));
        EXPECT_EQ(ValueGet(key, QStringLiteral("DSN")).toString(), dsn);
        EXPECT_EQ(ValueGet(key, QStringLiteral("PASS")).toString(), pass);
        // Storing the source does not put it to use; the board stays on the embedded store until
        // the upsizing has succeeded.
        EXPECT_EQ(ValueGet(key, QStringLiteral("Mode")).toInt(), 0);
    }
    {
        ScriptFiles io("");
        EXPECT_EQ(run({QStringLiteral("--verify")}, io), 0);
        EXPECT_FALSE(ScriptFiles::read(io.out).contains(pass));
    }
    {
        ScriptFiles io("");
        // Without --yes the command must end before it creates a table.
        EXPECT_EQ(run({QStringLiteral("--upsize")}, io), 2);
        EXPECT_EQ(targetTables(), QStringList());
    }
    {
        ScriptFiles io("");
        EXPECT_EQ(run({QStringLiteral("--upsize"), QStringLiteral("--yes")}, io), 0) << ScriptFiles::read(io.err).toStdString();
        const QString out = ScriptFiles::read(io.out);
        EXPECT_TRUE(out.contains(QStringLiteral("Copying Users table...\n"))) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("Copying Archive table...\n"))) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("Upsizing Complete!"))) << out.toStdString();
        // The progress output may end up in a log, so it must not show the password.
        EXPECT_FALSE(out.contains(pass));
        EXPECT_EQ(ValueGet(key, QStringLiteral("Mode")).toInt(), 1);
    }
}

// A password with blanks at its edges is tested as typed, stored quoted, and
// read back whole by every reader: the properties program's script form and
// dialog, and the server's connection.
TEST_F(UpsizeTest, APasswordWithBlanksAtItsEdgesIsStoredReadAndConnectsAsTyped)
{
    const QString edgeUid = qEnvironmentVariable("PARLORIX_TEST_EDGE_UID");
    const QString edgePass = qEnvironmentVariable("PARLORIX_TEST_EDGE_PASS");
    if (edgeUid.isEmpty())
        GTEST_SKIP() << "the test cluster has no role with blanks in its password";
    // Guards the test itself: without blanks at the edges, a reader that trims would pass
    // unnoticed.
    ASSERT_NE(edgePass, edgePass.trimmed());
    // The server must refuse the trimmed password. If it let any password in, the connections
    // below would succeed even with a damaged one.
    ASSERT_FALSE(TestConnection(dsn, edgeUid, edgePass.trimmed()).ok());

    auto run = [](const QStringList& args, ScriptFiles& io) {
        return RunDatabaseCommand(QStringList{QStringLiteral("admin")} + args, io.in, io.out, io.err);
    };
    {
        // The line end belongs to the input and is cut off; the blanks before it belong to the
        // password.
        ScriptFiles io(edgePass.toUtf8() + "\n");
        ASSERT_EQ(run({QStringLiteral("--odbc"), dsn, QStringLiteral("--uid"), edgeUid, QStringLiteral("--password-stdin")}, io), 0)
            << ScriptFiles::read(io.err).toStdString();
    }
    // Checked in the raw file, because the quotes are what keeps the blanks from being trimmed on
    // reading, and the readers below give the value without them.
    EXPECT_TRUE(settingsBytes().contains("PASS=\"" + edgePass.toUtf8() + "\"\n")) << settingsBytes().toStdString();

    const QString key = Registry::SubKey(QStringLiteral("Database"));
    EXPECT_EQ(ValueGet(key, QStringLiteral("PASS")).toString(), edgePass);   // the server's reading
    EXPECT_EQ(StoredDataSource().password, edgePass);                         // the script form's
    EXPECT_EQ(AdminStore::load().pass, edgePass);                             // the dialog's
    {
        ScriptFiles io("");
        EXPECT_EQ(run({QStringLiteral("--verify")}, io), 0) << ScriptFiles::read(io.err).toStdString();
    }
    // Connects with what was read back from the file, not with the variables of the test, so
    // storing and reading are proved together.
    SqlConnection server(SqlConnection::Kind::Odbc, QStringLiteral("upsize-test-edge"));
    SqlFailure f;
    EXPECT_TRUE(server.openOdbc(ValueGet(key, QStringLiteral("DSN")).toString(), ValueGet(key, QStringLiteral("UID")).toString(),
                                ValueGet(key, QStringLiteral("PASS")).toString(), &f))
        << f.messages.join(' ').toStdString();
}

// The server schema's header gives the counts of what it creates.
TEST(UpsizeSchema, TheHeaderCountsTheTablesAndIndexes)
{
    int tables = 0;
    int indexes = 0;
    for (const QString& s : SchemaStatements(QStringLiteral("postgres.sql"))) {
        tables += s.startsWith(QStringLiteral("CREATE TABLE ")) ? 1 : 0;
        // Covers plain and unique indexes; the anchor keeps out statements that merely mention
        // one.
        indexes += s.contains(QRegularExpression(QStringLiteral("^CREATE (UNIQUE )?INDEX "))) ? 1 : 0;
    }
    QFile file(QStringLiteral(":/schema/postgres.sql"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString header = QString::fromUtf8(file.readLine());
    // Fixed numbers beside the header, so that a table lost from both the script and its header
    // still fails. The 14 are the 13 tables compared in the first test and Archive.
    EXPECT_EQ(tables, 14);
    EXPECT_EQ(indexes, 23);
    EXPECT_TRUE(header.contains(QStringLiteral("%1 tables and %2 indexes").arg(tables).arg(indexes))) << header.toStdString();
}

TEST(UpsizeTexts, RecordCounterAndElapsedTime)
{
    EXPECT_EQ(UpsizeRecordText(1234, 1234), QStringLiteral("Copying record 1,234 of 1,234 (100%)"));
    // The percentage is rounded down: 1233 of 1234 is 99.9 and shows 99, so 100% appears only with
    // the last record.
    EXPECT_EQ(UpsizeRecordText(1233, 1234), QStringLiteral("Copying record 1,233 of 1,234 (99%)"));
    EXPECT_EQ(UpsizeRecordText(1, 3), QStringLiteral("Copying record 1 of 3 (33%)"));
    // With no records there is no text, and no division by zero.
    EXPECT_EQ(UpsizeRecordText(0, 0), QString());
    EXPECT_EQ(UpsizeElapsedText(0), QStringLiteral("Time elapsed: 00:00:00"));
    // 25 hours and 61 seconds are 25:01:01; the hours start again at 24, which leaves 01:01:01,
    // and the 999 milliseconds are dropped, not rounded up.
    EXPECT_EQ(UpsizeElapsedText((25 * 3600 + 61) * 1000 + 999), QStringLiteral("Time elapsed: 01:01:01"));
}

}   // namespace
