#pragma once
#include "RuntimeError.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRunnable>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

// Slow, self-contained work off the event loop's thread.
//
// Everything that touches the request, the caches or the sockets runs on the
// one event-loop thread. Work that would hold that loop (password hashing,
// scans, compression) goes through Async::run: the work runs on a worker
// thread and its outcome comes back to the loop as a later event, queued to
// a context object. The work takes its input by value (a lambda that captures
// copies) and touches nothing shared; the continuation runs on the loop and
// may use everything again.
namespace Async {

// The outcome of a piece of work: its value, or the error it ended with.
template <typename T>
struct Outcome {
    std::optional<T> value;
    RuntimeError error;
    bool ok() const { return value.has_value(); }
};

template <>
struct Outcome<void> {
    bool done = false;
    RuntimeError error;
    bool ok() const { return done; }
};

// Which threads run a piece of work.
enum class Lane {
    Work,    // hashing, scans, compression, building mail: the work pool
    Files,   // saving and flushing files, removing folders: a pool of its own
    Sync,    // flushing the database's log after a commit: one thread, never
             // behind a large file's flush
};

namespace detail {
// How many work threads the pool keeps: half the cores the calling thread
// may run on, at least one and at most four.
int workThreadCount();
// How many threads the files' pool keeps, whatever the cores.
constexpr int FileThreadCount = 4;

// Lowers the calling work thread's priority once, so that it gives way to
// the event loop whenever both want the same core.
void yieldToLoop();

// Called by every task as it begins: on the first task a thread runs, names
// the thread after its pool ("px-work", "px-files", "px-sync", for `top -H`
// and the system's traces) and lowers its priority (yieldToLoop).
void enterLane(Lane lane);

// Held by a background thread while it works (every task of a lane, the
// database writer's rounds). While any is held, a small thread ("px-tick")
// wakes every half millisecond: each wake-up makes the system weigh again
// which thread should hold the core. The loop, once another thread has
// taken its core, gets it back within that time instead of at the system's
// next tick (4 ms on a kernel built with 250 ticks a second). The shares of
// the core are unchanged; only the turns are shorter.
class Busy {
public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

template <typename F>
class Task : public QRunnable {
public:
    Task(F f, Lane lane) : m_f(std::move(f)), m_lane(lane) {}
    void run() override
    {
        enterLane(m_lane);
        const Busy busy;
        m_f();
    }

private:
    F m_f;
    Lane m_lane;
};

// Runs the task on the lane's pool, which deletes it afterwards.
void start(QRunnable* task, Lane lane);

// Turns whatever the work threw into the error that the continuation sees.
RuntimeError errorOf(std::exception_ptr e);
}   // namespace detail

// Runs `work` here and now, catching what it throws into the outcome as
// run() does.
template <typename Work>
Outcome<std::invoke_result_t<Work&>> outcomeOf(Work& work)
{
    Outcome<std::invoke_result_t<Work&>> outcome;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            outcome.done = true;
        } else {
            outcome.value.emplace(work());
        }
    } catch (...) {
        outcome.error = detail::errorOf(std::current_exception());
    }
    return outcome;
}

// Runs `work` on a worker thread, then `done(Outcome)` on the thread of
// `context` in a later event of its loop. An exception thrown by the work
// arrives as the outcome's error (a RuntimeError as it was thrown, anything
// else as ErrNo::Unexpected). When `context` is gone before the outcome
// arrives, `done` is not run.
//
// Work that mostly waits for the disk runs in a pool of its own: a save
// never waits for a password check or a scan to end (on a server held to
// one core the work pool has one thread), and its threads cost the cores
// little while they wait.
template <typename Work, typename Done>
void run(QObject* context, Work work, Done done, Lane lane = Lane::Work)
{
    using T = std::invoke_result_t<Work&>;
    static_assert(!std::is_reference_v<T>, "work hands back a value, not a reference into its input");
    QPointer<QObject> target(context);
    auto task = [target, work = std::move(work), done = std::move(done)]() mutable {
        Outcome<T> outcome = outcomeOf(work);
        QObject* receiver = target.data();
        if (!receiver)
            return;
        // Queued: runs on the context's thread once this event is taken;
        // dropped by Qt when the context is deleted before then. Qt may
        // free the queued call on this thread, after the loop ran it: what
        // `done` holds (a request and its answer) is released inside the
        // call, on the loop, not here.
        QMetaObject::invokeMethod(
            receiver,
            [done = std::move(done), outcome = std::move(outcome)]() mutable {
                Done call = std::move(done);
                call(std::move(outcome));
            },
            Qt::QueuedConnection);
    };
    detail::start(new detail::Task<decltype(task)>(std::move(task), lane), lane);
}

// Runs `work` on a thread of the lane and hands nothing back: for work that
// reports its own progress (it must not throw).
template <typename Work>
void start(Work work, Lane lane)
{
    auto task = [work = std::move(work)]() mutable noexcept { work(); };
    detail::start(new detail::Task<decltype(task)>(std::move(task), lane), lane);
}

// Called on the event loop's thread: asks the system to let it take the
// core from a work thread as soon as it wakes, where the system allows.
void favourLoopThread();

// Waits until no work of any lane is running or queued (at shut-down and in tests);
// false when `ms` passed first (ms < 0: no limit).
bool waitForIdle(int ms = -1);

}   // namespace Async
