#include "BackgroundWriter.h"

#include "SqlConnection.h"
#include "TreeWrites.h"
#include "common/Async.h"
#include "common/Logs.h"
#include "common/RuntimeError.h"

#include <QCoreApplication>
#include <QFile>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>

namespace {

// Runs a statement without rows; the SQLite result code.
int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The connection whose merge slice may be stopped right now, if any. Under
// the mutex, so that a stop never reaches another statement of it.
std::mutex mergeMutex;
sqlite3* yieldingMerge = nullptr;
bool mergeStopAsked = false;   // a stop reached the slice running
std::atomic<quint64> slicesYielded{0};

}   // namespace

BackgroundWriter::BackgroundWriter(const QString& path, std::chrono::milliseconds interval) : m_interval(interval)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A connection learns that the file keeps a log when it first reads it.
    if (rc == SQLITE_OK)
        rc = execute(db, "SELECT count(*) FROM sqlite_master");
    if (rc != SQLITE_OK) {
        LogError(QStringLiteral("BackgroundWriter"),
                 RuntimeError(rc, QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))));
        sqlite3_close(db);
        return;
    }
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_wal_hook(db, &BackgroundWriter::onLogCommit, this);
    sqlite3_busy_timeout(db, 5000);
    TreeWrites::watch(db);
    execute(db, "PRAGMA synchronous=NORMAL");
    // A limit here would have the log's start-over (see startLogOver) cut
    // the file back to it, holding the write lock while the file system
    // frees the rest: 4 to 18 ms for a log of 7 to 23 MB, in which the
    // server's saves wait. The file keeps its size instead; it is cut to
    // nothing once the server is idle.
    execute(db, "PRAGMA journal_size_limit=-1");
    m_logPath = QFile::encodeName(path) + "-wal";
    m_db = db;
    m_pageSize = qMax<qint64>(pragmaValue("PRAGMA page_size"), 512);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        LogError(QStringLiteral("BackgroundWriter"), RuntimeError(ErrNo::Unexpected, QString::fromLocal8Bit(e.what())));
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

BackgroundWriter::~BackgroundWriter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    for (const auto& [sql, st] : m_statements)
        sqlite3_finalize(st);
    if (m_db)
        sqlite3_close(m_db);
}

void BackgroundWriter::AddReads(const std::map<qint32, qint64>& reads)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [msgId, count] : reads)
        m_reads[msgId] += count;
}

void BackgroundWriter::Flush()
{
    if (!isActive())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    const quint64 asked = ++m_roundsAsked;
    m_wake.notify_all();
    m_roundDone.wait(lock, [&] { return m_roundsRun >= asked || m_stop; });
}

void BackgroundWriter::Nudge()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_nudged) {
        m_nudged = true;
        m_wake.notify_all();
    }
}

std::size_t BackgroundWriter::readsWaiting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads.size();
}

void BackgroundWriter::YieldMerge()
{
    // A stop that comes just after the slice ended stays pending on the
    // connection; mergeSlice takes it before anything else runs there.
    std::lock_guard<std::mutex> lock(mergeMutex);
    if (yieldingMerge) {
        sqlite3_interrupt(yieldingMerge);
        mergeStopAsked = true;
    }
}

quint64 BackgroundWriter::mergeSlicesYielded() { return slicesYielded.load(); }

int BackgroundWriter::mergeSlice(const QByteArray& sql)
{
    const bool yielding = m_yieldedInARow < MergeYieldsInARow;
    if (yielding) {
        std::lock_guard<std::mutex> lock(mergeMutex);
        yieldingMerge = m_db;
        mergeStopAsked = false;
    }
    int rc = execute(m_db, sql.constData());
    bool stopped = false;
    if (yielding) {
        std::lock_guard<std::mutex> lock(mergeMutex);
        yieldingMerge = nullptr;
        stopped = mergeStopAsked;
    }
    if (stopped) {
        // A stop that came as the slice ended is still pending on the
        // connection, and SQLite clears it only when the next statement
        // begins: a checkpoint before that would fail as interrupted. A
        // statement that does nothing takes it.
        execute(m_db, "SELECT 1");
        // A stop can also reach the statements with which the index reads
        // its settings when it is opened on the connection, which fail as
        // the opening's failure; that slice was stopped all the same.
        if (rc != SQLITE_OK)
            rc = SQLITE_INTERRUPT;
    }
    if (rc == SQLITE_INTERRUPT) {
        ++m_yieldedInARow;
        ++slicesYielded;
    } else {
        m_yieldedInARow = 0;
    }
    return rc;
}

