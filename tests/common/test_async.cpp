#include "common/Async.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <cstdint>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using testsupport::app;
using testsupport::waitUntil;

// Hands `count` tasks to the lane that each hold their thread until
// `release`; `holding` counts those begun and `ended` those whose outcome
// arrived.
void holdThreads(QObject& context, Async::Lane lane, int count, const std::atomic<bool>& release,
                 std::atomic<int>& holding, int& ended, std::function<void()> onRelease = {})
{
    for (int i = 0; i < count; ++i)
        Async::run(
            &context,
            [&, onRelease] {
                ++holding;
                while (!release)
                    QThread::msleep(1);
                if (onRelease)
                    onRelease();
            },
            [&](Async::Outcome<void>) { ++ended; }, lane);
}

// Work threads give way to the loop: they run ten steps of niceness below
// it (at most the lowest), and the loop's own thread keeps its priority.
TEST(Async, WorkThreadsRunBelowTheLoopsPriority)
{
    app();
    QObject context;
    const int loopNice = getpriority(PRIO_PROCESS, 0);
    std::optional<int> workNice;
    Async::run(
        &context, [] { return getpriority(PRIO_PROCESS, 0); },
        [&](Async::Outcome<int> outcome) {
            if (outcome.ok())
                workNice = *outcome.value;
        });
    ASSERT_TRUE(waitUntil([&] { return workNice.has_value(); }));
    EXPECT_EQ(*workNice, std::min(loopNice + 10, 19));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), loopNice);
}

// Each lane runs in threads named after it, all in an ordinary class; the
// loop's own thread keeps its class too.
TEST(Async, EachLaneRunsInThreadsNamedAfterIt)
{
    app();
    QObject context;
    const auto seenIn = [&](Async::Lane lane) {
        std::optional<std::pair<int, QByteArray>> seen;
        Async::run(
            &context,
            [] {
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                return std::make_pair(sched_getscheduler(0), QByteArray(name));
            },
            [&](Async::Outcome<std::pair<int, QByteArray>> o) {
                if (o.ok())
                    seen = *o.value;
            },
            lane);
        EXPECT_TRUE(waitUntil([&] { return seen.has_value(); }));
        return seen.value_or(std::make_pair(-1, QByteArray()));
    };
    const std::pair<Async::Lane, const char*> cases[] = {
        {Async::Lane::Work, "px-work"}, {Async::Lane::Files, "px-files"}, {Async::Lane::Sync, "px-sync"}};
    for (const auto& [lane, name] : cases) {
        const auto [policy, seenName] = seenIn(lane);
        EXPECT_EQ(policy, SCHED_OTHER) << name;
        EXPECT_EQ(seenName, QByteArray(name));
    }
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "the loop's own thread";
}

// The pool keeps half the cores the server may run on, at least one and at
// most four: a server held to one core gets one work thread, whatever the
// machine has.
TEST(Async, TheWorkThreadsAreCountedFromTheCoresTheServerMayUse)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all))
            cpus.push_back(c);
    const auto countOn = [&](size_t cores) {
        int count = -1;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < cores; ++i)
                CPU_SET(cpus[i], &some);
            ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
            count = Async::detail::workThreadCount();
        }).join();
        return count;
    };
    const std::pair<size_t, int> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 3}, {8, 4}, {16, 4}};
    for (const auto& [cores, expected] : cases) {
        if (cores <= cpus.size()) {
            EXPECT_EQ(countOn(cores), expected) << cores << " cores";
        }
    }
}

