/*
 * Two counters say how far the disk has come: the last mark given out and the last mark flushed.
 * `whenDurable` queues an answer and starts a background flush unless one runs; `flushed` then
 * raises the second counter, answers the waiters it decided and starts again for the rest.
 */
#include "LogSync.h"

#include "common/Async.h"

#include <QCoreApplication>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::shared_ptr<LogSync> LogSync::make(const QByteArray& logPath)
{
    return make([logPath] { return flushFile(logPath); });
}

std::shared_ptr<LogSync> LogSync::make(Flush flush) { return std::shared_ptr<LogSync>(new LogSync(std::move(flush))); }

bool LogSync::flushFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    int rc;
    do
        rc = ::fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0;
}

void LogSync::whenDurable(quint64 mark, QObject* context, std::function<void(bool)> done)
{
    if (durable(mark)) {
        done(true);
        return;
    }
    m_waiters.push_back(Waiter{mark, QPointer<QObject>(context), std::move(done)});
    if (!m_running)
        startFlush();
}

bool LogSync::syncNow()
{
    if (!pending())
        return true;
    const quint64 covered = m_marked;
    const bool ok = m_flush();
    if (ok && covered > m_flushed)
        m_flushed = covered;
    return ok;
}

void LogSync::startFlush()
{
    m_running = true;
    // Read before the flush starts, since a commit noted during it may miss it: with marks 1 to 3
    // made and 4 following, this flush vouches for 3 only.
    const quint64 covered = m_marked;
    std::weak_ptr<LogSync> self = weak_from_this();
    Async::run(
        QCoreApplication::instance(), [flush = m_flush] { return flush(); },
        [self, covered](Async::Outcome<bool> outcome) {
            if (std::shared_ptr<LogSync> sync = self.lock())
                sync->flushed(covered, outcome.ok() && *outcome.value);
        },
        Async::Lane::Sync);
}

void LogSync::flushed(quint64 covered, bool ok)
{
    m_running = false;
    // `syncNow` may have gone further meanwhile; the counter must not fall back.
    if (ok && covered > m_flushed)
        m_flushed = covered;
    // The answers this flush decided; the rest wait for the next one.
    std::vector<Waiter> decided;
    std::vector<Waiter> waiting;
    for (Waiter& w : m_waiters)
        (durable(w.mark) || (!ok && w.mark <= covered) ? decided : waiting).push_back(std::move(w));
    // Settled before any answer runs, because an answer may call `whenDurable` and add a waiter.
    m_waiters = std::move(waiting);
    if (!m_waiters.empty())
        startFlush();
    for (Waiter& w : decided)
        if (w.context)
            w.done(durable(w.mark));
}