void BackgroundWriter::MergeIndexes(std::vector<QByteArray> tables)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_indexes = std::move(tables);
}

void BackgroundWriter::run()
{
    // The thread keeps the loop's priority: the loop may wait for the write
    // lock this thread holds, and lowered it would wait behind the work
    // threads as well. Its turns stay short instead (see writeReads).
    (void)pthread_setname_np(pthread_self(), "px-writer");   // for `top -H` and traces
    std::unique_lock<std::mutex> lock(m_mutex);
    bool mergesLeft = false;
    auto readsWritten = std::chrono::steady_clock::now();
    auto nextRound = readsWritten + m_interval;
    for (;;) {
        m_wake.wait_until(lock, nextRound,
                          [this] { return m_stop || m_nudged || m_roundsAsked > m_roundsRun || !m_writes.empty(); });
        // Writes handed over between two rounds are made at once and alone:
        // the merging and the copying of the log keep their time. A stream
        // of small writes (a list's queue rows going one a mail) would
        // otherwise bring a checkpoint, and its waits for the disk, each.
        if (!m_stop && !m_nudged && m_roundsAsked <= m_roundsRun && std::chrono::steady_clock::now() < nextRound) {
            std::deque<Write> writes;
            writes.swap(m_writes);
            lock.unlock();
            {
                const Async::detail::Busy busy;
                for (const Write& w : writes)
                    makeWrite(w);
            }
            lock.lock();
            continue;
        }
        m_nudged = false;
        const bool last = m_stop;
        const quint64 serving = m_roundsAsked;
        // The read counts wait for every ReadsEvery-th interval (or a round
        // asked for): a message read again meanwhile gets one update, and
        // the log and its copying back carry its page once.
        const auto now = std::chrono::steady_clock::now();
        std::map<qint32, qint64> reads;
        if (last || serving > m_roundsRun || now - readsWritten >= ReadsEvery * m_interval) {
            reads.swap(m_reads);
            readsWritten = now;
        }
        std::deque<Write> writes;
        writes.swap(m_writes);
        const std::vector<QByteArray> indexes = m_indexes;
        lock.unlock();

        bool written = true;
        {
            const Async::detail::Busy busy;
            for (const Write& w : writes)
                makeWrite(w);
            written = reads.empty() || writeReads(reads, last || serving > m_roundsRun);
            if (!last) {
                mergesLeft = mergeIndexes(indexes);
                checkpoint(serving > m_roundsRun);
            }
        }

        lock.lock();
        if (!written)
            for (const auto& [msgId, count] : reads)
                m_reads[msgId] += count;
        m_roundsRun = serving;
        m_roundDone.notify_all();
        if (last)
            return;
        // Merging that a round left unfinished goes on soon after.
        nextRound = std::chrono::steady_clock::now() + (mergesLeft ? std::min(m_interval, MergeAgain) : m_interval);
    }
}

