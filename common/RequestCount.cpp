#include "RequestCount.h"
#include "Logs.h"
#include "Registry.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Requests counted and not yet in the stored value. A flush takes the
// amount off in the same step that puts the new file in place, under the
// settings lock, so that RequestCount never counts a request twice or not
// at all.
std::atomic<qint64> g_unflushedRequests{0};

std::mutex g_oneFlush;   // one flush at a time

// The flush that runs on a thread of its own, so that the server's thread
// does not wait for the settings file to reach the disk.
struct BackgroundFlush {
    std::thread thread;
    std::atomic<bool> running{false};
    ~BackgroundFlush() { join(); }   // shutdown has waited already; this is the last resort
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
} g_flush;

// Adds what is counted now to the stored value. Only one runs at a time.
bool flushRequests(RuntimeError* failure)
{
    const std::lock_guard<std::mutex> guard(g_oneFlush);
    const qint64 delta = g_unflushedRequests.load();
    if (delta == 0)
        return true;
    return ValueAddToNumber(
        Registry::MainKey, QStringLiteral("Requests"), delta,
        [delta] { g_unflushedRequests -= delta; }, failure);
}

}   // namespace

void CountRequest() { ++g_unflushedRequests; }

qint64 RequestCount()
{
    const Registry::Lock lock;
    const qint64 stored = ValueGet(Registry::MainKey, QStringLiteral("Requests")).toLongLong();
    return qint64(qint32(quint32(quint64(stored + g_unflushedRequests.load()))));
}

void FlushRequestCount()
{
    g_flush.join();
    flushRequests(nullptr);
}

bool ResetRequestCount(RuntimeError* failure)
{
    g_flush.join();
    const std::lock_guard<std::mutex> guard(g_oneFlush);
    if (!ValuesAdd({{Registry::MainKey, QStringLiteral("Requests"), Registry::DWord, 1}}, failure))
        return false;
    // Requests are counted on this thread, so none arrives between the write
    // and this step.
    g_unflushedRequests = 0;
    return true;
}

void FlushRequestCountInBackground()
{
    if (g_flush.running || g_unflushedRequests.load() == 0)
        return;
    g_flush.join();
    g_flush.running = true;
    try {
        g_flush.thread = std::thread([] {
            RuntimeError failure;
            // Reported where the logs are written, once while the file
            // stays unreadable; the count stays for the next try.
            if (!flushRequests(&failure) && Registry::firstReport(failure)) {
                if (QCoreApplication* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(
                        app, [failure] { LogError(QStringLiteral("ValueAdd [Requests]"), failure); }, Qt::QueuedConnection);
            }
            g_flush.running = false;
        });
    } catch (const std::system_error&) {
        g_flush.running = false;
        flushRequests(nullptr);   // no thread to be had: write it here
    }
}
