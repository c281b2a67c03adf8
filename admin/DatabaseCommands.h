#pragma once
#include <QStringList>
#include <cstdio>

// The database steps of the properties program without a display:
//   --list-dsn                                the machine's ODBC data sources
//   --odbc DSN --uid UID --password-stdin     test the data source, then store it
//   --verify                                  test the stored data source
//   --upsize --yes                            move the embedded data into it
// The password is read from standard input, never from the command line.

// Whether the arguments ask for one of the commands above.
bool IsDatabaseCommand(const QStringList& arguments);

// Runs it; the exit code: 0 done, 1 failed, 2 wrong arguments.
int RunDatabaseCommand(const QStringList& arguments, std::FILE* in = stdin, std::FILE* out = stdout,
                       std::FILE* err = stderr);

// The settings' data source: DSN, UID and PASS of the Database key.
struct UpsizeTarget;
UpsizeTarget StoredDataSource();
