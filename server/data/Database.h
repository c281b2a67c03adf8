#pragma once
#include "BackgroundWriter.h"
#include "LogSync.h"
#include "NamedQuery.h"
#include "Recordset.h"
#include "SqlConnection.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The one database object of the server. It hides whether the data lives in
// the embedded SQLite file "PARLORIX.DB" beside the program or in an ODBC data
// source, and gives the rest of the server named read queries, statements
// with bound values, and the care of the store: opening with layout upgrades,
// one reconnect after a lost ODBC link, transactions, compaction with a
// backup copy, the archive, and repair.
class ReadConnections;
class TransactionGuard;

class CDatabase {
public:
    CDatabase();
    ~CDatabase();
    CDatabase(const CDatabase&) = delete;
    CDatabase& operator=(const CDatabase&) = delete;

    bool isODBC = false;
    QString dsn;
    QString uId;
    QString password;   // used only to connect; never logged

    // Folder of the embedded files; the program folder unless set.
    void setFolder(const QString& folder) { m_folder = folder; }
    QString folder() const;
    QString mainFile() const;      // PARLORIX.DB
    QString archiveFile() const;   // ARCHIVE.DB

    // Opens the store that the settings choose and brings its layout up to
    // date. On failure it logs "ERROR: openDB(...)" with the engine's
    // messages and returns false; the caller decides whether the process can
    // go on. A `reconnecting` caller also gets the failure as an error line.
    bool OpenDB(bool reconnecting = false);
    void CloseDB();
    // Embedded store only: rewrites PARLORIX.DB compactly, keeping the old
    // file as BACKUP.DB, and reopens it. False when no store could be opened
    // again afterwards (the failure is logged).
    bool Compact(bool vEvent = false);

    // Runs the named query with up to four arguments. On failure it reports
    // "CDatabase.query=<name>" and returns null; after a lost link it
    // reconnects and retries once (not inside a transaction guard), and
    // returns null without a report when the reconnect failed.
    RecordsetPtr Query(const QString& id, const QVariant& q1 = QVariant(), const QVariant& q2 = QVariant(),
                       const QVariant& q3 = QVariant(), const QVariant& q4 = QVariant());
    // Runs one statement with bound values; 0 on success, else the error
    // number (reported as "CDatabase.execute").
    int Execute(const QString& sql, const QVariantList& params = {});
    // Runs an INSERT and returns the new row's id, 0 on failure (reported as
    // "CDatabase.execute").
    qint64 Insert(const QString& sql, const QVariantList& params, const QString& idColumn);
    // Runs a statement of the caller's that returns rows; null on failure
    // (reported as "CDatabase.OpenRecordset").
    RecordsetPtr OpenRecordset(const QString& sql, const QVariantList& params = {});
    // The same, handing the rows one at a time to `onRow` as the current row
    // of a record set that is valid only during the call, instead of keeping
    // them all: for lists too long to hold twice. False on failure (reported
    // as "CDatabase.OpenRecordset"); rows handed on before a failure stay
    // handed on. No rows are handed on twice: a retry after a lost link
    // runs only when the failure came before the first row.
    bool EachRow(const QString& sql, const QVariantList& params, const SqlConnection::RowHandler& onRow);

    // The archive of deleted messages: ARCHIVE.DB with its table "Messages"
    // in the embedded store, the table "Archive" of the data source in ODBC
    // mode. ArchiveExecute and ArchiveRecordset run there.
    QString archiveTable() const { return isODBC ? QStringLiteral("Archive") : QStringLiteral("Messages"); }
    int ArchiveExecute(const QString& sql, const QVariantList& params = {});
    RecordsetPtr ArchiveRecordset(const QString& sql, const QVariantList& params = {});
    // Makes ARCHIVE.DB with its table when it is missing.
    void CreateArchive();

    // Whether `table` has a column `field` (letter case ignored).
    bool FieldExists(const QString& table, const QString& field);
    // Whether the connection is open and answers.
    bool alive();

