/*
 * Drops the archive's two indexes from a freshly reset test database, opens the store over ODBC
 * and checks in the PostgreSQL catalog that the opening put them back. The catalog is read through
 * a connection of its own, so the result does not depend on the store object being open.
 */
#include "DataFixture.h"
#include "QtPrinters.h"
#include "support/PgTestEnv.h"
#include "support/PgTestStore.h"

namespace {

// The archive's indexes on the test cluster's data source: a store upsized
// before they existed gets them when the server opens it.
class OdbcArchiveTest : public ::testing::Test {
protected:
    // Without a configured test cluster the test is skipped, not failed. The settings have to
    // point at the test's data source before the test calls OpenDB, which is given no data source
    // itself.
    void SetUp() override
    {
        if (!PgTestEnv::load())
            GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
        const PgTestStore::Login login;
        dsn = login.dsn;
        uid = login.uid;
        pass = login.pass;
        ASSERT_NO_FATAL_FAILURE(PgTestStore::useInSettings());
        ASSERT_NO_FATAL_FAILURE(PgTestStore::reset(admin, true));
    }
    QStringList archiveIndexes()
    {
        SqlFailure f;
        QStringList out;
        for (RecordsetPtr rs = admin.query(QStringLiteral("SELECT indexname FROM pg_indexes WHERE tablename = 'archive' ORDER BY indexname"),
                                           {}, &f);
             rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out;
    }

    DataFolder folder;
    QString dsn, uid, pass;
    SqlConnection admin{SqlConnection::Kind::Odbc, QStringLiteral("test-archive-admin")};
};

TEST_F(OdbcArchiveTest, MissingIndexesAreAddedOnOpen)
{
    // In the order of the query's ORDER BY, since the lists are compared element by element.
    const QStringList expected = {QStringLiteral("archive_forumdeleted"), QStringLiteral("archive_msgid")};
    EXPECT_EQ(archiveIndexes(), expected);
    SqlFailure f;
    // exec gives a negative number on failure; a DROP that affects no rows still passes.
    for (const char* name : {"archive_msgid", "archive_forumdeleted"})
        ASSERT_GE(admin.exec(QStringLiteral("DROP INDEX ") + QString::fromLatin1(name), {}, &f), 0);
    ASSERT_TRUE(archiveIndexes().isEmpty());
    CDatabase db;
    ASSERT_TRUE(db.OpenDB(true));
    // Makes sure the data source was opened and not the embedded file, which would leave the
    // catalog unchanged.
    ASSERT_TRUE(db.isODBC);
    EXPECT_EQ(archiveIndexes(), expected);
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB(true));   // a second open finds them and adds nothing
    EXPECT_EQ(archiveIndexes(), expected);
}

}   // namespace
