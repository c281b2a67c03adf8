#include "Async.h"

#include <QThreadPool>

#include <algorithm>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace Async {
namespace {

constexpr int WorkNiceness = 10;   // added to the process's own

// The pool of the work threads: a few, whatever the number of cores, so that
// slow work never crowds out the event loop and the database thread.
QThreadPool& pool()
{
    static QThreadPool* instance = [] {
        auto* p = new QThreadPool;   // lives as long as the process
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        p->setMaxThreadCount(int(std::clamp(cores / 2, 1u, 4u)));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *instance;
}

}   // namespace

namespace detail {

void yieldToLoop()
{
    // A work thread on the loop's core would otherwise take equal turns with
    // it, and every request would wait out the thread's turn: with a lower
    // priority the loop gets the core when it wants it (about nine tenths of
    // it while both run), and the work the rest. Only this thread changes.
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
    const int current = getpriority(PRIO_PROCESS, 0);
    (void)setpriority(PRIO_PROCESS, ::gettid(), std::min(current + WorkNiceness, 19));
}

void start(QRunnable* task)
{
    pool().start(task);
}

RuntimeError errorOf(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const RuntimeError& error) {
        return error;
    } catch (const std::exception& error) {
        return RuntimeError(ErrNo::Unexpected, QString::fromLocal8Bit(error.what()));
    } catch (...) {
        return RuntimeError(ErrNo::Unexpected, QStringLiteral("Unknown error in background work"));
    }
}

}   // namespace detail

bool waitForIdle(int ms)
{
    return pool().waitForDone(ms);
}

}   // namespace Async
