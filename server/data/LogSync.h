#pragma once
#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

// Flushes of the embedded store's write-ahead log for commits that did not
// wait for the disk themselves (a page's save, see TransactionGuard's
// Wait::Later): such a commit is visible at once but is on disk only once a
// flush of the log that began after it has ended. Its page holds its answer
// until then (`whenDurable`), and nothing that would undo it on a power cut
// (a file removed because the commit no longer needs it) may happen before
// (`syncNow`).
//
// A flush runs on the log lane's thread and covers every commit made before
// it began: the answers of several saves wait for one flush. Used on the
// loop's thread only.
class LogSync : public std::enable_shared_from_this<LogSync> {
public:
    // `flush` makes the log's written pages durable and tells whether it
    // could; it runs on a worker thread. The default flushes `logPath`.
    using Flush = std::function<bool()>;
    static std::shared_ptr<LogSync> make(const QByteArray& logPath);
    static std::shared_ptr<LogSync> make(Flush flush);

    // A commit that did not wait for the disk: its mark.
    quint64 noteCommit() { return ++m_marked; }
    // Whether the commit of `mark` (and every one before it) is on disk.
    bool durable(quint64 mark) const { return mark <= m_flushed; }
    bool pending() const { return m_flushed < m_marked; }
    quint64 lastMark() const { return m_marked; }

    // Runs `done(true)` once the commit of `mark` is on disk, `done(false)`
    // when the flush that should have put it there failed; at once when it
    // is there already, else in a later event on the thread of `context`
    // (not at all when `context` is gone by then).
    void whenDurable(quint64 mark, QObject* context, std::function<void(bool durable)> done);
    // Flushes on the caller's thread, at once, unless every commit is on
    // disk already. False when the flush failed.
    bool syncNow();

    // Flushes `path` to disk (open, fdatasync, close). A missing file holds
    // nothing to flush: the store removes its log only after copying it
    // into the database file and flushing that.
    static bool flushFile(const QByteArray& path);

private:
    explicit LogSync(Flush flush) : m_flush(std::move(flush)) {}
    struct Waiter {
        quint64 mark;
        QPointer<QObject> context;
        std::function<void(bool)> done;
    };
    void startFlush();
    void flushed(quint64 covered, bool ok);

    Flush m_flush;
    quint64 m_marked = 0;    // the last commit's mark
    quint64 m_flushed = 0;   // every mark up to this one is on disk
    bool m_running = false;
    std::vector<Waiter> m_waiters;
};