bool BackgroundWriter::writeReads(std::map<qint32, qint64>& reads, bool hurry)
{
    using namespace std::chrono;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "UPDATE Messages SET TimesRead = TimesRead + ? WHERE MsgID = ?", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        reportOnce(rc, "UPDATE Messages SET TimesRead");
        return false;
    }
    // In order of message id, so that a slice's rows share their pages.
    const TreeWrites::Ignored readCounts;
    while (!reads.empty()) {
        rc = execute(m_db, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            reportOnce(rc, "BEGIN");
            return false;
        }
        const auto began = steady_clock::now();
        const auto deadline = began + ReadsSlice;
        auto it = reads.begin();
        for (int n = 1; rc == SQLITE_OK && it != reads.end(); ++it, ++n) {
            sqlite3_bind_int64(st, 1, it->second);
            sqlite3_bind_int(st, 2, it->first);
            rc = sqlite3_step(st);
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
            sqlite3_reset(st);
            if (n % 16 == 0 && steady_clock::now() >= deadline) {
                ++it;
                break;
            }
        }
        if (rc == SQLITE_OK)
            rc = execute(m_db, "COMMIT");
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            reportOnce(rc, "UPDATE Messages SET TimesRead");
            execute(m_db, "ROLLBACK");
            return false;
        }
        reads.erase(reads.begin(), it);
        copyLogPart();
        // The pause lets the loop (and its connection, should it wait for
        // the write lock) in before the next slice.
        if (!reads.empty()) {
            const auto took = duration_cast<microseconds>(steady_clock::now() - began);
            pauseAfterSlice(hurry ? ReadsPause : std::max(ReadsPause, took * (100 - ReadsSharePercent) / ReadsSharePercent), hurry);
        }
    }
    sqlite3_finalize(st);
    m_lastError = SQLITE_OK;
    return true;
}

void BackgroundWriter::pauseAfterSlice(std::chrono::microseconds pause, bool& hurry)
{
    if (hurry) {
        std::this_thread::sleep_for(pause);
        return;
    }
    std::deque<Write> writes;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, pause, [this] { return m_stop || m_roundsAsked > m_roundsRun || !m_writes.empty(); });
        hurry = m_stop || m_roundsAsked > m_roundsRun;
        writes.swap(m_writes);
    }
    for (const Write& w : writes)
        makeWrite(w);
}

void BackgroundWriter::AddWrite(std::vector<StoreStatement> statements, QObject* context, Done done, bool durable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.push_back(Write{std::move(statements), QPointer<QObject>(context), std::move(done), durable, nullptr});
    m_wake.notify_all();
}

bool BackgroundWriter::WriteAndWait(std::vector<StoreStatement> statements, bool durable)
{
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A stopping writer makes what it had before its last round; this
        // one could come after that round and never be made.
        if (m_stop || !m_thread.joinable())
            return false;
        m_writes.push_back(Write{std::move(statements), QPointer<QObject>(), Done(), durable, waiter});
        m_wake.notify_all();
    }
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->made.wait(lock, [&] { return waiter->done; });
    return waiter->committed;
}

int BackgroundWriter::runKept(const char* sql)
{
    int rc = SQLITE_OK;
    sqlite3_stmt* st = statement(QByteArray(sql), &rc);
    if (!st)
        return rc;
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

sqlite3_stmt* BackgroundWriter::statement(const QByteArray& sql, int* rc)
{
    if (const auto it = m_statements.find(sql); it != m_statements.end()) {
        *rc = SQLITE_OK;
        return it->second;
    }
    sqlite3_stmt* st = nullptr;
    *rc = sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (*rc != SQLITE_OK || !st)
        return nullptr;
    // The writes come from a few places with fixed statements; a bound
    // keeps an unforeseen stream of texts from growing the set.
    if (m_statements.size() >= 64) {
        for (const auto& [text, kept] : m_statements)
            sqlite3_finalize(kept);
        m_statements.clear();
    }
    m_statements.emplace(sql, st);
    return st;
}

void BackgroundWriter::makeWrite(const Write& write)
{
    // The rounds' own writes may be lost to a power cut and made again;
    // these may not, unless the caller said so.
    if (write.durable)
        execute(m_db, "PRAGMA synchronous=FULL");
    std::vector<qint64> ids;
    int rc = runKept("BEGIN IMMEDIATE");
    QByteArray failed = "BEGIN";
    for (auto it = write.statements.begin(); rc == SQLITE_OK && it != write.statements.end(); ++it) {
        const QByteArray sql = it->sql.toUtf8();
        failed = sql;
        sqlite3_stmt* st = statement(sql, &rc);
        if (rc == SQLITE_OK && sqlite3_bind_parameter_count(st) != it->params.size())
            rc = SQLITE_RANGE;
        for (int i = 0; rc == SQLITE_OK && i < it->params.size(); ++i)
            rc = SqlConnection::BindSqlite(st, i + 1, it->params.at(i));
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            }
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
        if (st) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
        ids.push_back(sqlite3_last_insert_rowid(m_db));
    }
    if (rc == SQLITE_OK) {
        failed = "COMMIT";
        rc = runKept("COMMIT");
    }
    if (rc != SQLITE_OK) {
        reportOnce(rc, failed.constData());
        execute(m_db, "ROLLBACK");
        ids.clear();   // nothing of it stays
    } else {
        m_lastError = SQLITE_OK;
    }
    if (write.durable)
        execute(m_db, "PRAGMA synchronous=NORMAL");
    TreeWrites::committed();
    const bool committed = rc == SQLITE_OK;
    if (write.waiter) {
        {
            std::lock_guard<std::mutex> lock(write.waiter->mutex);
            write.waiter->done = true;
            write.waiter->committed = committed;
        }
        write.waiter->made.notify_all();
    }
    if (!write.done)
        return;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [context = write.context, done = write.done, committed, ids] {
                if (context)
                    done(committed, ids);
            },
            Qt::QueuedConnection);
}

