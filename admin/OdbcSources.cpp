/*
 * Lists the ODBC data sources through the driver manager's C interface and tries one out through
 * SqlConnection. GetDSNsAndDrivers() builds on OdbcDataSourceNames() and adds what a selection
 * list needs. TestConnection() keeps no connection open and returns a failure as text.
 */
#include "OdbcSources.h"
#include "server/data/SqlConnection.h"

#include <QSet>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>

QStringList OdbcDataSourceNames()
{
    QStringList names;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        return names;
    // The driver manager requires the version to be set before the environment is used for other
    // calls.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    QSet<QString> seen;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLCHAR name[1024] = {0};
        SQLCHAR description[1024] = {0};
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT descriptionLength = 0;
        const SQLRETURN r = SQLDataSources(env, direction, name, sizeof name, &nameLength, description,
                                           sizeof description, &descriptionLength);
        // A failing call ends the list; the names read so far stay.
        if (!SQL_SUCCEEDED(r))
            break;
        direction = SQL_FETCH_NEXT;
        // For a name that was cut off, the reported length can be that of the full name. A length
        // of 2000 is limited to 1023, which stays inside the buffer.
        const int length = std::clamp<int>(nameLength, 0, int(sizeof name) - 1);
        const QString entry = QString::fromUtf8(reinterpret_cast<const char*>(name), length);
        if (entry.trimmed().isEmpty() || seen.contains(entry))
            continue;
        seen.insert(entry);
        names << entry;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return names;
}

QStringList GetDSNsAndDrivers(const QString& stored)
{
    QStringList names = OdbcDataSourceNames();
    // A stored source that the machine no longer reports still appears in the list.
    if (!stored.isEmpty() && stored != NoDataSource && !names.contains(stored))
        names << stored;
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        // Names that differ only in case are ordered by character code, "Sales" before "sales", so
        // the order does not depend on the input.
        return c != 0 ? c < 0 : a < b;
    });
    // Added after sorting, or it would be sorted in among the names.
    names.prepend(NoDataSource);
    return names;
}

ConnectionTest TestConnection(const QString& dsn, const QString& uid, const QString& password)
{
    static std::atomic<int> serial{0};
    ConnectionTest result;
    // The counter gives each test its own connection name, even when tests run at the same time.
    SqlConnection connection(SqlConnection::Kind::Odbc, QStringLiteral("admin-test-%1").arg(++serial));
    SqlFailure failure;
    if (connection.openOdbc(dsn, uid, password, &failure)) {
        connection.close();
        return result;
    }
    result.records = failure.messages;
    // ok() looks only at the description, so a failure without messages needs a text of its own.
    result.description = failure.messages.isEmpty() ? QStringLiteral("The data source could not be opened.")
                                                    : failure.messages.join(QLatin1Char('\n'));
    return result;
}
