#include "Database.h"
#include "MessageSearch.h"
#include "BackgroundWriter.h"
#include "ReadConnections.h"
#include "Schema.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/fs/SaveSet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>

CDatabase* oDatabase = nullptr;

CDatabase& TheDatabase()
{
    if (!oDatabase)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    return *oDatabase;
}

namespace {
QStringList g_pending;   // engine messages of the failure being reported
int g_instances = 0;
std::atomic<quint64> g_visitMarksVersion{1};

void visitMarksChanged() { g_visitMarksVersion.fetch_add(1, std::memory_order_relaxed); }

// A statement that may change visit marks: one that names their table and
// does not start as a query. Counted before it runs, so that a failure
// half-way counts too.
void noteStatement(const QString& sql)
{
    if (!sql.contains(QLatin1String("User_Forum"), Qt::CaseInsensitive))
        return;
    if (!QStringView(sql).trimmed().startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive))
        visitMarksChanged();
}

const QString DatabaseKey = Registry::SubKey(QStringLiteral("Database"));

QString sourceOf(const SqlConnection* c)
{
    return c && c->isOdbc() ? QStringLiteral("ODBC") : QStringLiteral("SQLite");
}

bool moveFile(const QString& from, const QString& to)
{
    return QFile::rename(from, to);
}

void removeWithCompanions(const QString& path)
{
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
}
}   // namespace

CDatabase::CDatabase()
{
    ++g_instances;
    SetPendingDatabaseErrorsHook([] { return g_pending; });
}

CDatabase::~CDatabase()
{
    CloseDB();
    if (--g_instances == 0)
        SetPendingDatabaseErrorsHook(nullptr);
}

QString CDatabase::folder() const { return m_folder.isEmpty() ? Paths::programFolder() : m_folder; }
QString CDatabase::mainFile() const { return folder() + QStringLiteral("/PARLORIX.DB"); }
QString CDatabase::archiveFile() const { return folder() + QStringLiteral("/ARCHIVE.DB"); }

void CDatabase::reportFailure(const QString& procName, const SqlFailure& failure, const QString& statement)
{
    g_pending = failure.messages;
    LogError(procName, RuntimeError(failure.number, failure.messages.value(0), sourceOf(m_main.get())), statement);
    g_pending.clear();
}

quint64 VisitMarksVersion() { return g_visitMarksVersion.load(std::memory_order_relaxed); }

// ---- open and close ----

bool CDatabase::OpenDB(bool reconnecting)
{
    visitMarksChanged();
    SqlFailure failure;
    bool ok = false;
    try {
        isODBC = ValueGet(DatabaseKey, QStringLiteral("Mode")).toInt() != 0;
        ok = isODBC ? openOdbc(failure) : openEmbedded(failure);
    } catch (const RuntimeError& e) {
        failure.number = e.number;
        failure.messages = {e.description};
        ok = false;
    }
    if (ok)
        return true;

    LogEvent(QStringLiteral("ERROR: openDB(") + QString::number(failure.number) + QLatin1Char(',')
             + failure.messages.value(0) + QStringLiteral(")."));
    for (const QString& m : failure.messages)
        WriteErrorLog(m);
    if (reconnecting)
        reportFailure(QStringLiteral("OpenDB"), failure, QString());
    return false;
}

