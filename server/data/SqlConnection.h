#pragma once
#include "Recordset.h"
#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <unordered_map>

// A failed database call: the engine's messages (one per diagnostic record),
// their SQL states where the engine reports them, and a number for the
// error reporters.
struct SqlFailure {
    long number = 0;
    QStringList messages;
    QStringList states;
    bool linkLost = false;   // the connection to the server is gone
};

// How many calls of any connection failed because the store's disk is full
// (SQLite's SQLITE_FULL, SQL state 53100 over ODBC) since the start: a page
// that fails while it grows tells its user that the disk is full.
quint64 DiskFullFailures();

// One open connection, SQLite file or ODBC data source, running statements
// with bound values. Values are converted to what the engine stores: dates
// as local-time text "yyyy-MM-dd HH:mm:ss" in SQLite, timestamps over ODBC;
// date columns read from SQLite come back as QDateTime.
struct sqlite3_stmt;
struct sqlite3;

class SqlConnection {
public:
    enum class Kind { Sqlite,
                      Odbc };
    // Bytes an embedded database's write-ahead log is cut back to when it
    // starts over.
    static constexpr qint64 JournalSizeLimit = 4 * 1024 * 1024;
    // How long an embedded connection waits for another one's lock.
    static constexpr int BusyWaitMs = 5000;
    // How long copyLogBack(true) waits for the other connections at most.
    static constexpr int RestartWaitMs = 100;
    // Binds `value` to parameter `index` of an embedded store's statement as
    // every statement here binds its values (dates as local time text,
    // truth values as 0 or 1); the SQLite result code.
    static int BindSqlite(sqlite3_stmt* st, int index, const QVariant& value);
    // Adds the store's own SQL functions to an embedded connection: upper()
    // of every letter (names compare ignoring case) and upper_like() (the
    // searches' check). Every connection of the store has them; any other
    // handle that runs the store's statements needs them to give the same
    // answers at the same cost.
    static void AddSqliteFunctions(sqlite3* h);
    SqlConnection(Kind kind, QString name);
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    Kind kind() const { return m_kind; }
    bool isOdbc() const { return m_kind == Kind::Odbc; }
    // Opens an existing SQLite file (never creates one unless `create`).
    bool openSqlite(const QString& path, bool create, SqlFailure* failure);
    // Opens an ODBC data source; the password is used only for the connection.
    bool openOdbc(const QString& dsn, const QString& uid, const QString& password, SqlFailure* failure);
    void close();
    bool isOpen() const;
    // Asks the server whether the connection still works.
    bool alive();
    QString engineVersion();

    // Runs a statement that returns rows.
    RecordsetPtr query(const QString& sql, const QVariantList& params, SqlFailure* failure);
    // Runs a statement that returns rows and hands each row to `onRow` as the
    // current row of a record set, without keeping the rows: a list of any
    // length costs the memory of one row. The record set is valid only
    // during the call. False on failure; an exception thrown by `onRow`
    // leaves the statement and comes out of this call.
    using RowHandler = std::function<void(const CRecordset&)>;
    bool eachRow(const QString& sql, const QVariantList& params, const RowHandler& onRow, SqlFailure* failure);
    // Runs a statement; returns the number of rows changed, -1 on failure.
    int exec(const QString& sql, const QVariantList& params, SqlFailure* failure);
    // Runs an INSERT and returns the id the store gave the new row (0 on failure).
    qint64 insert(const QString& sql, const QVariantList& params, const QString& idColumn, SqlFailure* failure);

    bool transaction();
    bool commit();
    bool rollback();
    // Embedded store: whether a commit waits until the log is on disk (the
    // default) or returns once it is written, the flush left to the caller.
    // False when the setting could not be made (or on ODBC).
    bool setLogFlushedByCommit(bool flushed);

    // Embedded store only: `watch` runs after every commit of this
    // connection with the bytes the write-ahead log now holds and the bytes
    // of pages this connection wrote to it since its last commit (this
    // commit's own, a little more when a large transaction wrote a page
    // twice). It takes the place of SQLite's own copying after a commit;
    // `copyLogBack` is that copying (what can be copied without waiting for
    // anyone); with `wait` it waits for the other connections (at most
    // RestartWaitMs, holding the write lock) and starts the log over. While
    // watched, a commit that starts the log over leaves the file at its size
    // (the watcher cuts an idle log).
    using LogWatch = std::function<void(qint64 logBytes, qint64 ownBytes)>;
    void setLogWatch(LogWatch watch);
    void copyLogBack(bool wait = false);

    QSqlDatabase& db() { return m_db; }
    const QString& path() const { return m_path; }

    // Column names of a table in stored order (empty when it does not exist).
    QStringList columns(const QString& table);

private:
    bool sqliteRun(const QString& sql, const QVariantList& params, SqlFailure* failure,
                   const std::function<bool(sqlite3_stmt*)>& onRow, qint64* changes, qint64* lastId);
    RecordsetPtr sqliteQuery(const QString& sql, const QVariantList& params, SqlFailure* failure);
    RecordsetPtr emptyRecordset(const QString& sql);
    bool prepareAndRun(class QSqlQuery& q, const QString& sql, const QVariantList& params, SqlFailure* failure);
    void fillFailure(const class QSqlQuery* q, const QSqlError& err, SqlFailure* failure);
    QVariant toEngine(const QVariant& v) const;
    static QVariant engineValue(const QVariant& v, Kind kind);

    Kind m_kind;
    QString m_name;
    QString m_path;
    QSqlDatabase m_db;
    struct CachedStatement;
    void clearStatements();
    // Prepared statements of the embedded store, by their text; one in use
    // is marked busy, and a call that needs the same text meanwhile (a
    // query run from inside another's rows) prepares its own.
    struct KeptStatement {
        sqlite3_stmt* st = nullptr;
        bool busy = false;
        bool dropped = false;   // the cache was cleared while it ran
    };
    std::unordered_map<QString, KeptStatement> m_statements;
    LogWatch m_logWatch;
    qint64 m_pageSize = 4096;
    static int logHook(void* self, sqlite3* handle, const char* schema, int frames);
};

// Column names that hold dates and times.
bool IsDateColumn(const QString& column);
// A date as the embedded store keeps it (local time, "yyyy-MM-dd HH:mm:ss",
// or an ISO date and time), from its UTF-8 text; invalid when it is none.
QDateTime ParseStoredDate(const char* utf8, qsizetype bytes);
// Escapes "%", "_" and "\" so a text matches itself in LIKE ... ESCAPE '\'.
QString EscapeLike(const QString& text);
