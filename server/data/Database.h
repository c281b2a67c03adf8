#pragma once
#include "NamedQuery.h"
#include "Recordset.h"
#include "SqlConnection.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>

// The one database object of the server. It hides whether the data lives in
// the embedded SQLite file "PARLORIX.DB" beside the program or in an ODBC data
// source, and gives the rest of the server named read queries, statements
// with bound values, and the care of the store: opening with layout upgrades,
// one reconnect after a lost ODBC link, compaction with a backup copy, the
// archive, and repair.
class BackgroundWriter;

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
    // date. On failure it logs and, unless `noQuit`, ends the process.
    bool OpenDB(bool noQuit = false);
    void CloseDB();
    // Embedded store only: rewrites PARLORIX.DB compactly, keeping the old
    // file as BACKUP.DB, and reopens it.
    void Compact(bool vEvent = false);

    // Runs the named query with up to four arguments. On failure it reports
    // "CDatabase.query=<name>" and returns null; after a lost link it
    // reconnects and retries once, and returns null without a report when
    // the reconnect failed.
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
    // Waits until the read counts handed over so far are written.
    void FlushBackgroundWrites();
    // Whether the next OpenDB starts the second connection (on by default;
    // tests of the path without it turn it off).
    void setBackgroundWrites(bool on) { m_backgroundWanted = on; }

    SqlConnection* connection() { return m_main.get(); }

    // Checks the embedded file and, when it is damaged, rebuilds it from what
    // can still be read (the damaged file is kept as BACKUP.DB). Returns a
    // line for the person who asked.
    static QString Repair(const QString& path);

    // What ends the process when the store cannot be opened; tests replace it.
    using QuitHook = std::function<void(int code)>;
    static void setQuitHook(QuitHook hook);

private:
    bool openEmbedded(SqlFailure& failure);
    bool openOdbc(SqlFailure& failure);
    void reconnect();
    bool openArchive(SqlFailure& failure);
    void reportFailure(const QString& procName, const SqlFailure& failure, const QString& statement);
    void Upgrade2to3();
    void Upgrade3to31();
    void Upgrade3to31sql();
    void UpgradeTemporaryPassword();
    void UpdateQueries();
    void Upgrade_TableAddUsers_Msgs();
    void Upgrade_TableAddUser_Lists();
    bool FieldAdd(const QString& table, const QString& name, const QString& type, const QString& defaultValue,
                  const QString& upgradeName);

    QString m_folder;
    std::unique_ptr<SqlConnection> m_main;
    std::unique_ptr<SqlConnection> m_archive;
    std::unique_ptr<BackgroundWriter> m_background;   // the embedded database's second connection
    bool m_backgroundWanted = true;
    QStringList m_pending;   // the engine's messages of the failure being reported
    int m_openDepth = 0;
};

// The database object of the process; null until start-up makes it.
extern CDatabase* oDatabase;