    // Embedded store: hands read counts (message id -> reads) to the second
    // connection, which adds them to TimesRead within a second, off this
    // thread. False when there is none (ODBC): the caller writes them.
    bool AddReadsInBackground(const std::map<qint32, qint64>& reads);
    // Embedded store: runs `statements` in one transaction on the second
    // connection, committed there with the full wait for the disk, so that
    // the wait does not hold this thread; `done` runs on the thread of
    // `context` afterwards (see BackgroundWriter::AddWrite). False when
    // there is none (ODBC, or background writes off): nothing was done.
    // `durable` false: the commit does not wait for the disk (see
    // BackgroundWriter::AddWrite).
    bool WriteInBackground(std::vector<StoreStatement> statements, QObject* context,
                           std::function<void(bool committed, const std::vector<qint64>& insertedIds)> done,
                           bool durable = true);
    // The same from any thread, waiting for the commit there (see
    // BackgroundWriter::WriteAndWait): true once committed; false when it
    // failed or there is no second connection. The connection stays open
    // until the call returns.
    bool WriteAndWaitInBackground(std::vector<StoreStatement> statements, bool durable);
    // Whether the second connection is there to take writes.
    bool backgroundWrites() const { return m_background != nullptr; }
    // Waits until the read counts handed over so far are written.
    void FlushBackgroundWrites();
    // Whether the next OpenDB starts the second connection (on by default;
    // tests of the path without it turn it off).
    void setBackgroundWrites(bool on) { m_backgroundWanted = on; }

    // Embedded store: the flushes of the log for commits that did not wait
    // for the disk (TransactionGuard::Wait::Later); null for an ODBC data
    // source, where the data source's own commit decides.
    LogSync* logSync() { return isODBC ? nullptr : m_logSync.get(); }

    SqlConnection* connection() { return m_main.get(); }
    // Embedded store: connections that only read, for reads made on worker
    // threads (see ReadConnections); null for an ODBC data source or while
    // closed. CloseDB closes them first, waiting for their statements.
    std::shared_ptr<ReadConnections> readConnections() const { return m_readers; }
    // Reports a failed call as the calls of this object report theirs (for
    // reads made elsewhere, reported on this thread).
    void ReportFailure(const QString& procName, const SqlFailure& failure, const QString& statement)
    {
        reportFailure(procName, failure, statement);
    }
    // Whether a transaction guard is open on the main connection.
    bool inTransaction() const { return m_transaction != nullptr; }

    // Whether the embedded store has the subject search index (the table
    // MsgSearchSubject: every subject in upper case, by message id, with
    // trigram lookups), built on open when missing.
    bool hasSubjectIndex() const { return m_subjectIndex && m_indexesUsed && !isODBC && m_main; }
    // Whether it also has the subject word index (the table
    // MsgSearchSubjectWords: the same upper-cased subjects split into words,
    // for lookups of a word or of the words that start with it).
    bool hasSubjectWordIndex() const { return m_subjectWords && hasSubjectIndex(); }
    // Whether the embedded store has the body search index (the table
    // MsgSearchBody: the plain text of every body in upper case, by message
    // id, with trigram lookups). Savers write to it as soon as it exists;
    // searches use it only once it is complete, that is once the bodies
    // saved before it existed have been added (MarkBodyIndexComplete).
    bool hasBodyIndexTable() const { return m_bodyIndex && !isODBC && m_main; }
    bool hasBodyIndex() const { return hasBodyIndexTable() && m_bodyIndexComplete && m_indexesUsed; }
    // Whether searches use the indexes (on by default; tests compare the
    // answers without them). The indexes are kept up to date either way.
    void setSearchIndexesUsed(bool on) { m_indexesUsed = on; }
    bool bodyIndexComplete() const { return hasBodyIndexTable() && m_bodyIndexComplete; }
    void MarkBodyIndexComplete();
    // The highest message id whose body the build has added so far.
    qint64 bodyIndexBuiltTo();