bool CDatabase::openEmbedded(SqlFailure& failure)
{
    CreateArchive();
    m_main = std::make_shared<SqlConnection>(SqlConnection::Kind::Sqlite,
                                             QStringLiteral("px-main-%1").arg(quintptr(this)));
    if (!m_main->openSqlite(mainFile(), false, &failure)) {
        m_main.reset();
        return false;
    }
    LogEvent(QStringLiteral("Opened database version ") + m_main->engineVersion());
    // An upgrade compacts the file, and a file that does not open again
    // after that leaves no store (already logged).
    Upgrade2to3();
    if (m_main)
        Upgrade3to31();
    if (!m_main) {
        failure.number = ErrNo::DbObjectInvalid;
        failure.messages = {QStringLiteral("The upgraded database could not be opened again")};
        return false;
    }
    UpgradeTemporaryPassword();
    UpgradeMailQueue();
    UpgradeLoginGeneration();
    SeedAttachmentKinds();
    ensureSubjectIndex();
    ensureSubjectWordIndex();
    ensureBodyIndex();
    ensureTopListIndexes();
    if (!m_logSync) {
        m_logSync = LogSync::make(QFile::encodeName(mainFile() + QStringLiteral("-wal")));
        // A save's replaced files go only once its rows are on disk.
        Fs::SaveSet::setBeforeDropping([] {
            if (oDatabase && oDatabase->logSync())
                oDatabase->logSync()->syncNow();
        });
    }
    // As many as work threads may read at once; opened when first needed.
    m_readers = std::make_shared<ReadConnections>(mainFile(), 4);
    // Read counts and copying the log back into the file are done on a
    // thread of its own, so that no commit on this thread waits for the disk.
    if (m_backgroundWanted) {
        auto background = std::make_unique<BackgroundWriter>(mainFile());
        {
            const std::lock_guard guard(m_backgroundLock);
            m_background = std::move(background);
        }
        if (m_background->isActive()) {
            // The copying is left to the second connection, woken as soon
            // as a commit leaves the log past its restart size. Only a log
            // into which this thread's commits, in a run without a pause,
            // have written twice that since it last started over is copied
            // here after a commit, outside any transaction, so that the next
            // one can start the log over; past three times (the second
            // connection cannot keep up: a slow disk) this thread waits, a
            // moment at most (SqlConnection::RestartWaitMs), until the log
            // starts over, so it stays bounded while no long read pins it.
            //
            // What the second connection wrote itself (the search text of a
            // body of megabytes, the merges of its index after it: tens of
            // megabytes at once) it copies back in the same round. Counted
            // here, the next commit of a page or a mail copied it on this
            // thread, waiting 0.2 s and more for the disk. Its commits are
            // no sign that the log was copied, though: its small writes
            // between this thread's commits (read counts, merge slices, queue
            // rows) left a busy log uncounted, and growing past 100 MB.
            m_main->setLogWatch([this, band = qint64(0), own = qint64(0), starts = quint64(0)](qint64 logBytes,
                                                                                             qint64 ownBytes) mutable {
                // Once each time the log grows past another multiple of the
                // restart size: a second connection kept busy copying would
                // hold the log open and keep it from starting over.
                const qint64 now = logBytes / BackgroundWriter::RestartBytes;
                if (now > band && m_background)
                    m_background->Nudge();
                band = now;
                if (!m_main || !m_background)
                    return;
                // This commit started the log over (it holds no more than
                // this commit wrote), or the second connection's did since
                // the last one here: what this thread wrote before is gone.
                const quint64 started = m_background->logStarts();
                if (logBytes <= ownBytes || started != starts)
                    own = 0;
                starts = started;
                own = std::min(own + ownBytes, logBytes);
                if (own > 2 * BackgroundWriter::RestartBytes)
                    m_main->copyLogBack(own > 3 * BackgroundWriter::RestartBytes);
            });
        } else {
            std::unique_ptr<BackgroundWriter> idle;
            const std::lock_guard guard(m_backgroundLock);
            idle = std::move(m_background);
        }
    }
    configureIndexMerging();
    return true;
}

void CDatabase::configureIndexMerging()
{
    // With the second connection running, it merges the search indexes'
    // segments in short slices; this connection then merges none in its
    // commits (FTS5 keeps the setting in the file). Without it, or for the
    // other programs after a start without it, merging stays automatic. A
    // level that reaches sixteen segments (128 while the second connection
    // merges) is merged by the committing connection either way, so the
    // indexes stay bounded if merging falls behind.
    std::vector<QByteArray> tables;
    if (m_subjectIndex)
        tables.push_back("MsgSearchSubject");
    if (m_subjectWords)
        tables.push_back("MsgSearchSubjectWords");
    if (m_bodyIndex)
        tables.push_back("MsgSearchBody");
    const QByteArray automerge = m_background ? "0" : "4";
    // While the second connection merges, the committing connection merges
    // a level only at 128 segments: at sixteen, a level that held a body of
    // megabytes was merged whole inside the commit of the next short mail
    // or page (37 MB written by one commit, 0.4 s on the loop) while the
    // second connection's slices were still working through it.
    const QByteArray crisismerge = m_background ? "128" : "16";
    for (const QByteArray& table : tables) {
        for (const auto& [setting, value] : {std::pair{"automerge", automerge}, std::pair{"crisismerge", crisismerge}}) {
            const QString sql = QString::fromLatin1("INSERT INTO " + table + " (" + table + ", rank) VALUES ('" + setting + "', "
                                                    + value + ")");
            SqlFailure failure;
            if (m_main->exec(sql, {}, &failure) < 0)
                WriteErrorLog(QStringLiteral("CDatabase: index merging not set: ") + failure.messages.value(0));
        }
    }
    if (m_background)
        m_background->MergeIndexes(std::move(tables));
}

