#pragma once
#include <QByteArray>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pxweb {

// Writes the files of a body as it arrives, on a thread of the file lane and
// in the order the bytes were handed over. A write into the page cache can
// wait for the disk (pages under writeback, a journal commit) for tens of
// milliseconds; here it holds that thread, never the event loop.
//
// The loop hands over bytes and closes; the files' descriptors belong to the
// writer from then on. Once a write fails, every later write is skipped (the
// closes still happen) and failed() tells. The loop asks to be woken, through
// a queued call to a context object, when the backlog has fallen far enough
// or everything is written.
class UploadWriter : public std::enable_shared_from_this<UploadWriter> {
public:
    // With this many bytes handed over and not yet written, the reader takes
    // no more from its client until the backlog is down to ResumeBytes.
    static constexpr qint64 PauseBytes = 1024 * 1024;
    static constexpr qint64 ResumeBytes = 256 * 1024;
    // The most one task writes before the lane's other work gets a turn.
    static constexpr qint64 TurnBytes = 256 * 1024;

    static std::shared_ptr<UploadWriter> create() { return std::shared_ptr<UploadWriter>(new UploadWriter); }
    ~UploadWriter();
    UploadWriter(const UploadWriter&) = delete;
    UploadWriter& operator=(const UploadWriter&) = delete;

    void write(int fd, const char* data, qsizetype n);
    // Closes the file after the writes handed over before.
    void close(int fd);
    // Drops the writes not yet begun and only closes the files: the body was
    // given up.
    void abandon();

    qint64 backlog() const;   // bytes handed over and not yet written
    bool done() const;        // nothing handed over is left to do
    bool failed() const;
    int error() const;        // errno of the write that failed

    // Runs `wake` on the thread of `context` once the backlog is at most
    // `bytes` (or, for whenDone, everything is done), or a write has
    // failed. False, and nothing is kept, when that is so already. A later
    // call replaces the wake asked for before.
    bool whenBelow(qint64 bytes, QObject* context, std::function<void()> wake);
    bool whenDone(QObject* context, std::function<void()> wake);

private:
    UploadWriter() = default;

    struct Op {
        int fd = -1;
        QByteArray bytes;
        bool close = false;
    };
    struct Waiter {
        QPointer<QObject> context;
        std::function<void()> wake;
        qint64 bytes = 0;
        bool all = false;
    };

    void enqueue(Op op);
    void drain();
    bool satisfiedLocked(qint64 bytes, bool all) const;
    bool wait(qint64 bytes, bool all, QObject* context, std::function<void()> wake);
    // Takes the waiter when its condition holds (called with the lock).
    std::optional<Waiter> takeWaiterLocked();

    mutable std::mutex m_mutex;
    std::deque<Op> m_queue;
    qint64 m_backlog = 0;
    bool m_running = false;   // a thread is draining the queue
    bool m_failed = false;
    int m_error = 0;
    std::optional<Waiter> m_waiter;
};

}   // namespace pxweb
