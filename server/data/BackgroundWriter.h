#pragma once
#include <QPointer>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One statement with its bound values (bound as every statement binds
// them, see SqlConnection::BindSqlite), for a write made on another
// connection than the one it was made for.
struct StoreStatement {
    QString sql;
    QVariantList params;
};

// A second connection to the embedded database, on a thread of its own,
// for the work that waits for the disk: it adds up the read counts of
// messages, copies the write-ahead log back into the database file, and
// makes the writes handed to it whose wait for the disk should not hold up
// the server's thread, and merges the segments of the full-text indexes.
//
// On the server's one thread either held up every request behind it: a
// connection's own checkpoint runs inside the commit that crosses the log's
// limit and flushes the disk twice, and the first commit after the log
// starts over flushes it once more. Here both happen on this thread; the
// server's connection turns its automatic checkpoints off.
//
// Checkpoints are passive: they never wait for readers or writers. So that
// the log stays bounded under any write rate (a passive checkpoint never
// lets a busy log start over), a log holding more than RestartBytes gets a
// restarting checkpoint, and a log that no other connection wrote to for
// ten rounds (the server is idle) a truncating one; both wait only briefly
// for the other connections and are tried again next round. Other programs
// keep their own automatic checkpoints.
class BackgroundWriter {
public:
    // Opens its own connection to `path`; isActive() says whether it runs.
    // A round (counts written when due, then the log copied) runs every
    // `interval`.
    explicit BackgroundWriter(const QString& path, std::chrono::milliseconds interval = std::chrono::seconds(1));
    // Writes the counts still waiting (one try) and stops.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    static constexpr qint64 RestartBytes = 16 * 1024 * 1024;
    // How long a restarting or truncating checkpoint waits for other
    // connections' reads, holding the write lock all the while.
    static constexpr std::chrono::milliseconds RestartWait{4};

    bool isActive() const { return m_thread.joinable(); }

