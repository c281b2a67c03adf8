#include "Async.h"

#include <QThreadPool>

#include <algorithm>
#include <thread>

namespace Async {
namespace {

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