int BackgroundWriter::onLogCommit(void* self, sqlite3* db, const char*, int frames)
{
    auto* writer = static_cast<BackgroundWriter*>(self);
    writer->m_logFrames = frames;
    // The pages this connection wrote since its last commit: a log that
    // holds no more than them was started over by this commit.
    int written = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
    if (frames <= written)
        writer->m_logStarts.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
}

void BackgroundWriter::copyLogPart()
{
    // The log started over since the last copy.
    if (m_logFrames < m_copiedFrames)
        m_copiedFrames = 0;
    if (m_logFrames - m_copiedFrames < CopyPages || onlyOwnStartInLog())
        return;
    int frames = 0;
    int copied = 0;
    // A failure here is the round's checkpoint's to report.
    if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) == SQLITE_OK && copied >= 0) {
        m_copiedFrames = copied;
        startLogOver(frames, copied);
    }
}

void BackgroundWriter::startLogOver(int logFrames, int copied)
{
    // Once every page of the log is in the database, the next commit of any
    // connection starts the log over from its beginning, and that commit
    // waits for the disk to hold the log's new header (and cuts a log grown
    // past its size limit), even where commits otherwise leave the flush for
    // later: 0.2 to 4 ms. Left alone it falls on the server's next save, on
    // the loop. This thread takes it with a commit that changes nothing
    // (the database's user version set to what it is). Both callers leave a
    // log alone that holds only the page of the last such commit.
    if (copied != logFrames || logFrames < 1)
        return;
    const qint64 version = pragmaValue("PRAGMA user_version");
    // Busy: another connection is writing and starts the log over itself.
    if (version < 0 || execute(m_db, ("PRAGMA user_version=" + QByteArray::number(version)).constData()) != SQLITE_OK)
        return;
    m_startFrames = m_logFrames;
    m_startDataVersion = pragmaValue("PRAGMA data_version");
}

bool BackgroundWriter::onlyOwnStartInLog()
{
    // Copied, that page would leave the log whole in the database again, and
    // the server's next commit would start it over after all. The data
    // version changes with every other connection's commit; this thread's
    // own commits move the log's length.
    return m_startDataVersion >= 0 && m_logFrames == m_startFrames
        && pragmaValue("PRAGMA data_version") == m_startDataVersion;
}

qint64 BackgroundWriter::pragmaValue(const char* sql)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK)
        return -1;
    const qint64 value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return value;
}

