#include "DataFixture.h"
#include "QtPrinters.h"
#include "support/PgTestEnv.h"

namespace {

// The archive's indexes on the test cluster's data source: a store upsized
// before they existed gets them when the server opens it.
class OdbcArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PgTestEnv::load())
            GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
        dsn = qEnvironmentVariable("PARLORIX_TEST_DSN");
        uid = qEnvironmentVariable("PARLORIX_TEST_UID");
        pass = qEnvironmentVariable("PARLORIX_TEST_PASS");
        const QString key = Registry::SubKey(QStringLiteral("Database"));
        ValueAdd(key, QStringLiteral("Mode"), Registry::DWord, 1);
        ValueAdd(key, QStringLiteral("DSN"), Registry::String, dsn);
        ValueAdd(key, QStringLiteral("UID"), Registry::String, uid);
        ValueAdd(key, QStringLiteral("PASS"), Registry::String, pass);
        SqlFailure f;
        ASSERT_TRUE(admin.openOdbc(dsn, uid, pass, &f)) << f.messages.join(' ').toStdString();
        for (const QString& s : QStringList{QStringLiteral("DROP SCHEMA public CASCADE"), QStringLiteral("CREATE SCHEMA public")}
                 + SchemaStatements(QStringLiteral("postgres.sql")))
            ASSERT_GE(admin.exec(s, {}, &f), 0) << s.toStdString() << f.messages.join(' ').toStdString();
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
    const QStringList expected = {QStringLiteral("archive_forumdeleted"), QStringLiteral("archive_msgid")};
    EXPECT_EQ(archiveIndexes(), expected);
    SqlFailure f;
    for (const char* name : {"archive_msgid", "archive_forumdeleted"})
        ASSERT_GE(admin.exec(QStringLiteral("DROP INDEX ") + QString::fromLatin1(name), {}, &f), 0);
    ASSERT_TRUE(archiveIndexes().isEmpty());
    CDatabase db;
    ASSERT_TRUE(db.OpenDB(true));
    ASSERT_TRUE(db.isODBC);
    EXPECT_EQ(archiveIndexes(), expected);
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB(true));   // a second open finds them and adds nothing
    EXPECT_EQ(archiveIndexes(), expected);
}

}   // namespace
