#pragma once
#include "Recordset.h"
#include "SqlConnection.h"

#include <QString>
#include <QVariant>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A read as a statement with its bound values, made on the loop's thread
// from what the store has, to run there on the store's connection or on a
// worker thread on one of the read connections below. `procName` is what a
// failure is reported under, as the store's own calls report theirs.
struct StoreRead {
    QString sql;
    QVariantList params;
    QString procName;
};

// Connections of the embedded database that only read, for reads that
// would hold the event loop (the searches) and run on worker threads
// instead. The database keeps its log (WAL): a reader on one of these sees
// the last commit and neither waits for the loop's connection nor holds it
// up.
//
// The connections are opened and closed on the loop's thread, which owns
// them as Qt wants; a worker uses one whole statement at a time, alone,
// through the SQLite handle. close() waits for the statements running and
// closes them all, before the database file may be replaced (compaction,
// reopening): a connection left open would keep the old file's log.
class ReadConnections {
public:
    // At most `most` connections to the database file `path`, opened when
    // first needed.
    ReadConnections(QString path, int most);
    ~ReadConnections();
    ReadConnections(const ReadConnections&) = delete;
    ReadConnections& operator=(const ReadConnections&) = delete;

    // On the loop's thread, before handing off work that will read (its
    // statements one after another): makes sure a connection waits for it
    // (opens one when each open one is in use or promised, and fewer than
    // `most` are open). False when there is
    // none to be had: closed, or the first one did not open (the failure is
    // in `failure`).
    bool reserve(SqlFailure* failure = nullptr);
    // On any thread, after reserve(): runs the statement on a connection of
    // its own and gives it back. Waits while all are in use. Null on failure
    // (`failure` says why), also once closed.
    RecordsetPtr query(const QString& sql, const QVariantList& params, SqlFailure* failure);
    // The same, handing each row to `onRow` without keeping the rows (see
    // SqlConnection::eachRow). False on failure.
    bool eachRow(const QString& sql, const QVariantList& params, const SqlConnection::RowHandler& onRow,
                 SqlFailure* failure);
    // On the loop's thread: waits for the statements running, then closes
    // every connection; later queries fail.
    void close();

    // How many connections are open (tests).
    int openCount();

private:
    // Runs `use` on an idle connection, alone, then gives the connection
    // back; `failure` says why when there is none (closed).
    void withConnection(SqlFailure* failure, const std::function<void(SqlConnection&)>& use);

    const QString m_path;
    const int m_most;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<SqlConnection>> m_idle;
    int m_open = 0;
    int m_inUse = 0;
    int m_promised = 0;   // reserved and not taken yet
    int m_made = 0;       // for the connections' names
    bool m_closed = false;
};
