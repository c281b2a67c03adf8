#include "UploadWriter.h"

#include "common/Async.h"
#include "common/fs/Fs.h"

#include <QMetaObject>

#include <unistd.h>

namespace pxweb {

UploadWriter::~UploadWriter()
{
    // Only reached with no thread draining (it holds a reference): whatever
    // is still queued was never started, and its files are closed here.
    for (const Op& op : m_queue)
        if (op.close)
            ::close(op.fd);
}

void UploadWriter::write(int fd, const char* data, qsizetype n)
{
    if (n > 0)
        enqueue(Op{fd, QByteArray(data, n), false});
}

void UploadWriter::close(int fd)
{
    if (fd >= 0)
        enqueue(Op{fd, QByteArray(), true});
}

void UploadWriter::enqueue(Op op)
{
    std::lock_guard lock(m_mutex);
    m_backlog += op.bytes.size();
    m_queue.push_back(std::move(op));
    if (m_running)
        return;
    m_running = true;
    Async::start([self = shared_from_this()] { self->drain(); }, Async::Lane::Files);
}

void UploadWriter::abandon()
{
    std::lock_guard lock(m_mutex);
    m_waiter.reset();
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->close) {
            ++it;
            continue;
        }
        m_backlog -= it->bytes.size();
        it = m_queue.erase(it);
    }
}

void UploadWriter::drain()
{
    const auto wake = [](std::optional<Waiter> waiter) {
        if (!waiter)
            return;
        if (QObject* receiver = waiter->context.data())
            QMetaObject::invokeMethod(receiver, std::move(waiter->wake), Qt::QueuedConnection);
    };
    std::unique_lock lock(m_mutex);
    qint64 written = 0;   // in this turn
    for (;;) {
        if (m_queue.empty()) {
            m_running = false;
            return;
        }
        if (written >= TurnBytes) {
            // Other work of the file lane (a post's body, another upload)
            // gets its turn: the rest is written by a task queued behind
            // it. This stays the only drain, so the order holds.
            lock.unlock();
            Async::start([self = shared_from_this()] { self->drain(); }, Async::Lane::Files);
            return;
        }
        Op op = std::move(m_queue.front());
        m_queue.pop_front();
        const bool skip = m_failed;
        lock.unlock();
        // Closing a file that was removed meanwhile frees its blocks, which
        // also waits for the disk: that too happens here.
        int error = 0;
        if (op.close)
            ::close(op.fd);
        else if (!skip)
            error = Fs::tryWriteAll(op.fd, op.bytes.constData(), op.bytes.size());
        lock.lock();
        written += op.bytes.size();
        m_backlog -= op.bytes.size();
        if (error != 0 && !m_failed) {
            m_failed = true;
            m_error = error;
        }
        // With the last one done, this thread is no longer the drainer
        // before the waiter hears of it: whatever the loop hands over next
        // starts a drain of its own.
        const bool last = m_queue.empty();
        if (last)
            m_running = false;
        std::optional<Waiter> waiter = takeWaiterLocked();
        lock.unlock();
        wake(std::move(waiter));
        if (last)
            return;
        lock.lock();
    }
}

bool UploadWriter::satisfiedLocked(qint64 bytes, bool all) const
{
    if (m_failed)
        return true;
    return all ? m_queue.empty() && !m_running : m_backlog <= bytes;
}

std::optional<UploadWriter::Waiter> UploadWriter::takeWaiterLocked()
{
    if (!m_waiter || !satisfiedLocked(m_waiter->bytes, m_waiter->all))
        return std::nullopt;
    return std::exchange(m_waiter, std::nullopt);
}

bool UploadWriter::wait(qint64 bytes, bool all, QObject* context, std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    if (satisfiedLocked(bytes, all)) {
        m_waiter.reset();
        return false;
    }
    m_waiter = Waiter{QPointer<QObject>(context), std::move(wake), bytes, all};
    return true;
}

bool UploadWriter::whenBelow(qint64 bytes, QObject* context, std::function<void()> wake)
{
    return wait(bytes, false, context, std::move(wake));
}

bool UploadWriter::whenDone(QObject* context, std::function<void()> wake)
{
    return wait(0, true, context, std::move(wake));
}

qint64 UploadWriter::backlog() const
{
    std::lock_guard lock(m_mutex);
    return m_backlog;
}

bool UploadWriter::done() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_running;
}

bool UploadWriter::failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

int UploadWriter::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

}   // namespace pxweb