bool CDatabase::openOdbc(SqlFailure& failure)
{
    // Read at every open, so that a reconnect takes changed settings.
    dsn = ValueGet(DatabaseKey, QStringLiteral("DSN")).toString();
    uId = ValueGet(DatabaseKey, QStringLiteral("UID")).toString();
    password = ValueGet(DatabaseKey, QStringLiteral("PASS")).toString();
    m_main = std::make_shared<SqlConnection>(SqlConnection::Kind::Odbc,
                                             QStringLiteral("px-main-%1").arg(quintptr(this)));
    if (!m_main->openOdbc(dsn, uId, password, &failure)) {
        m_main.reset();
        return false;
    }
    LogEvent(QStringLiteral("Opened ODBC data source: ") + dsn);
    Upgrade3to31sql();
    UpgradeTemporaryPassword();
    UpgradeMailQueue();
    UpgradeLoginGeneration();
    SeedAttachmentKinds();
    ensureArchiveIndexes();
    ensureTopListIndexes();
    return true;
}

void CDatabase::CloseDB()
{
    visitMarksChanged();
    if (m_transaction) {
        // The open transaction ends with its connection.
        m_transaction->m_connection = nullptr;
        m_transaction->m_lost = true;
        m_transaction->m_lostFailure.number = ErrNo::DbObjectInvalid;
        m_transaction->m_lostFailure.messages = {QStringLiteral("Object invalid or no longer set.")};
    }
    // Commits that wait for a flush of the log are flushed before the file
    // can be replaced or moved (compaction, a new folder).
    if (m_logSync)
        m_logSync->syncNow();
    if (m_readers) {
        // Before the file may be replaced: none may keep the old one open.
        m_readers->close();
        m_readers.reset();
    }
    std::unique_ptr<BackgroundWriter> background;
    {
        const std::lock_guard guard(m_backgroundLock);
        background = std::move(m_background);
    }
    background.reset();   // writes the read counts still waiting
    m_archive.reset();
    m_main.reset();
}

bool CDatabase::AddReadsInBackground(const std::map<qint32, qint64>& reads)
{
    if (!m_background)
        return false;
    m_background->AddReads(reads);
    return true;
}

bool CDatabase::WriteInBackground(std::vector<StoreStatement> statements, QObject* context,
                                  std::function<void(bool, const std::vector<qint64>&)> done, bool durable)
{
    if (!m_background)
        return false;
    m_background->AddWrite(std::move(statements), context, std::move(done), durable);
    return true;
}

bool CDatabase::WriteAndWaitInBackground(std::vector<StoreStatement> statements, bool durable)
{
    const std::lock_guard guard(m_backgroundLock);
    return m_background && m_background->WriteAndWait(std::move(statements), durable);
}

void CDatabase::FlushBackgroundWrites()
{
    if (m_background)
        m_background->Flush();
}

bool CDatabase::alive() { return m_main && m_main->alive(); }

void CDatabase::reconnect()
{
    // A blocking reconnect: requests and timers wait until it is done.
    CloseDB();
    OpenDB(true);
}

// ---- queries and statements ----

CDatabase::CallResult CDatabase::withReconnect(const Operation& op, SqlFailure& failure)
{
    failure = SqlFailure();
    if (m_transaction && m_transaction->m_lost) {
        failure = m_transaction->m_lostFailure;
        return CallResult::Failed;
    }
    if (m_main && op(*m_main, failure))
        return CallResult::Done;
    if (!m_main) {
        failure.number = ErrNo::DbObjectInvalid;
        failure.messages = {QStringLiteral("Object invalid or no longer set.")};
        failure.linkLost = isODBC;
    }
    if (!isODBC)
        return CallResult::Failed;
    for (const QString& m : failure.messages)
        WriteErrorLog(m);
    if (!failure.linkLost)
        return CallResult::Failed;
    if (m_transaction) {
        // What the transaction did so far went with the link.
        m_transaction->m_lost = true;
        m_transaction->m_lostFailure = failure;
        return CallResult::Failed;
    }
    const SqlFailure first = failure;
    reconnect();
    if (!alive()) {
        failure = first;
        return CallResult::Unreachable;   // the failed reconnect is already logged
    }
    failure = SqlFailure();
    return op(*m_main, failure) ? CallResult::Done : CallResult::Failed;
}

RecordsetPtr CDatabase::Query(const QString& id, const QVariant& q1, const QVariant& q2, const QVariant& q3,
                              const QVariant& q4)
{
    const QString name = id.toLower();
    const QString procName = QStringLiteral("CDatabase.query=") + name;
    QString statement;
    try {
        const NamedQuery* nq = FindNamedQuery(name);
        if (!nq)
            throw RuntimeError(ErrNo::DbNoSuchQuery, QStringLiteral("There is no query named '") + id + QStringLiteral("'"));
        const BoundStatement b = BindNamedQuery(*nq, isODBC, {q1, q2, q3, q4});
        statement = b.sql;

        RecordsetPtr rs;
        SqlFailure failure;
        const CallResult r = withReconnect(
            [&](SqlConnection& c, SqlFailure& f) { return bool(rs = c.query(b.sql, b.params, &f)); }, failure);
        if (r == CallResult::Unreachable)
            return nullptr;
        if (r == CallResult::Failed) {
            reportFailure(procName, failure, statement);
            return nullptr;
        }
        if (!nq->table.isEmpty())
            rs->SetWriteBack(m_main, nq->table, nq->key);
        return rs;
    } catch (const RuntimeError& e) {
        LogError(procName, e, statement);
    }
    return nullptr;
}

