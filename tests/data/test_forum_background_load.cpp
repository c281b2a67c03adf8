// A conference's message tree read on worker threads and put in place on
// the loop: the same tree a load on the loop makes, and never one older
// than the store.
#include "ForumFixture.h"

#include "common/Async.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace {

using testsupport::app;

bool runLoopUntil(const bool& done)
{
    QDeadlineTimer deadline(10000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done;
}

// What a page can see of a tree: each message with its place and author.
QStringList shape(const CForum& f)
{
    QStringList out;
    for (qint32 topic : f.topics())
        out << QStringLiteral("topic %1").arg(topic);
    for (qint32 id : f.messageIds()) {
        const std::shared_ptr<CMessage> m = f.message(id);
        QStringList children;
        for (qint32 c : f.children(id))
            children << QString::number(c);
        out << QStringLiteral("%1 parent %2 [%3] %4 by %5 %6 <%7> verified %8 read %9")
                   .arg(id)
                   .arg(m->parentMsgId)
                   .arg(children.join(QLatin1Char(' ')), m->subject, m->firstName, m->lastName, m->email)
                   .arg(m->verified)
                   .arg(m->timesRead);
    }
    return out;
}

class BackgroundLoadTest : public ForumFixture {
protected:
    void SetUp() override
    {
        app();
        ForumFixture::SetUp();
        row(10, 0);
        row(11, 10, true, 2);
        row(12, 11, false);
        row(13, 0, true, 2);
        row(9, 13);   // a reply with a lower id than its parent
    }
    void TearDown() override
    {
        Async::waitForIdle(10000);
        ForumFixture::TearDown();
    }
    // The tree a load on the loop makes, from a conference object of its own.
    QStringList loadedOnTheLoop()
    {
        auto other = std::make_shared<CForum>();
        other->forumId = 1;
        other->boardId = 1;
        other->LoadMsgs(true, 0);
        EXPECT_TRUE(other->msgsLoaded);
        return shape(*other);
    }
};

TEST_F(BackgroundLoadTest, TheTreeReadOnAWorkerIsTheTreeALoadOnTheLoopMakes)
{
    bool done = false;
    ASSERT_TRUE(CForum::LoadInBackground({forum}, [&] { done = true; }));
    // Nothing is put in place before the loop takes the result.
    EXPECT_FALSE(forum->msgsLoaded);
    ASSERT_TRUE(runLoopUntil(done));
    ASSERT_TRUE(forum->msgsLoaded);
    EXPECT_EQ(shape(*forum), loadedOnTheLoop());
    EXPECT_EQ(forum->topics().size(), 2u);
    // Loaded: there is nothing more to start.
    EXPECT_FALSE(CForum::LoadInBackground({forum}, [] { ADD_FAILURE() << "nothing was waited for"; }));
}

TEST_F(BackgroundLoadTest, AWriteWhileTheTreeIsReadIsInTheTreePutInPlace)
{
    // Through the loop's connection, and through the background writer's
    // (a save handed to it) on its own thread.
    const std::function<void(qint32)> writers[] = {
        [this](qint32 id) { row(id, 10); },
        [this](qint32 id) {
            ASSERT_TRUE(db.WriteInBackground(
                {{QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified) "
                                 "VALUES (?, 1, 1, 10, 'late', '2024-05-01 12:00:00', 1)"),
                  {id}}},
                nullptr, nullptr));
            db.FlushBackgroundWrites();
        },
    };
    qint32 id = 20;
    for (const auto& write : writers) {
        SCOPED_TRACE(id);
        forum->msgsLoaded = false;
        bool done = false;
        ASSERT_TRUE(CForum::LoadInBackground({forum}, [&] { done = true; }));
        // The worker has read the store, and the loop has not taken its
        // result yet when the row is written: that read is not used.
        ASSERT_TRUE(Async::waitForIdle(10000));
        write(id);
        ASSERT_TRUE(runLoopUntil(done));
        ASSERT_TRUE(forum->msgsLoaded);
        EXPECT_NE(forum->message(id), nullptr);
        EXPECT_EQ(shape(*forum), loadedOnTheLoop());
        ++id;
    }
}

TEST_F(BackgroundLoadTest, LoadsOfOneConferenceJoinAndALoadOnTheLoopMeanwhileWins)
{
    int done = 0;
    ASSERT_TRUE(CForum::LoadInBackground({forum}, [&] { ++done; }));
    ASSERT_TRUE(CForum::LoadInBackground({forum, forum}, [&] { ++done; }));
    // A page that could not wait loads the tree itself; from then on the
    // pages keep it up to date, and a read of the store made for the wait
    // must not replace it. (A read counted only in the tree shows which
    // tree is in place.)
    forum->LoadMsgs(true, 0);
    ASSERT_TRUE(forum->msgsLoaded);
    SetReadCountHandler([](qint32) {});
    forum->message(13)->IncrementCount();
    SetReadCountHandler(nullptr);
    QDeadlineTimer deadline(10000);
    while (done < 2 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(forum->message(13)->timesRead, 1);
}

TEST_F(BackgroundLoadTest, AConferenceGoneMeanwhileStillEndsTheWait)
{
    bool done = false;
    ASSERT_TRUE(CForum::LoadInBackground({forum}, [&] { done = true; }));
    std::weak_ptr<CForum> weak = forum;
    board->forums.clear();
    forum.reset();
    ASSERT_TRUE(runLoopUntil(done));
    EXPECT_TRUE(weak.expired());
}

TEST_F(BackgroundLoadTest, WithoutReadConnectionsNothingStarts)
{
    db.CloseDB();
    bool done = false;
    EXPECT_FALSE(CForum::LoadInBackground({forum}, [&] { done = true; }));
    EXPECT_FALSE(done);
    EXPECT_FALSE(forum->msgsLoaded);
}

}   // namespace
