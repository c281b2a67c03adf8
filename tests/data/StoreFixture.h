#pragma once
#include "DataFixture.h"
#include "common/Registry.h"
#include "server/data/Database.h"
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"
#include "support/PgTestEnv.h"
#include "support/PgTestStore.h"

#include <memory>
#include <ostream>
#include <string>

// The two stores a data test runs on: the embedded SQLite file and the
// PostgreSQL database of the test cluster (through ODBC).
enum class Store { Embedded,
                   Server };

inline const char* StoreName(Store s) { return s == Store::Server ? "Server" : "Embedded"; }
inline void PrintTo(Store s, std::ostream* os) { *os << StoreName(s); }

// A temporary installation whose database is the parameter's store, fresh
// from the built-in schema, open in `db` and in `oDatabase`. The server
// store is skipped with the cluster's reason when PostgreSQL is not there.
// A fixture that fills the store calls StoreTest::SetUp() first and returns
// when it skipped or failed.
class StoreTest : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.dir.isValid());
        if (server()) {
            if (!PgTestEnv::load())
                GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
            ASSERT_NO_FATAL_FAILURE(freshServerSchema());
        } else {
            ASSERT_NO_FATAL_FAILURE(folder.makeEmbedded());
        }
        db = std::make_unique<CDatabase>();
        db->setFolder(folder.dir.path());
        ASSERT_TRUE(db->OpenDB(true)) << folder.errors().toStdString();
        ASSERT_EQ(db->isODBC, server());
        oDatabase = db.get();
    }
    void TearDown() override
    {
        oDatabase = nullptr;
        db.reset();
    }
    bool stopped() const { return IsSkipped() || HasFatalFailure(); }

    bool server() const { return GetParam() == Store::Server; }

    DataFolder folder;
    std::unique_ptr<CDatabase> db;

private:
    // Empties the cluster's database, creates the schema and points the
    // settings file at the data source.
    void freshServerSchema()
    {
        {
            SqlConnection c(SqlConnection::Kind::Odbc, QStringLiteral("store-fixture-create"));
            ASSERT_NO_FATAL_FAILURE(PgTestStore::reset(c, true));
        }
        ASSERT_NO_FATAL_FAILURE(PgTestStore::useInSettings());
    }
};

// Runs the TEST_Ps of SUITE on both stores, named "Stores/SUITE.Test/Embedded"
// and ".../Server".
#define INSTANTIATE_ON_BOTH_STORES(Suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(Stores, Suite, ::testing::Values(Store::Embedded, Store::Server), \
                             [](const ::testing::TestParamInfo<Store>& info) { return std::string(StoreName(info.param)); })