int CDatabase::Execute(const QString& sql, const QVariantList& params)
{
    noteStatement(sql);
    SqlFailure failure;
    if (withReconnect([&](SqlConnection& c, SqlFailure& f) { return c.exec(sql, params, &f) >= 0; }, failure)
        == CallResult::Done)
        return 0;
    reportFailure(QStringLiteral("CDatabase.execute"), failure, sql);
    return int(failure.number ? failure.number : ErrNo::DbEngine);
}

qint64 CDatabase::Insert(const QString& sql, const QVariantList& params, const QString& idColumn)
{
    noteStatement(sql);
    qint64 id = 0;
    SqlFailure failure;
    if (withReconnect([&](SqlConnection& c, SqlFailure& f) { return (id = c.insert(sql, params, idColumn, &f)) > 0; },
                      failure)
        == CallResult::Done)
        return id;
    reportFailure(QStringLiteral("CDatabase.execute"), failure, sql);
    return 0;
}

RecordsetPtr CDatabase::OpenRecordset(const QString& sql, const QVariantList& params)
{
    noteStatement(sql);
    RecordsetPtr rs;
    SqlFailure failure;
    const CallResult r =
        withReconnect([&](SqlConnection& c, SqlFailure& f) { return bool(rs = c.query(sql, params, &f)); }, failure);
    if (r == CallResult::Failed)
        reportFailure(QStringLiteral("CDatabase.OpenRecordset"), failure, sql);
    return r == CallResult::Done ? std::move(rs) : nullptr;
}

bool CDatabase::EachRow(const QString& sql, const QVariantList& params, const SqlConnection::RowHandler& onRow)
{
    noteStatement(sql);
    bool handedOn = false;
    SqlFailure failure;
    const CallResult r = withReconnect(
        [&](SqlConnection& c, SqlFailure& f) {
            const bool ok = c.eachRow(
                sql, params,
                [&](const CRecordset& row) {
                    handedOn = true;
                    onRow(row);
                },
                &f);
            if (!ok && handedOn)
                f.linkLost = false;   // no second run after rows went out
            return ok;
        },
        failure);
    if (r == CallResult::Failed)
        reportFailure(QStringLiteral("CDatabase.OpenRecordset"), failure, sql);
    return r == CallResult::Done;
}

// ---- transactions ----

TransactionGuard::TransactionGuard(CDatabase& db, Wait wait) : m_db(db)
{
    if (db.m_transaction || !db.m_main)
        return;
    // The setting counts at the commit; it is set back when the guard ends.
    m_later = wait == Wait::Later && db.logSync() && db.m_main->setLogFlushedByCommit(false);
    if (!db.m_main->transaction()) {
        if (m_later)
            db.m_main->setLogFlushedByCommit(true);
        m_later = false;
        return;
    }
    m_connection = db.m_main.get();
    db.m_transaction = this;
}

TransactionGuard::~TransactionGuard() { end(false); }

bool TransactionGuard::commit()
{
    if (!active())
        return false;
    end(m_connection && !m_lost);
    return m_committed;
}

void TransactionGuard::end(bool keep)
{
    if (m_db.m_transaction != this)
        return;
    m_db.m_transaction = nullptr;
    if (m_connection) {
        // Still the connection the transaction began on: no statement inside
        // the guard reconnects, and closing the store drops it from the guard.
        if (keep)
            m_committed = m_connection->commit();
        if (!m_committed)
            m_connection->rollback();
        if (m_later) {
            m_connection->setLogFlushedByCommit(true);
            if (m_committed && m_db.m_logSync)
                m_logMark = m_db.m_logSync->noteCommit();
        }
        m_connection = nullptr;
    }
    // Visit marks read inside it may be undone now.
    if (!m_committed)
        visitMarksChanged();
}

// ---- archive ----

void CDatabase::CreateArchive()
{
    if (QFileInfo::exists(archiveFile()))
        return;
    try {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("px-newarchive-%1").arg(quintptr(this)));
        SqlFailure failure;
        if (!c.openSqlite(archiveFile(), true, &failure))
            throw RuntimeError(failure.number, failure.messages.value(0));
        for (const QString& s : SchemaStatements(QStringLiteral("sqlite-archive.sql")))
            if (c.exec(s, {}, &failure) < 0)
                throw RuntimeError(failure.number, failure.messages.value(0));
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CDatabase.CreateArchive"), e);
        removeWithCompanions(archiveFile());
    }
}