// The loop's thread asks for short turns and keeps its niceness and its
// policy; on a kernel without custom turns for ordinary threads nothing
// changes at all.
TEST(Async, TheLoopThreadAsksForShortTurnsAndKeepsItsPriority)
{
    struct Attributes {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    };
    const auto read = [] {
        Attributes a{};
        EXPECT_EQ(syscall(SYS_sched_getattr, 0, &a, unsigned(sizeof a), 0u), 0);
        return a;
    };
    struct Seen {
        int policy = -1, nice = -100;
        std::uint64_t before = 0, after = 0;
    };
    const auto onThread = [&](int policy, int nice) {
        Seen seen;
        std::thread([&] {
            sched_param none{};
            ASSERT_EQ(sched_setscheduler(0, policy, &none), 0);
            ASSERT_EQ(setpriority(PRIO_PROCESS, ::gettid(), nice), 0);
            seen.before = read().runtime;
            Async::favourLoopThread();
            const Attributes a = read();
            seen.policy = int(a.policy);
            seen.nice = getpriority(PRIO_PROCESS, 0);
            seen.after = a.runtime;
        }).join();
        return seen;
    };
    const int nice = std::min(getpriority(PRIO_PROCESS, 0) + 3, 19);
    const Seen plain = onThread(SCHED_OTHER, nice);
    EXPECT_EQ(plain.policy, SCHED_OTHER);
    EXPECT_EQ(plain.nice, nice);
    // Kernels with custom turns report the default one before the call.
    if (plain.after != plain.before) {
        EXPECT_EQ(plain.after, 100000u);
    }
    const Seen batch = onThread(SCHED_BATCH, nice);
    EXPECT_EQ(batch.policy, SCHED_BATCH);
    EXPECT_EQ(batch.nice, nice);
    EXPECT_EQ(batch.after, batch.before);
}

TEST(Async, WorkRunsOffTheLoopAndTheOutcomeArrivesOnIt)
{
    app();
    QObject context;
    QThread* loopThread = QThread::currentThread();
    std::atomic<QThread*> workThread{nullptr};
    QThread* doneThread = nullptr;
    std::optional<int> got;
    const std::string input = "four";
    Async::run(
        &context,
        [input, &workThread] {
            workThread = QThread::currentThread();
            return int(input.size());
        },
        [&](Async::Outcome<int> outcome) {
            doneThread = QThread::currentThread();
            ASSERT_TRUE(outcome.ok());
            got = *outcome.value;
        });
    // Never delivered from within run(): the loop has to take a later event.
    EXPECT_FALSE(got.has_value());
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, 4);
    EXPECT_EQ(doneThread, loopThread);
    EXPECT_NE(workThread.load(), loopThread);
}