bool BackgroundWriter::mergeIndexes(const std::vector<QByteArray>& tables)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + MergeBudget;
    for (const QByteArray& table : tables) {
        // Positive page counts merge only a level that holds enough segments
        // ("usermerge"), as the automatic merging would. Each slice commits
        // on its own, without waiting for the disk: a merge changes how the
        // index is laid out, not what it holds, and the server's next commit
        // makes it durable along with its own.
        const QByteArray sql = "INSERT INTO " + table + " (" + table + ", rank) VALUES ('merge', "
                               + QByteArray::number(MergePages) + ")";
        for (;;) {
            const qint64 before = sqlite3_total_changes64(m_db);
            const int rc = mergeSlice(sql);
            if (rc == SQLITE_INTERRUPT) {
                // Another connection waits for the lock: it gets it during
                // the pause, and the slice is done again after.
                if (steady_clock::now() >= deadline)
                    return true;
                std::this_thread::sleep_for(MergePause);
                continue;
            }
            if (rc != SQLITE_OK) {
                if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
                    reportOnce(rc, "merge");
                break;
            }
            // A slice that found nothing to merge changes fewer than two rows.
            if (sqlite3_total_changes64(m_db) - before < 2)
                break;
            if (steady_clock::now() >= deadline)
                return true;
            // The server's connection, if it waits for the write lock, tries
            // again every quarter millisecond: the pause lets it in before
            // the next slice.
            std::this_thread::sleep_for(MergePause);
        }
    }
    return false;
}

int BackgroundWriter::waitForReaders(void*, int count)
{
    // SQLite's own timeout sleeps 1, 2, 5, 10 ms and on; the reads on the
    // server's thread end within a millisecond, so shorter steps let the
    // checkpoint go on, and the lock go, soon after they do.
    constexpr auto Step = std::chrono::microseconds(250);
    if (count >= RestartWait / Step)
        return 0;
    std::this_thread::sleep_for(Step);
    return 1;
}

qint64 BackgroundWriter::logBytes() const
{
    struct stat st {};
    return ::stat(m_logPath.constData(), &st) == 0 ? qint64(st.st_size) : 0;
}

void BackgroundWriter::checkpoint(bool asked)
{
    int frames = 0;
    int copied = 0;
    // A log that holds only this thread's start-over is left as it is.
    const bool leave = onlyOwnStartInLog();
    int rc = leave ? SQLITE_OK : sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc == SQLITE_OK && copied >= 0 && !leave)
        m_copiedFrames = copied;
    const qint64 bytes = logBytes();
    // Idle: no other connection committed since the last round. (The log's
    // size says nothing here: a log that starts over is written again from
    // its beginning and keeps its size.)
    const qint64 dataVersion = pragmaValue("PRAGMA data_version");
    m_idleRounds = dataVersion >= 0 && dataVersion == m_lastDataVersion ? m_idleRounds + 1 : 0;
    m_lastDataVersion = dataVersion;
    // The first commit into a log cut to nothing waits for the disk to note
    // the file's new length (on a busy disk that is tens of milliseconds),
    // so the log is cut only once the server has written nothing for a
    // while, or when a round was asked for (at a stop).
    const bool idle = m_idleRounds >= IdleRoundsBeforeCut || (asked && m_idleRounds > 0);
    // What the log holds since it last started over; the file keeps the
    // size of the largest log so far until the idle cut.
    const qint64 logged = qint64(frames) * m_pageSize;
    bool cut = false;
    if ((rc == SQLITE_OK || rc == SQLITE_BUSY) && (logged > RestartBytes || (idle && bytes > 0))) {
        // The log starts over (or, idle, is cut to nothing) once every frame
        // is in the database. This holds the write lock while it waits for
        // other connections' reads to end, and the server's saves wait with
        // it: the wait is short, and a read that outlasts it leaves the log
        // to the next round.
        sqlite3_busy_handler(m_db, &BackgroundWriter::waitForReaders, nullptr);
        rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, idle ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                                       &frames, &copied);
        sqlite3_busy_timeout(m_db, 5000);
        cut = idle && rc == SQLITE_OK;
    }
    if (rc == SQLITE_OK && !cut && !leave)
        startLogOver(frames, copied);
    // Busy: another connection is reading or copying right now; it is tried
    // again next round.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        reportOnce(rc, "checkpoint");
}

// Reported on the main thread, where the logs are written; the same failure
// again is not reported until something worked in between.
void BackgroundWriter::reportOnce(int code, const char* what)
{
    if (code == m_lastError)
        return;
    m_lastError = code;
    const RuntimeError error(code, QString::fromUtf8(sqlite3_errmsg(m_db)));
    const QString statement = QString::fromLatin1(what);
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [error, statement] { LogError(QStringLiteral("BackgroundWriter"), error, statement); }, Qt::QueuedConnection);
}
