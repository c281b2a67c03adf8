#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The throw-away PostgreSQL cluster of the ODBC tests (tests/support/pg-cluster.sh).
//
// CTest starts the cluster once (fixture "pgcluster") and passes its folder to
// the test programs in PARLORIX_PGTEST_DIR. A test calls load() first and skips
// itself when it fails:
//
//     if (!PgTestEnv::load())
//         GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
//
// After load() the process environment holds ODBCSYSINI and ODBCINI (so that
// unixODBC finds the data source) and PARLORIX_TEST_DSN, PARLORIX_TEST_UID,
// PARLORIX_TEST_PASS, PARLORIX_TEST_EDGE_UID, PARLORIX_TEST_EDGE_PASS (a role whose
// password has blanks at both ends), PARLORIX_TEST_PGHOST, PARLORIX_TEST_PGPORT.
namespace PgTestEnv {

// Reads <folder>/env.sh and puts its variables into the environment.
// False when the folder is unknown or the file is absent (PostgreSQL is not
// installed) or unreadable. Cheap to call again: the file is read once.
bool load();

// Why load() failed, for the skip message; empty after a successful load().
QString skipReason();

// Parses the lines "export NAME=value" of an env.sh text, with the shell's
// single quotes, double quotes and backslashes in the value. Other lines are
// ignored. Exposed for the tests.
QList<QPair<QByteArray, QByteArray>> parse(const QByteArray& text);

}   // namespace PgTestEnv