    // Checks the embedded file and, when it is damaged, rebuilds it from what
    // can still be read (the damaged file is kept as BACKUP.DB). Returns a
    // line for the person who asked.
    static QString Repair(const QString& path);

private:
    friend class TransactionGuard;
    // How a call on the main connection ended.
    enum class CallResult {
        Done,
        Failed,        // `failure` says why
        Unreachable,   // the link was lost and could not be made again (already logged)
    };
    using Operation = std::function<bool(SqlConnection&, SqlFailure&)>;
    // Runs `op` on the main connection. After a lost ODBC link it reconnects
    // and runs it once more, except inside a transaction guard: there the
    // guard fails as a whole, and every later statement of it fails without
    // running, so that none of it runs in autocommit on a new connection.
    CallResult withReconnect(const Operation& op, SqlFailure& failure);
    bool openEmbedded(SqlFailure& failure);
    bool openOdbc(SqlFailure& failure);
    void reconnect();
    bool openArchive(SqlFailure& failure);
    void ensureArchiveIndexes();
    void ensureSubjectIndex();
    void ensureSubjectWordIndex();
    void ensureBodyIndex();
    void configureIndexMerging();
    void ensureTopListIndexes();
    void reportFailure(const QString& procName, const SqlFailure& failure, const QString& statement);
    void Upgrade2to3();
    void Upgrade3to31();
    void Upgrade3to31sql();
    void UpgradeTemporaryPassword();
    void UpgradeMailQueue();
    void UpgradeLoginGeneration();
    void SeedAttachmentKinds();
    void UpdateQueries();
    void Upgrade_TableAddUsers_Msgs();
    void Upgrade_TableAddUser_Lists();
    bool FieldAdd(const QString& table, const QString& name, const QString& type, const QString& defaultValue,
                  const QString& upgradeName);

    QString m_folder;
    // Shared with the record sets it filled for writing back: one that
    // outlives it (a reconnect) finds it gone instead of using freed memory.
    std::shared_ptr<SqlConnection> m_main;
    std::unique_ptr<SqlConnection> m_archive;
    std::unique_ptr<BackgroundWriter> m_background;   // the embedded database's second connection
    // Held by other threads while they use m_background, and here while it
    // is made or taken away (on this thread it is read without).
    std::mutex m_backgroundLock;
    std::shared_ptr<ReadConnections> m_readers;       // shared with the work reading on them
    bool m_backgroundWanted = true;
    bool m_subjectIndex = false;
    bool m_subjectWords = false;
    bool m_bodyIndex = false;
    bool m_bodyIndexComplete = false;
    bool m_indexesUsed = true;
    TransactionGuard* m_transaction = nullptr;   // the open guard, if any
    std::shared_ptr<LogSync> m_logSync;          // the embedded store's, kept across reopens
};

// Runs the statements made through `db` while it lives as one transaction on
// the main connection: `commit` keeps them, anything else (an exception, an
// early return, a lost link) rolls them back. Guards do not nest: a guard
// made while another is open does not begin.
//
// A commit waits until the embedded store's log is on disk (Wait::Disk).
// With Wait::Later it returns once the log is written, and the flush is
// left to the log's flushes (CDatabase::logSync): the caller must not
// acknowledge the change before `logMark()` is durable there. An ODBC data
// source commits as it does.
class TransactionGuard {
public:
    enum class Wait { Disk,
                      Later };
    explicit TransactionGuard(CDatabase& db, Wait wait = Wait::Disk);
    ~TransactionGuard();
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

    // Whether the transaction began and has not ended yet.
    bool active() const { return m_db.m_transaction == this; }
    // Whether the link was lost inside it: nothing of it stays.
    bool lost() const { return m_lost; }
    // Keeps what the transaction did and ends it. False, with everything
    // rolled back, when it is not open (never began or ended already), lost
    // its link or the store refused the commit.
    bool commit();
    // After a commit with Wait::Later: the mark whose flush makes it durable
    // (LogSync::whenDurable); 0 when the commit waited for the disk itself.
    quint64 logMark() const { return m_logMark; }

private:
    friend class CDatabase;
    void end(bool keep);

    CDatabase& m_db;
    SqlConnection* m_connection = nullptr;   // where it began; null once that is closed
    bool m_lost = false;
    bool m_committed = false;
    bool m_later = false;     // the commit leaves the flush to the log's flushes
    quint64 m_logMark = 0;
    SqlFailure m_lostFailure;
};

// The version of the users' visit marks (the User_Forum rows), for copies of
// them kept between requests: a copy read at a version is current as long as
// the version stays the same. It goes up with every statement run through a
// database object that names the table and is not a query (whatever its
// outcome), with every transaction that ends without a commit, and with
// every open and close of a store. Any other change of the rows (another
// program writing the store) is not seen.
quint64 VisitMarksVersion();

// The database object of the process; null until start-up makes it.
extern CDatabase* oDatabase;
// oDatabase; throws RuntimeError ObjectNotSet while there is none.
CDatabase& TheDatabase();
