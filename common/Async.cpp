#include "Async.h"

#include <QDeadlineTimer>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdint>
#include <system_error>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Async {
namespace {

constexpr int WorkNiceness = 10;   // added to the process's own
constexpr std::uint64_t LoopSliceNs = 100'000;   // the shortest turn the system grants

QThreadPool* newPool()
{
    auto* p = new QThreadPool;   // lives as long as the process
    p->setMaxThreadCount(detail::workThreadCount());
    p->setExpiryTimeout(30000);
    return p;
}

// The pool of the work threads: a few, whatever the number of cores, so that
// slow work never crowds out the event loop and the database thread.
QThreadPool& workPool()
{
    static QThreadPool* instance = newPool();
    return *instance;
}

// The pool for the files. Its threads mostly sleep while the disk works,
// so their number does not follow the cores: with one thread, a post's small
// body waited behind an upload's or a large mail's flush, seconds on a busy
// disk.
QThreadPool& filePool()
{
    static QThreadPool* instance = [] {
        QThreadPool* p = newPool();
        p->setMaxThreadCount(detail::FileThreadCount);
        return p;
    }();
    return *instance;
}

// The log flushes: one thread, as one flush covers every commit before it.
QThreadPool& syncPool()
{
    static QThreadPool* instance = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *instance;
}

// How often the ticker wakes while background work runs: short against the
// loop's wait that it cuts (a tick, 4 ms), long against the few
// microseconds that each wake-up costs.
constexpr auto TickEvery = std::chrono::microseconds(500);

// The ticker's state. Never destroyed: the ticker may still wait on it as
// the process ends.
struct Ticker {
    std::mutex mutex;
    std::condition_variable wake;
    int busy = 0;   // threads holding a Busy
    bool started = false;
};

Ticker& ticker()
{
    static Ticker* instance = new Ticker;
    return *instance;
}

void tick()
{
    (void)pthread_setname_np(pthread_self(), "px-tick");
    // Below the loop, as the work threads: the ticker needs no turn of its
    // own, only its wake-ups.
    const int loopNice = getpriority(PRIO_PROCESS, ::getpid());
    (void)setpriority(PRIO_PROCESS, ::gettid(), std::min(loopNice + WorkNiceness, 19));
    Ticker& t = ticker();
    std::unique_lock lock(t.mutex);
    for (;;) {
        t.wake.wait(lock, [&t] { return t.busy > 0; });
        lock.unlock();
        std::this_thread::sleep_for(TickEvery);
        lock.lock();
    }
}

}   // namespace

namespace detail {

Busy::Busy()
{
    Ticker& t = ticker();
    std::lock_guard lock(t.mutex);
    if (!t.started) {
        t.started = true;
        try {
            std::thread(tick).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the turns stay as the system makes them.
        }
    }
    if (t.busy++ == 0)
        t.wake.notify_one();
}

Busy::~Busy()
{
    Ticker& t = ticker();
    std::lock_guard lock(t.mutex);
    --t.busy;
}

int workThreadCount()
{
    // Counted from the cores this thread may run on, not the machine's: a
    // server started with a narrower set (taskset, a service's CPU list, a
    // container) would otherwise run more work threads than it has cores.
    // Each extra one on the loop's core is one more that the loop, woken,
    // can find ahead of it.
    unsigned cores = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = unsigned(CPU_COUNT(&allowed));
    if (cores == 0)
        cores = std::max(1u, std::thread::hardware_concurrency());
    return int(std::clamp(cores / 2, 1u, 4u));
}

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

void enterLane(Lane lane)
{
    thread_local bool entered = false;
    if (entered)
        return;
    entered = true;
    (void)pthread_setname_np(pthread_self(), lane == Lane::Files ? "px-files" : lane == Lane::Sync ? "px-sync" : "px-work");
    yieldToLoop();
}

}   // namespace detail

void favourLoopThread()
{
    // The kernel's sched_setattr, whose glibc wrapper Debian's library lacks;
    // the layout is the system call's first version.
    struct Attributes {
        std::uint32_t size;
        std::uint32_t policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime;
        std::uint64_t deadline;
        std::uint64_t period;
    };
    // A waking thread with a shorter turn than the running one takes the
    // core at once (Linux 6.12 and later; older kernels ignore the request
    // for ordinary threads). The loop wakes for every request and mostly
    // runs briefly, while the work threads run long: without it a request
    // can wait out most of a work thread's turn, a few milliseconds. The
    // loop's share of the core is unchanged. The niceness stays as it is.
    if (sched_getscheduler(0) != SCHED_OTHER)
        return;   // a policy chosen by whoever started the server stays
    Attributes a{};
    a.size = sizeof a;
    a.policy = SCHED_OTHER;
    a.nice = getpriority(PRIO_PROCESS, 0);
    a.runtime = LoopSliceNs;
    (void)syscall(SYS_sched_setattr, 0, &a, 0);
}

namespace detail {

void start(QRunnable* task, Lane lane)
{
    (lane == Lane::Files ? filePool() : lane == Lane::Sync ? syncPool() : workPool()).start(task);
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
    // Work of one lane may start work of the other from its continuation,
    // but only on the loop, which is not running while this waits.
    const QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(ms));
    const auto left = [&deadline] { return deadline.isForever() ? -1 : int(std::max<qint64>(0, deadline.remainingTime())); };
    return workPool().waitForDone(left()) && filePool().waitForDone(left()) && syncPool().waitForDone(left());
}

}   // namespace Async
