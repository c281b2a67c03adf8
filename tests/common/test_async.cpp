#include "common/Async.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include <sys/resource.h>

namespace {

QCoreApplication* app()
{
    static int argc = 1;
    static char name[] = "test_async";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return &instance;
}

bool waitUntil(const std::function<bool()>& cond, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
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