namespace {

// Makes a subject index `table` (created by `create`) that follows Messages:
// triggers keep it in step with every writer of Messages, inside the
// writer's own transaction, and it starts with the subjects of the
// messages there are, in Qt's upper case (the connection's upper()), as the
// subject search compares them. An index of that name made otherwise before
// goes in the same transaction (`replace`). All in one transaction, then
// merged into one segment. False (rolled back, the old index kept) on
// failure.
bool buildSubjectIndex(SqlConnection& c, const QString& table, const QString& create, SqlFailure& failure, bool replace = false)
{
    const QString add = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (rowid, Subject) VALUES (new.MsgID, upper(new.Subject)); ");
    const QString remove = QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE rowid = old.MsgID; ");
    const QString insert = table + QStringLiteral("_Insert");
    const QString erase = table + QStringLiteral("_Delete");
    const QString update = table + QStringLiteral("_Update");
    QStringList statements;
    if (replace) {
        for (const QString& trigger : {insert, erase, update})
            statements << QStringLiteral("DROP TRIGGER IF EXISTS ") + trigger;
        statements << QStringLiteral("DROP TABLE IF EXISTS ") + table;
    }
    statements << create;
    statements << QStringLiteral("CREATE TRIGGER ") + insert + QStringLiteral(" AFTER INSERT ON Messages BEGIN ") + add + QStringLiteral("END");
    statements << QStringLiteral("CREATE TRIGGER ") + erase + QStringLiteral(" AFTER DELETE ON Messages BEGIN ") + remove + QStringLiteral("END");
    statements << QStringLiteral("CREATE TRIGGER ") + update + QStringLiteral(" AFTER UPDATE OF Subject, MsgID ON Messages BEGIN ") + remove + add
            + QStringLiteral("END");
    statements << QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (rowid, Subject) SELECT MsgID, upper(Subject) FROM Messages");
    bool ok = c.exec(QStringLiteral("BEGIN IMMEDIATE"), {}, &failure) >= 0;
    for (const QString& sql : statements)
        ok = ok && c.exec(sql, {}, &failure) >= 0;
    if (ok && c.exec(QStringLiteral("COMMIT"), {}, &failure) >= 0) {
        // One merged segment: a lookup then skips through the long lists
        // instead of reading them.
        c.exec(QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + table + QStringLiteral(") VALUES ('optimize')"), {},
               nullptr);
        return true;
    }
    SqlFailure ignored;
    c.exec(QStringLiteral("ROLLBACK"), {}, &ignored);
    return false;
}

// The subjects as the trigram index holds them, split into words (runs of
// letters and digits; case folded, accents kept). A text's word that begins
// after a separator is the whole of a subject's word or its start, so the
// lookup of that word names the candidates in a few short lists where the
// trigrams of numbers and common words have long ones. A word that ends the
// text is looked up as a start ("999"*): of three or four characters, that
// is one list of the index's own for those starts (prefix), where it was
// the lists of every word so starting merged, a hundred and more for a
// number; longer starts are shared by few words. The two lists add about a
// tenth to a subject's insert.
const QString SubjectWordsCreate = QStringLiteral("CREATE VIRTUAL TABLE MsgSearchSubjectWords USING fts5(Subject, "
                                                  "tokenize='unicode61 remove_diacritics 0', prefix='3 4')");

}   // namespace

void CDatabase::ensureSubjectIndex()
{
    m_subjectIndex = false;
    SqlFailure failure;
    RecordsetPtr seen = m_main->query(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'MsgSearchSubject'"), {},
                                      &failure);
    // How many subjects hold each trigram, read by the subject search to ask
    // the index for the rarest of a text's trigrams. An installation whose
    // index came before it gets it here too.
    const auto addTerms = [this] {
        SqlFailure failed;
        if (m_main->exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS MsgSearchSubjectTerms "
                                        "USING fts5vocab(MsgSearchSubject, 'row')"),
                         {}, &failed)
            < 0)
            WriteErrorLog(QStringLiteral("CDatabase: no trigram counts of the subject search index: ") + failed.messages.value(0));
    };
    if (seen && !seen->eof() && seen->Field(0).toInt() > 0) {
        m_subjectIndex = true;
        addTerms();
        return;
    }
    // It only pre-filters: the search checks every candidate again.
    if (buildSubjectIndex(*m_main, QStringLiteral("MsgSearchSubject"),
                          QStringLiteral("CREATE VIRTUAL TABLE MsgSearchSubject USING fts5(Subject, tokenize='trigram')"), failure)) {
        m_subjectIndex = true;
        addTerms();
        LogEvent(QStringLiteral("Built the subject search index"));
        return;
    }
    // Without it the subject search scans, as it always could.
    WriteErrorLog(QStringLiteral("CDatabase: no subject search index (subject searches scan): ") + failure.messages.value(0));
}