// What the outcome's call holds (a request, its answer) is released on the
// loop. Qt may free the queued call on the work thread after the loop ran
// it; on one core, with the loop taking the core as soon as it is woken,
// that is the usual order.
TEST(Async, WhatTheOutcomesCallHoldsIsReleasedOnTheLoop)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    app();
    Async::favourLoopThread();
    QObject context;
    QThread* loopThread = QThread::currentThread();
    std::atomic<int> offLoop{0};
    struct Held {
        QThread* loop;
        std::atomic<int>* offLoop;
        ~Held()
        {
            if (QThread::currentThread() != loop)
                ++*offLoop;
        }
    };
    constexpr int Tasks = 200;
    int delivered = 0;
    for (int i = 0; i < Tasks; ++i) {
        auto held = std::make_shared<Held>(Held{loopThread, &offLoop});
        Async::run(&context, [] { return 1; }, [held = std::move(held), &delivered](Async::Outcome<int>) { ++delivered; });
    }
    ASSERT_TRUE(waitUntil([&] { return delivered == Tasks; }));
    ASSERT_TRUE(Async::waitForIdle(5000));
    EXPECT_EQ(offLoop.load(), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

TEST(Async, ExceptionsInTheWorkArriveAsErrors)
{
    app();
    QObject context;
    struct Case {
        std::function<int()> work;
        long number;
        QString description;
    };
    const Case cases[] = {
        {[]() -> int { throw RuntimeError(ErrNo::PathNotFound, QStringLiteral("Path not found: /x")); }, ErrNo::PathNotFound,
         QStringLiteral("Path not found: /x")},
        {[]() -> int { throw std::runtime_error("disk on fire"); }, ErrNo::Unexpected, QStringLiteral("disk on fire")},
        {[]() -> int { throw 42; }, ErrNo::Unexpected, QString()},
    };
    for (const Case& c : cases) {
        std::optional<Async::Outcome<int>> got;
        Async::run(&context, c.work, [&](Async::Outcome<int> o) { got = std::move(o); });
        ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
        EXPECT_FALSE(got->ok());
        EXPECT_EQ(got->error.number, c.number);
        if (!c.description.isEmpty())
            EXPECT_EQ(got->error.description, c.description);
        else
            EXPECT_FALSE(got->error.description.isEmpty());
    }

    std::optional<Async::Outcome<void>> voidOutcome;
    Async::run(
        &context, [] {}, [&](Async::Outcome<void> o) { voidOutcome = o; });
    ASSERT_TRUE(waitUntil([&] { return voidOutcome.has_value(); }));
    EXPECT_TRUE(voidOutcome->ok());
}

// With every work thread held (a login flood on a one-core server), a file
// save still runs at once.
TEST(Async, FileWorkNeverWaitsForTheWorkPool)
{
    app();
    QObject context;
    const int threads = Async::detail::workThreadCount();
    std::atomic<bool> release{false};
    std::atomic<int> holding{0};
    int held = 0;
    holdThreads(context, Async::Lane::Work, threads, release, holding, held);
    ASSERT_TRUE(waitUntil([&] { return holding == threads; }));

    bool waiting = false;
    Async::run(&context, [] {}, [&](Async::Outcome<void> o) { waiting = o.ok(); });
    bool saved = false;
    Async::run(&context, [] {}, [&](Async::Outcome<void> o) { saved = o.ok(); }, Async::Lane::Files);
    EXPECT_TRUE(waitUntil([&] { return saved; }));
    EXPECT_FALSE(waiting);
    release = true;
    EXPECT_TRUE(waitUntil([&] { return waiting; }));
    ASSERT_TRUE(Async::waitForIdle(5000));
}

// A small file save (a post's body) does not wait behind saves that wait for
// the disk (uploads, large mails), even on a server held to one core.
TEST(Async, AFileSaveDoesNotWaitBehindOthersThatWaitForTheDisk)
{
    app();
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    // The pool is made by the first work given to it, on the cores of the
    // thread that gives it.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    QObject context;
    const int slow = Async::detail::FileThreadCount - 1;
    std::atomic<bool> release{false};
    std::atomic<int> holding{0};
    int held = 0;
    // The pool's threads keep the cores they were started with.
    holdThreads(context, Async::Lane::Files, slow, release, holding, held, [&all] { (void)sched_setaffinity(0, sizeof all, &all); });
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(waitUntil([&] { return holding == slow; }));

    bool saved = false;
    Async::run(&context, [] {}, [&](Async::Outcome<void> o) { saved = o.ok(); }, Async::Lane::Files);
    EXPECT_TRUE(waitUntil([&] { return saved; }));
    EXPECT_EQ(held, 0);
    release = true;
    EXPECT_TRUE(waitUntil([&] { return held == slow; }));
    ASSERT_TRUE(Async::waitForIdle(5000));
}

// The wake-ups of the "px-tick" thread so far, or -1 while there is none.
long tickerWakeups()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "px-tick")
            continue;
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                return line.mid(line.indexOf(':') + 1).trimmed().toLong();
    }
    return -1;
}

// While a lane's task runs, the ticker wakes every half millisecond; once
// nothing runs, it sleeps until there is work again.
TEST(Async, TheTickerWakesWhileWorkRunsAndOnlyThen)
{
    app();
    QObject context;
    std::atomic<bool> release = false;
    std::atomic<int> holding = 0;
    int ended = 0;
    holdThreads(context, Async::Lane::Files, 1, release, holding, ended);
    ASSERT_TRUE(waitUntil([&] { return holding == 1 && tickerWakeups() >= 0; }));
    const long before = tickerWakeups();
    QThread::msleep(100);
    const long during = tickerWakeups() - before;
    EXPECT_GE(during, 20) << "about 200 expected in 100 ms";

    release = true;
    ASSERT_TRUE(waitUntil([&] { return ended == 1; }));
    ASSERT_TRUE(Async::waitForIdle(5000));
    QThread::msleep(5);
    const long idle = tickerWakeups();
    QThread::msleep(100);
    EXPECT_LE(tickerWakeups() - idle, 1) << "the ticker goes on waking with no work";
}

TEST(Async, NoDeliveryToAContextThatIsGone)
{
    app();
    auto context = std::make_unique<QObject>();
    std::atomic<bool> release{false};
    std::atomic<bool> workDone{false};
    bool delivered = false;
    Async::run(
        context.get(),
        [&] {
            while (!release)
                QThread::msleep(1);
            workDone = true;
            return 1;
        },
        [&](Async::Outcome<int>) { delivered = true; });
    context.reset();
    release = true;
    ASSERT_TRUE(waitUntil([&] { return workDone.load(); }));
    ASSERT_TRUE(Async::waitForIdle(5000));
    waitUntil([] { return false; }, 50);
    EXPECT_FALSE(delivered);
}

}   // namespace
