/*
 * Checks the message tree that a forum object keeps in memory against a small thread of known
 * shape. The fixture stores six rows; a test sets their verified flags or adds rows, has LoadMsgs
 * build the tree, and then asks it for neighbours, positions and records. Rows written straight to
 * the database reach the tree at the next load or through AddMsg, while Verify, IncrementCount and
 * DeleteMsg are expected to change the loaded tree at once.
 */
#include "ForumFixture.h"

#include <set>

namespace {

// Topics T1 (1), T2 (5), T3 (6); T1 has the replies A (2) and B (4); A has
// the reply A1 (3).
enum : qint32 { T1 = 1,
                A = 2,
                A1 = 3,
                B = 4,
                T2 = 5,
                T3 = 6 };

class ForumTreeTest : public ForumFixture {
protected:
    // The ids rise in depth-first order, T1 A A1 B T2 T3, so with all messages verified the next
    // message has the next higher id. The second argument of row is the parent, 0 for a topic.
    void SetUp() override
    {
        ForumFixture::SetUp();
        row(T1, 0);
        row(A, T1);
        row(A1, A);
        row(B, T1);
        row(T2, 0);
        row(T3, 0);
    }
    // Loads the tree with exactly these messages unverified.
    void loadWithUnverified(const std::set<qint32>& unverified)
    {
        // Verified ids are written too, so a flag cleared for an earlier load does not carry over
        // into this one.
        for (qint32 id : {T1, A, A1, B, T2, T3})
            setVerified(id, !unverified.count(id));
        forum->LoadMsgs(true, 0);
        ASSERT_TRUE(forum->msgsLoaded);
    }
};

TEST_F(ForumTreeTest, NavigationFollowsThreadOrderAndSkipsUnverified)
{
    enum Op { Next,
              Prev,
              NextTopic,
              PrevTopic,
              Last,
              Pos,
              PosMod };
    struct Case {
        std::set<qint32> unverified;
        Op op;
        qint32 msg;
        qint32 want;
        qint32 wantCount = 0;   // Position only
    };
    // Rows with the same unverified set stand together, because each change of the set costs a
    // reload. Pos and PosMod differ in whether unverified messages count: with A unverified, A1 is
    // 2 of 3 for Pos (T1, A1, B) and 3 of 4 for PosMod.
    const Case cases[] = {
        {{}, Next, T1, A},
        {{}, Next, A, A1},
        {{}, Next, A1, B},
        {{}, Next, B, T2},
        {{}, Next, T3, 0},
        {{}, Prev, B, A1},
        {{}, Prev, A, T1},
        {{}, Prev, T2, B},
        {{}, Prev, T1, 0},
        {{}, NextTopic, A1, T2},
        {{}, NextTopic, T3, 0},
        {{}, PrevTopic, T1, 0},
        {{}, Last, T1, B},
        {{}, Last, A, A1},
        {{}, Last, B, B},
        {{}, Pos, A1, 3, 4},
        {{}, Pos, T1, 1, 4},
        {{}, PosMod, T1, 1, 4},
        {{A1}, Prev, B, A},
        {{A1}, Next, A, B},
        {{A1}, Prev, T2, B},
        {{B}, Prev, T2, 0},   // the last message of the previous topic is not verified
        {{B}, Next, A1, B},   // a next sibling is taken unverified
        {{A}, Next, T1, B},
        {{A}, Next, A1, T2},   // A's later siblings are skipped after it
        {{A}, Pos, A1, 2, 3},
        {{A}, PosMod, A1, 3, 4},
        {{T2}, NextTopic, T1, T3},
        {{T2}, PrevTopic, T3, T1},
        {{T2}, Next, B, T3},
        {{T1}, Prev, A, 0},
    };
    // No case uses the id -1, so the first one differs from this set and loads the tree. Starting
    // from an empty set would match the first case and skip its load.
    std::set<qint32> loaded = {-1};
    for (const Case& c : cases) {
        if (c.unverified != loaded) {
            loadWithUnverified(c.unverified);
            loaded = c.unverified;
        }
        qint32 got = 0, gotCount = 0;
        switch (c.op) {
        case Next: got = forum->NextMsg(c.msg); break;
        case Prev: got = forum->PreviousMsg(c.msg); break;
        case NextTopic: got = forum->NextTopic(c.msg); break;
        case PrevTopic: got = forum->PreviousTopic(c.msg); break;
        case Last: got = forum->LastMsg(c.msg); break;
        case Pos:
        case PosMod: {
            const auto p = forum->Position(c.msg, c.op == PosMod);
            got = p[0];
            gotCount = p[1];
            break;
        }
        }
        EXPECT_EQ(got, c.want) << "op " << c.op << " of " << c.msg << " with " << c.unverified.size() << " unverified";
        if (c.op == Pos || c.op == PosMod) {
            EXPECT_EQ(gotCount, c.wantCount) << "count of " << c.msg;
        }
    }
    // None of the steps above is a failure.
    EXPECT_FALSE(folder.errors().contains(QStringLiteral("CForum:")));
}

TEST_F(ForumTreeTest, AnIdThatIsNotCachedGivesZeroAndOneReport)
{
    loadWithUnverified({});
    EXPECT_EQ(forum->NextMsg(99), 0);
    EXPECT_EQ(reports(QStringLiteral("CForum: NextMsg")), 1);
    EXPECT_EQ(forum->PreviousMsg(99), 0);
    // Position answers an unknown id with {1, 1}, the same as for a topic without replies;
    // MsgExists tells the two apart.
    EXPECT_EQ(forum->Position(99, false), (std::array<qint32, 2>{1, 1}));
    EXPECT_FALSE(forum->MsgExists(0));
    EXPECT_TRUE(forum->MsgExists(A1));
}

TEST_F(ForumTreeTest, RecordsCarryTheTreeAndTheAuthor)
{
    row(7, A, true, 2);
    loadWithUnverified({});
    EXPECT_EQ(forum->topics(), (std::vector<qint32>{T1, T2, T3}));
    EXPECT_EQ(forum->children(T1), (std::vector<qint32>{A, B}));
    std::shared_ptr<CMessage> a = forum->message(A);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->children, (std::vector<qint32>{A1, 7}));
    EXPECT_EQ(a->subject, QStringLiteral("Subject 2"));
    EXPECT_EQ(a->fullName(), QStringLiteral("Ann Smith"));
    EXPECT_EQ(a->email, QStringLiteral("ann@example.com"));
    EXPECT_EQ(a->postDate, QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
    std::shared_ptr<CMessage> bob = forum->message(7);
    EXPECT_EQ(bob->fullName(), QStringLiteral("Bob"));   // no last name
    EXPECT_FALSE(forum->message(99));

    // Verify and IncrementCount change the tree as well as the record.
    setVerified(T2, false);
    forum->LoadMsgs(true, 0);
    EXPECT_EQ(forum->NextMsg(B), T3);
    // No LoadMsgs follows, so the step from B now reaching T2 instead of T3 shows that Verify
    // updated the loaded tree itself.
    forum->message(T2)->Verify(1);
    EXPECT_EQ(forum->NextMsg(B), T2);
    forum->message(T2)->IncrementCount();
    EXPECT_EQ(forum->message(T2)->timesRead, 1);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Verified, TimesRead FROM Messages WHERE MsgID = ?"), {T2});
    EXPECT_NE(rs->Field(0).toInt(), 0);
    EXPECT_EQ(rs->Field(1).toInt(), 1);
}

TEST_F(ForumTreeTest, PositionsFollowChangesOfTheThread)
{
    loadWithUnverified({A});
    using Pos = std::array<qint32, 2>;
    // The verified thread order is T1, A1, B, which puts A1 at 2 of 3. Once A is verified it comes
    // in before A1, and both later positions and the count go up by one.
    EXPECT_EQ(forum->Position(A1, false), (Pos{2, 3}));
    EXPECT_EQ(forum->Position(B, false), (Pos{3, 3}));
    forum->message(A)->Verify(1);
    EXPECT_EQ(forum->Position(A1, false), (Pos{3, 4}));
    EXPECT_EQ(forum->Position(B, false), (Pos{4, 4}));

    row(7, A1);
    // The new row is only in the database until AddMsg hangs 7 under A1 in the loaded tree. The
    // order becomes T1, A, A1, 7, B, so B moves from 4 to 5.
    forum->AddMsg(7);
    EXPECT_EQ(forum->Position(7, false), (Pos{4, 5}));
    EXPECT_EQ(forum->Position(B, true), (Pos{5, 5}));

    ASSERT_TRUE(CMessage::WriteBodyFile(1, A, QStringLiteral("text")));
    ASSERT_TRUE(forum->DeleteMsg(A));   // A1 moves up to T1, after B
    // The order is now T1, B, A1, 7: the reply 7 moves along with its parent, and the count drops
    // from 5 to 4.
    EXPECT_EQ(forum->Position(B, false), (Pos{2, 4}));
    EXPECT_EQ(forum->Position(7, false), (Pos{4, 4}));
    EXPECT_EQ(forum->Position(T1, false), (Pos{1, 4}));
    EXPECT_EQ(forum->Position(T2, true), (Pos{1, 1}));
}

TEST_F(ForumTreeTest, AReplyWithALowerIdThanItsParentIsLinked)
{
    // 8 was moved under 9 by an earlier deletion: its parent has the higher id.
    row(9, T3);
    row(8, 9);
    // Broken rows that point at each other, or at themselves, must not hang the load.
    row(20, 21);
    row(21, 20);
    row(22, 22);
    loadWithUnverified({});
    EXPECT_EQ(forum->children(9), (std::vector<qint32>{8}));
    EXPECT_EQ(forum->NextMsg(9), 8);
    EXPECT_EQ(forum->PreviousMsg(8), 9);
    EXPECT_EQ(forum->Position(8, false), (std::array<qint32, 2>{3, 3}));
    // The six fixture rows plus 9, 8, 20, 21 and 22: rows with a circular parent stay cached.
    EXPECT_EQ(forum->cachedCount(), 11);
    for (qint32 id : {20, 21, 22})
        EXPECT_TRUE(forum->MsgExists(id));
    EXPECT_EQ(forum->NextMsg(22), 0);
}

TEST_F(ForumTreeTest, ALoadThatFindsNoRowsEmptiesTheTree)
{
    loadWithUnverified({});
    ASSERT_EQ(forum->cachedCount(), 6);
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Messages")), 0);
    forum->LoadMsgs(true, 0);
    // A load without rows still counts as done: both flags are set, and the old topics and
    // messages are dropped.
    EXPECT_TRUE(forum->msgsLoaded);
    EXPECT_TRUE(forum->topicsLoaded());
    EXPECT_TRUE(forum->topics().empty());
    EXPECT_EQ(forum->cachedCount(), 0);
    EXPECT_FALSE(forum->MsgExists(T1));
    EXPECT_TRUE(forum->CheckVerify(false, false, false, 1) == false);
}

}   // namespace