void CDatabase::ensureSubjectWordIndex()
{
    m_subjectWords = false;
    SqlFailure failure;
    RecordsetPtr seen =
        m_main->query(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'MsgSearchSubjectWords'"), {}, &failure);
    const bool exists = seen && !seen->eof();
    if (exists && seen->Field(0).toString() == SubjectWordsCreate) {
        m_subjectWords = true;
        return;
    }
    // One made otherwise (before it had its prefix lists) is made again,
    // once: the search answers the same from either, sooner from this one.
    if (buildSubjectIndex(*m_main, QStringLiteral("MsgSearchSubjectWords"), SubjectWordsCreate, failure, exists)) {
        m_subjectWords = true;
        LogEvent(exists ? QStringLiteral("Rebuilt the subject word index") : QStringLiteral("Built the subject word index"));
        return;
    }
    // Without it the subject search asks the trigram index alone; an older
    // one left in place serves as before.
    m_subjectWords = exists;
    WriteErrorLog((exists ? QStringLiteral("CDatabase: subject word index not rebuilt: ") : QStringLiteral("CDatabase: no subject word index: "))
                  + failure.messages.value(0));
}

void CDatabase::ensureBodyIndex()
{
    m_bodyIndex = false;
    m_bodyIndexComplete = false;
    // The plain text of each body in Qt's upper case, as the body search
    // compares it. The bodies live in files, so the savers write it
    // (CMessage::SaveBodyFile). Bodies
    // saved before the index existed are added a slice at a time off the
    // request thread (BuildBodySearchIndex); until that is done searches
    // read the files. MsgSearchState remembers how far that got.
    const QStringList statements = {
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS MsgSearchBody USING fts5(Body, tokenize='trigram')"),
        // How many bodies hold each trigram, as for the subjects.
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS MsgSearchBodyTerms USING fts5vocab(MsgSearchBody, 'row')"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS MsgSearchState (Name TEXT PRIMARY KEY, Value INTEGER)"),
    };
    // A deleted row takes its text along, the slices of a long one too
    // (BodyIndexSlices). A trigger of an older store that took the first
    // slice only is made again.
    const QString deleteTrigger = QStringLiteral(
        "CREATE TRIGGER MsgSearchBody_Delete AFTER DELETE ON Messages BEGIN "
        "DELETE FROM MsgSearchBody WHERE rowid = old.MsgID; "
        "DELETE FROM MsgSearchBody WHERE rowid BETWEEN -(old.MsgID * %1 + %2) AND -(old.MsgID * %1 + 1); END")
        .arg(BodyIndexSliceIds).arg(BodyIndexSliceIds - 1);
    SqlFailure failure;
    bool ok = true;
    for (const QString& sql : statements)
        ok = ok && m_main->exec(sql, {}, &failure) >= 0;
    if (ok) {
        RecordsetPtr trigger = m_main->query(
            QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'MsgSearchBody_Delete'"), {}, &failure);
        ok = trigger != nullptr;
        if (ok && (trigger->eof() || trigger->Field(0).toString() != deleteTrigger))
            ok = m_main->exec(QStringLiteral("DROP TRIGGER IF EXISTS MsgSearchBody_Delete"), {}, &failure) >= 0
                && m_main->exec(deleteTrigger, {}, &failure) >= 0;
    }
    if (!ok) {
        WriteErrorLog(QStringLiteral("CDatabase: no body search index (body searches read every file): ")
                      + failure.messages.value(0));
        return;
    }
    m_bodyIndex = true;
    RecordsetPtr rs = m_main->query(QStringLiteral("SELECT Value FROM MsgSearchState WHERE Name = 'BodyComplete'"), {}, &failure);
    m_bodyIndexComplete = rs && !rs->eof() && rs->Field(0).toInt() != 0;
    if (!m_bodyIndexComplete) {
        // A store without messages is complete at once.
        RecordsetPtr any = m_main->query(QStringLiteral("SELECT MsgID FROM Messages LIMIT 1"), {}, &failure);
        if (any && any->eof())
            MarkBodyIndexComplete();
    }
}

void CDatabase::MarkBodyIndexComplete()
{
    if (!hasBodyIndexTable())
        return;
    SqlFailure failure;
    if (m_main->exec(QStringLiteral("INSERT OR REPLACE INTO MsgSearchState (Name, Value) VALUES ('BodyComplete', 1)"), {},
                     &failure)
        >= 0)
        m_bodyIndexComplete = true;
    else
        WriteErrorLog(QStringLiteral("CDatabase: body search index: ") + failure.messages.value(0));
}

qint64 CDatabase::bodyIndexBuiltTo()
{
    if (!hasBodyIndexTable())
        return 0;
    RecordsetPtr rs = m_main->query(QStringLiteral("SELECT Value FROM MsgSearchState WHERE Name = 'BodyBuiltTo'"), {}, nullptr);
    return rs && !rs->eof() ? rs->Field(0).toLongLong() : 0;
}

void CDatabase::ensureTopListIndexes()
{
    // The top-ten lists read the ten first users of a board in these orders;
    // without them every user of the board is read and sorted.
    if (m_main->columns(QStringLiteral("Users")).isEmpty())
        return;   // a data source before its upsizing
    const QStringList statements = {
        QStringLiteral("CREATE INDEX IF NOT EXISTS Users_BoardPosts ON Users (BoardID, MsgsPosted DESC, UserID)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS Users_BoardConnects ON Users (BoardID, TotalConnects DESC, UserID)"),
    };
    for (const QString& sql : statements) {
        SqlFailure failure;
        if (m_main->exec(sql, {}, &failure) < 0)
            WriteErrorLog(QStringLiteral("CDatabase: top list index: ") + failure.messages.value(0));
    }
}

void CDatabase::ensureArchiveIndexes()
{
    // Archives made before these indexes existed get them when opened; the
    // archive list and the lookups by id would otherwise scan every row.
    SqlConnection* c = isODBC ? m_main.get() : m_archive.get();
    if (!c)
        return;
    const QString table = archiveTable();
    if (c->columns(table).isEmpty())
        return;   // a data source without the archive table yet (before its upsizing)
    const QString idColumn = isODBC ? QStringLiteral("MsgID") : QStringLiteral("MsgId");
    const QString forumColumn = isODBC ? QStringLiteral("ForumID") : QStringLiteral("ForumId");
    const QStringList statements = {
        QStringLiteral("CREATE INDEX IF NOT EXISTS Archive_") + idColumn + QStringLiteral(" ON ") + table + QStringLiteral(" (")
            + idColumn + QLatin1Char(')'),
        QStringLiteral("CREATE INDEX IF NOT EXISTS Archive_ForumDeleted ON ") + table + QStringLiteral(" (") + forumColumn
            + QStringLiteral(", DeletedDate)"),
    };
    for (const QString& sql : statements) {
        SqlFailure failure;
        if (c->exec(sql, {}, &failure) < 0)
            WriteErrorLog(QStringLiteral("CDatabase: archive index: ") + failure.messages.value(0));
    }
}

bool CDatabase::openArchive(SqlFailure& failure)
{
    if (m_archive)
        return true;
    CreateArchive();
    m_archive = std::make_unique<SqlConnection>(SqlConnection::Kind::Sqlite, QStringLiteral("px-archive-%1").arg(quintptr(this)));
    if (m_archive->openSqlite(archiveFile(), false, &failure)) {
        ensureArchiveIndexes();
        return true;
    }
    m_archive.reset();
    return false;
}

int CDatabase::ArchiveExecute(const QString& sql, const QVariantList& params)
{
    if (isODBC)
        return Execute(sql, params);
    SqlFailure failure;
    if (openArchive(failure) && m_archive->exec(sql, params, &failure) >= 0)
        return 0;
    reportFailure(QStringLiteral("CDatabase.execute"), failure, sql);
    return int(failure.number);
}

RecordsetPtr CDatabase::ArchiveRecordset(const QString& sql, const QVariantList& params)
{
    if (isODBC)
        return OpenRecordset(sql, params);
    SqlFailure failure;
    RecordsetPtr rs = openArchive(failure) ? m_archive->query(sql, params, &failure) : nullptr;
    if (!rs)
        reportFailure(QStringLiteral("CDatabase.OpenRecordset"), failure, sql);
    return rs;
}

bool CDatabase::FieldExists(const QString& table, const QString& field)
{
    if (!m_main)
        return false;
    for (const QString& c : m_main->columns(table))
        if (c.compare(field, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// ---- compaction and repair ----

bool CDatabase::Compact(bool vEvent)
{
    if (isODBC)
        return true;
    const QString main = mainFile();
    const QString fresh = folder() + QStringLiteral("/PARLORIXNEW.DB");
    const QString backup = folder() + QStringLiteral("/BACKUP.DB");
    CloseDB();
    LogEvent(vEvent ? QStringLiteral("Nightly event: Compact database") : QStringLiteral("Compacting database"));
    bool moved = false;
    try {
        // A copy left behind by an earlier failed run would make VACUUM INTO fail.
        removeWithCompanions(fresh);
        {
            SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("px-compact-%1").arg(quintptr(this)));
            SqlFailure failure;
            if (!c.openSqlite(main, false, &failure) || c.exec(QStringLiteral("VACUUM INTO ?"), {fresh}, &failure) < 0)
                throw RuntimeError(failure.number, failure.messages.value(0));
        }
        // With every connection of ours closed the journal is folded back;
        // one still present means another program holds the file open.
        if (QFileInfo::exists(main + QStringLiteral("-wal")))
            throw RuntimeError(ErrNo::DbInUse, QStringLiteral("The database is in use by another program"));
        if (QFileInfo::exists(backup) && !QFile::remove(backup))
            throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Cannot delete ") + backup);
        QFile::remove(backup + QStringLiteral("-shm"));
        if (!moveFile(main, backup))
            throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Cannot rename ") + main);
        moved = true;
        QFile::remove(main + QStringLiteral("-shm"));
        if (!moveFile(fresh, main))
            throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Cannot rename ") + fresh);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CDatabase.compact"), e);
        if (!QFileInfo::exists(main) && QFileInfo::exists(backup))
            moveFile(backup, main);
        removeWithCompanions(fresh);
        return OpenDB();
    }
    Q_UNUSED(moved);
    // A compacted copy that does not open gives way to the file it came from.
    if (!OpenDB(true)) {
        WriteErrorLog(QStringLiteral("The compacted database could not be opened; the previous file was put back"));
        QFile::remove(fresh);
        moveFile(main, fresh);
        moveFile(backup, main);
        return OpenDB();
    }
    return true;
}

QString CDatabase::Repair(const QString& path)
{
    if (!QFileInfo::exists(path))
        return QStringLiteral("Repaired database: ") + path;
    const QString folder = QFileInfo(path).absolutePath();
    const QString fresh = folder + QStringLiteral("/PARLORIXNEW.DB");
    const QString backup = folder + QStringLiteral("/BACKUP.DB");
    QString verdict;
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("px-repair"));
        SqlFailure failure;
        if (!c.openSqlite(path, false, &failure))
            return QStringLiteral("Could not open ") + path + QStringLiteral(": ") + failure.messages.value(0);
        RecordsetPtr rs = c.query(QStringLiteral("PRAGMA integrity_check"), {}, &failure);
        verdict = rs && !rs->eof() ? rs->Field(0).toString() : failure.messages.value(0);
        if (verdict == QLatin1String("ok"))
            return QStringLiteral("Repaired database: ") + path;

        // Rebuild: the same tables and indexes in a new file, then every row
        // that can still be read.
        removeWithCompanions(fresh);
        SqlConnection out(SqlConnection::Kind::Sqlite, QStringLiteral("px-repair-new"));
        if (!out.openSqlite(fresh, true, &failure))
            return QStringLiteral("Could not create ") + fresh + QStringLiteral(": ") + failure.messages.value(0);
        RecordsetPtr objs = c.query(QStringLiteral("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                                                   "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'MsgSearch%' ORDER BY type = 'index'"),
                                    {}, &failure);
        QStringList tables;
        for (; objs && !objs->eof(); objs->MoveNext()) {
            if (out.exec(objs->Field(2).toString(), {}, &failure) < 0)
                continue;
            if (objs->Field(0).toString() == QLatin1String("table"))
                tables << objs->Field(1).toString();
        }
        out.close();
        c.exec(QStringLiteral("ATTACH DATABASE ? AS rebuilt"), {fresh}, &failure);
        for (const QString& t : tables) {
            const QString q = QLatin1Char('"') + QString(t).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
            if (c.exec(QStringLiteral("INSERT INTO rebuilt.") + q + QStringLiteral(" SELECT * FROM main.") + q, {}, &failure) >= 0)
                continue;
            // Row by row, skipping what cannot be read.
            RecordsetPtr ids = c.query(QStringLiteral("SELECT rowid FROM main.") + q, {}, &failure);
            for (; ids && !ids->eof(); ids->MoveNext())
                c.exec(QStringLiteral("INSERT OR IGNORE INTO rebuilt.") + q + QStringLiteral(" SELECT * FROM main.") + q
                           + QStringLiteral(" WHERE rowid = ?"),
                       {ids->Field(0)}, &failure);
        }
        c.exec(QStringLiteral("DETACH DATABASE rebuilt"), {}, &failure);
    }
    removeWithCompanions(backup);
    QFile::remove(path + QStringLiteral("-shm"));
    QFile::remove(path + QStringLiteral("-wal"));
    if (!moveFile(path, backup) || !moveFile(fresh, path))
        return QStringLiteral("Could not replace ") + path;
    return QStringLiteral("Repaired database: ") + path + QStringLiteral(" (rebuilt; the damaged file is ") + backup
        + QLatin1Char(')');
}