    // Adds reads (message id -> reads) to the messages' TimesRead in a
    // round within ReadsEvery intervals, in slices of a short transaction
    // each. What a failed slice did not write waits for the next round (the
    // failure is reported once, through the event loop). A message deleted
    // meanwhile has no row and is skipped.
    void AddReads(const std::map<qint32, qint64>& reads);
    // Runs a round now and waits for it: what was handed over before is
    // written (or kept after a failure).
    void Flush();
    // Asks for a round now without waiting for it (a log past its restart
    // size is started over sooner than the next round would).
    void Nudge();
    // The rowid each statement of a write left as the last one inserted.
    using Done = std::function<void(bool committed, const std::vector<qint64>& insertedIds)>;
    // Runs `statements` in one transaction of their own at once (between
    // two rounds, whose other work keeps its time, or within the round
    // running), committed with the full wait for the disk, in the order
    // the writes were handed over; a write handed over before the writer
    // stops is still made. `done` then runs on the thread of `context`,
    // unless `context` is gone by then. A failure rolls the write back and
    // is reported (once, as the rounds' failures are). Without `durable`
    // the commit does not wait for the disk: the write survives the end of
    // the process (it is in the system's hands) but may be lost to a power
    // cut, for writes that are safe to lose so (a sent mail's queue row:
    // lost, the mail goes once more).
    void AddWrite(std::vector<StoreStatement> statements, QObject* context, Done done, bool durable = true);
    // The same from a thread that waits for the write (not the writer's
    // own): true once it is committed; false when it failed or the writer
    // is stopping. Nothing goes through the event loop, so a thread that
    // makes writes one after another pays no hand-over to the loop each.
    bool WriteAndWait(std::vector<StoreStatement> statements, bool durable = true);
    // Messages whose reads are not written yet.
    std::size_t readsWaiting();
    // How many commits of this connection started the log over so far (any
    // thread): every log it starts over after a copy begins with one. The
    // server's connection counts what its own commits wrote since the log
    // last started over; a change here says that happened meanwhile.
    quint64 logStarts() const { return m_logStarts.load(std::memory_order_relaxed); }
    // The FTS5 tables whose segments each round merges. Every commit that
    // adds to such an index writes a new segment; merged on the committing
    // connection (FTS5's automerge), a run of them costs one commit tens of
    // milliseconds now and then. The server's connection turns that off for
    // these tables and leaves the merging here, in short slices that each
    // hold the write lock only briefly.
    void MergeIndexes(std::vector<QByteArray> tables);
    // Called by another connection of this process that waits for the
    // write lock: stops the merge slice running now, if any, so that the
    // lock is free at once. A slice of a busy board's body index takes 4 to
    // 5 ms whatever its page count (a common word's list is merged whole),
    // and the server's save would wait that long. The slice is rolled back
    // and done again after the pause; after MergeYieldsInARow stopped
    // slices in a row the next one runs to its end, so that merging keeps
    // up under a steady stream of saves.
    static void YieldMerge();
    static constexpr int MergeYieldsInARow = 3;
    // Merge slices stopped by YieldMerge since the process started.
    static quint64 mergeSlicesYielded();
    // Pages of merge work per slice, the pause after each, the time a round
    // spends on them, and how soon a round that ran out of time goes on.
    static constexpr int MergePages = 48;
    static constexpr std::chrono::milliseconds MergePause{10};
    static constexpr std::chrono::milliseconds MergeBudget{150};
    static constexpr std::chrono::milliseconds MergeAgain{50};
    // The time one slice of read counts may take, and the shortest pause
    // after a slice that used it up with counts left. A round of thousands
    // of counts in one go would hold its core for milliseconds at a time
    // (the system takes the core back only at its next tick), and on a
    // server held to one core every request in flight would wait that long.
    static constexpr std::chrono::microseconds ReadsSlice{200};
    static constexpr std::chrono::microseconds ReadsPause{1000};
    // The share of a core a round of counts takes while it lasts: the pause
    // after a slice is long enough for the slice's own time (the copy of the
    // log included) to be this share of the two. Spread thin, the round adds
    // a fraction of a millisecond to the requests it overlaps instead of a
    // third of the core in millisecond turns; a round serving a Flush, or
    // the last one, takes its slices with the shortest pause only. Saves
    // handed over meanwhile are made between two slices.
    static constexpr int ReadsSharePercent = 10;
    static constexpr int ReadsEvery = 5;
    // Pages a round of counts leaves in the log before they are copied into
    // the database, between two slices. Copied once a round, thousands of
    // pages made tens of milliseconds of copying that held the core in turns
    // as long as the system's tick; this many take about half a millisecond.
    static constexpr int CopyPages = 64;

private:
    void run();
    // Writes the counts, taking out of `reads` those written; false when a
    // slice failed. `hurry`: the round serves a Flush or is the last, and
    // takes its slices with the shortest pause.
    bool writeReads(std::map<qint32, qint64>& reads, bool hurry);
    // The pause after a slice of counts: makes the saves handed over
    // meanwhile, and turns `hurry` on when a Flush or the stop is asked for.
    void pauseAfterSlice(std::chrono::microseconds pause, bool& hurry);
    // A write whose caller waits for it (WriteAndWait).
    struct Waiter {
        std::mutex mutex;
        std::condition_variable made;
        bool done = false;
        bool committed = false;
    };
    struct Write {
        std::vector<StoreStatement> statements;
        QPointer<QObject> context;
        Done done;
        bool durable = true;
        std::shared_ptr<Waiter> waiter;
    };
    void makeWrite(const Write& write);
    // The prepared form of a write's statement, kept for the next write
    // of the same text; null (with `rc`) when it does not prepare.
    sqlite3_stmt* statement(const QByteArray& sql, int* rc);
    std::map<QByteArray, sqlite3_stmt*> m_statements;   // the writer thread's own
    // Runs a statement without values in its kept prepared form (the
    // transaction's BEGIN and COMMIT: a stream of small writes parsed
    // them anew each).
    int runKept(const char* sql);
    // `asked`: the round serves a Flush call.
    void checkpoint(bool asked);
    // True when the time ran out with merge work left.
    bool mergeIndexes(const std::vector<QByteArray>& tables);
    // Runs one merge slice, open to YieldMerge unless too many in a row
    // were stopped.
    int mergeSlice(const QByteArray& sql);
    int m_yieldedInARow = 0;
    qint64 logBytes() const;
    // The busy handler of the restarting checkpoint: RestartWait in short steps.
    static int waitForReaders(void*, int count);
    void reportOnce(int code, const char* what);
    // Copies the log into the database once CopyPages pages wait there.
    void copyLogPart();
    // After a copy that left nothing of a log of `logFrames` pages behind
    // (`copied` of them): starts the log over with a commit of this thread.
    void startLogOver(int logFrames, int copied);
    // Whether the log holds nothing but that commit's page.
    bool onlyOwnStartInLog();
    // The single number a statement answers; -1 when it fails.
    qint64 pragmaValue(const char* sql);
    // The log's length in pages after each commit of this connection.
    static int onLogCommit(void* self, sqlite3* db, const char* name, int frames);

    sqlite3* m_db = nullptr;
    int m_logFrames = 0;      // pages in the log after this connection's last commit
    std::atomic<quint64> m_logStarts{0};
    int m_copiedFrames = 0;   // of them, copied into the database
    int m_startFrames = 0;    // the log's length after this thread's last start-over
    qint64 m_startDataVersion = -1;   // the data version then; -1: none yet
    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_roundDone;
    bool m_stop = false;
    bool m_nudged = false;
    quint64 m_roundsAsked = 0;   // Flush calls so far
    quint64 m_roundsRun = 0;     // the last Flush call a finished round served
    std::map<qint32, qint64> m_reads;
    std::deque<Write> m_writes;
    std::vector<QByteArray> m_indexes;
    int m_lastError = 0;          // only on the writer's thread
    QByteArray m_logPath;         // the write-ahead log's file
    qint64 m_pageSize = 4096;     // the database's, as the log holds it
    qint64 m_lastDataVersion = -1;   // other connections' commits, as of the last round
    int m_idleRounds = 0;            // rounds since another connection last committed
    static constexpr int IdleRoundsBeforeCut = 10;
    std::thread m_thread;
};
