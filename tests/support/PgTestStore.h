#pragma once
// The test cluster's database as the store of a test (tests/support/PgTestEnv.h
// finds the cluster). Call after a successful PgTestEnv::load(), through
// ASSERT_NO_FATAL_FAILURE where a failure must end the test.
#include "common/Registry.h"
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

namespace PgTestStore {

// The data source and login of the cluster's database.
struct Login {
    QString dsn = qEnvironmentVariable("PARLORIX_TEST_DSN");
    QString uid = qEnvironmentVariable("PARLORIX_TEST_UID");
    QString pass = qEnvironmentVariable("PARLORIX_TEST_PASS");
};

// Opens `c` on the cluster's database and empties it; with `tables`, also
// creates the built-in tables of the server dialect.
inline void reset(SqlConnection& c, bool tables)
{
    const Login login;
    SqlFailure f;
    ASSERT_TRUE(c.openOdbc(login.dsn, login.uid, login.pass, &f)) << f.messages.join(' ').toStdString();
    QStringList statements = {QStringLiteral("DROP SCHEMA public CASCADE"), QStringLiteral("CREATE SCHEMA public")};
    if (tables)
        statements += SchemaStatements(QStringLiteral("postgres.sql"));
    for (const QString& s : statements)
        ASSERT_GE(c.exec(s, {}, &f), 0) << s.toStdString() << ": " << f.messages.join(' ').toStdString();
}

// Points the settings file's [Database] at the cluster's data source.
inline void useInSettings()
{
    const Login login;
    const QString key = Registry::SubKey(QStringLiteral("Database"));
    ASSERT_TRUE(ValueAdd(key, QStringLiteral("Mode"), Registry::DWord, 1));
    ASSERT_TRUE(ValueAdd(key, QStringLiteral("DSN"), Registry::String, login.dsn));
    ASSERT_TRUE(ValueAdd(key, QStringLiteral("UID"), Registry::String, login.uid));
    ASSERT_TRUE(ValueAdd(key, QStringLiteral("PASS"), Registry::String, login.pass));
}

}   // namespace PgTestStore
