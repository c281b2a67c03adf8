#include "Async.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <thread>

#include <cstdint>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Async {
namespace {

constexpr int WorkNiceness = 10;   // added to the process's own
// How long an idle-class pool may begin nothing while work waits for it
// before new work of its lane goes to the work pool: far longer than a
// password check, a search or a body file's save takes on a core of its own.
constexpr qint64 IdleLaneStarvedMs = 250;
constexpr std::uint64_t LoopSliceNs = 100'000;   // the shortest turn the system grants

QThreadPool* newPool()
{
    auto* p = new QThreadPool;   // lives as long as the process
    p->setMaxThreadCount(detail::workThreadCount());
    p->setExpiryTimeout(30000);
    return p;
}

// The pool of the work threads: a few, whatever the number of cores, so that
// slow work never crowds out the event loop and the database thread. It
// keeps an ordinary class, ten steps of niceness below the loop, and takes
// what an idle-class lane hands over when that lane is starved.
QThreadPool& workPool()
{
    static QThreadPool* instance = newPool();
    return *instance;
}

// The lanes whose threads are in the system's idle class (SCHED_IDLE): the
// password checks, searches and zipping, and the files. The loop takes the
// core from them the moment it wakes, and they never take it from the loop
// as they wake, which a lower niceness alone does not give: a woken thread
// that is owed time would still run ahead of the loop for up to a tick
// (4 ms), and on a server held to one core that was most of what a quick
// request waited. They hold nothing the loop waits for (no database
// transaction, no lock for longer than a queue's). The class still grants
// such a thread a sliver of a busy core; when other programs keep every core
// busy, the lane's starvation guard sends new work to the work pool instead.
bool idleClass(Lane lane)
{
    return lane == Lane::Compute || lane == Lane::Files;
}

// An idle-class lane's pool and its progress: tasks handed to it and not yet
// begun, and when the last one began or ended (or, with none waiting, when
// one was handed over), on the monotonic clock.
struct IdleLane {
    QThreadPool* pool = newPool();
    std::atomic<int> waiting{0};
    std::atomic<qint64> lastProgress{0};
};

IdleLane& idleLane(Lane lane)
{
    static IdleLane* compute = new IdleLane;   // both live as long as the process
    static IdleLane* files = new IdleLane;
    return lane == Lane::Files ? *files : *compute;
}

qint64 nowMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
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

}   // namespace

namespace detail {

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
    if (!entered) {
        entered = true;
        // Named for `top -H`, `ps -L` and the system's traces.
        (void)pthread_setname_np(pthread_self(), lane == Lane::Compute ? "px-compute"
                                                 : lane == Lane::Files ? "px-files"
                                                 : lane == Lane::Sync  ? "px-sync"
                                                                       : "px-work");
        sched_param none{};
        // A thread of the idle class stays in it: leaving it again takes a
        // right that an ordinary user's process lacks, so the other pools'
        // threads never enter it.
        if (idleClass(lane) && sched_setscheduler(0, SCHED_IDLE, &none) == 0) {
            // The class would also put the thread's disk work in the disk's
            // idle class, behind every other program's: it stays
            // best-effort, at the work pool's level.
            constexpr int BestEffort = 2;
            constexpr int ClassShift = 13;
            const int level = std::clamp((getpriority(PRIO_PROCESS, 0) + WorkNiceness + 20) / 5, 0, 7);
            (void)syscall(SYS_ioprio_set, 1 /* one thread */, 0, (BestEffort << ClassShift) | level);
        } else {
            yieldToLoop();   // (also a system without the idle class)
        }
    }
    if (idleClass(lane)) {
        IdleLane& l = idleLane(lane);
        l.waiting.fetch_sub(1);
        l.lastProgress.store(nowMs());
    }
}

void leaveLane(Lane lane)
{
    if (idleClass(lane))
        idleLane(lane).lastProgress.store(nowMs());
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

void start(QRunnable* task, Lane lane, void (*moveToWorkPool)(QRunnable*))
{
    if (idleClass(lane)) {
        // Work waits and nothing has begun or ended for a while: the idle
        // threads get no time, because other programs keep the cores busy.
        // The task runs in the work pool instead, and the lane is used again
        // once its threads move on (a task they run already ends there).
        IdleLane& l = idleLane(lane);
        const qint64 now = nowMs();
        if (l.waiting.load() > 0 && now - l.lastProgress.load() > IdleLaneStarvedMs) {
            moveToWorkPool(task);
            workPool().start(task);
            return;
        }
        if (l.waiting.fetch_add(1) == 0)
            l.lastProgress.store(now);
        l.pool->start(task);
        return;
    }
    (lane == Lane::Sync ? syncPool() : workPool()).start(task);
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
    return idleLane(Lane::Compute).pool->waitForDone(left()) && workPool().waitForDone(left())
        && idleLane(Lane::Files).pool->waitForDone(left()) && syncPool().waitForDone(left());
}

}   // namespace Async
