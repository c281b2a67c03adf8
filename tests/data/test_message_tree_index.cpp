// The id-to-slot index of a conference's message tree: a table for ids
// that lie close together, a hash for the others. Whatever way the ids
// come, every lookup must find what was added and nothing that was not.

#include "common/RuntimeError.h"
#include "server/data/Forum.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

namespace {

CMessageTree::Entry entry(qint32 msgId)
{
    CMessageTree::Entry e;
    e.msgId = msgId;
    e.subject = "s";
    return e;
}

struct Pattern {
    const char* name;
    qint32 first;
    qint32 step;                 // between the ids of the load
    int count;                   // messages loaded
    bool announceRange;          // the load names its first and last id
    std::vector<qint32> later;   // added after the load, in this order
};

// Adds, kills and adds again in the order of the pattern, checking every
// lookup against a plain map after each change.
TEST(MessageTreeIndex, LookupsFindExactlyTheCachedIds)
{
    // Ids 1..10, then 80 (too far past the table), then the table grows
    // one by one over the place of 80.
    std::vector<qint32> growsOverAFarId = {80};
    for (qint32 id = 11; id <= 90; ++id)
        if (id != 80)
            growsOverAFarId.push_back(id);
    const std::vector<Pattern> patterns = {
        {"one rising run", 1, 1, 500, true, {501, 502, 600, 0, 2000000}},
        {"a conference among twenty", 3, 20, 500, true, {10003, 10004, 1}},
        {"rising run without a named range", 100, 1, 300, false, {99, 400, 401, 470, 100000}},
        {"negative and extreme ids", -50, 2, 40, true, {-49, -51, std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::min()}},
        {"run with gaps, then ids past its end", 1000, 2, 200, true, {1600, 1399, 1401, 1450, 5000}},
        {"a table that grows over an id in the hash", 1, 1, 10, false, growsOverAFarId},
    };
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        CMessageTree tree;
        std::map<qint32, quint32> model;
        const auto check = [&](qint32 lo, qint32 hi) {
            for (qint64 id = lo; id <= hi; ++id) {
                const auto it = model.find(qint32(id));
                ASSERT_EQ(tree.slotOf(qint32(id)), it == model.end() ? CMessageTree::None : it->second) << "id " << id;
            }
            for (const auto& [id, slot] : model)
                ASSERT_EQ(tree.slotOf(id), slot) << "id " << id;
        };
        const qint32 last = p.first + p.step * (p.count - 1);
        tree.reserve(p.count);
        if (p.announceRange)
            tree.reserveIds(p.first, last);
        for (int i = 0; i < p.count; ++i) {
            const qint32 id = p.first + p.step * i;
            model[id] = tree.add(entry(id));
        }
        for (qint32 id : p.later)
            model[id] = tree.add(entry(id));
        check(p.first - 30, last + 130);

        // Every id once more is refused, wherever it is kept.
        for (const auto& [id, slot] : model)
            EXPECT_THROW(tree.add(entry(id)), RuntimeError) << "id " << id;
        EXPECT_EQ(tree.count(), qint32(model.size()));

        // Kill a third at random, then add some of them again: a new slot each.
        std::mt19937 rng(11);
        std::vector<qint32> killed;
        for (auto it = model.begin(); it != model.end();) {
            if (rng() % 3 == 0) {
                tree.kill(it->second);
                killed.push_back(it->first);
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        check(p.first - 30, last + 130);
        for (size_t i = 0; i < killed.size(); i += 2)
            model[killed[i]] = tree.add(entry(killed[i]));
        check(p.first - 30, last + 130);
        EXPECT_EQ(tree.count(), qint32(model.size()));
    }
}

// A conference whose ids are close together is indexed without a hash
// entry per message; one spread over a wide range does not get a table of
// the range's size.
TEST(MessageTreeIndex, MemoryFollowsHowCloseTheIdsLie)
{
    const auto bytesPerMessage = [](qint32 step) {
        CMessageTree tree;
        const int n = 20000;
        tree.reserve(n);
        tree.reserveIds(1, 1 + step * (n - 1));
        for (int i = 0; i < n; ++i)
            tree.add(entry(1 + step * i));
        return double(tree.memoryBytes()) / n;
    };
    const double dense = bytesPerMessage(1);
    const double sparse = bytesPerMessage(1000);
    EXPECT_LT(dense, sparse);
    EXPECT_LT(sparse, 100.0);   // no table of a thousand entries per message
}

}   // namespace

namespace {

// Subjects of every length class, spread over several of the pool's blocks.
QByteArray subjectFor(int i, int round)
{
    QByteArray s = QByteArray::number(round) + ":" + QByteArray::number(i) + " ";
    s += QByteArray(i % 97, char('a' + i % 26));
    if (i % 10 == 0)
        s += "\xc3\xa9\xe2\x82\xac";   // two characters of more than one byte
    return s;
}

// Trees that go hand their memory to the next ones: what a new tree holds
// must be its own, however the blocks were used before, and a subject that
// is too long is cut before a character, never inside one.
TEST(MessageTreeIndex, SubjectsAndNodesSurviveBlocksPassedFromTreeToTree)
{
    const int n = 9000;   // three node blocks, several subject blocks
    CMessageTree kept;
    for (int round = 0; round < 3; ++round) {
        CMessageTree tree;
        if (round != 1)   // one round without room made ahead
            tree.reserve(n);
        for (int i = 0; i < n; ++i) {
            CMessageTree::Entry e = entry(1 + i);
            e.subject = subjectFor(i, round);
            e.timesRead = i * 3 + round;
            tree.add(e);
        }
        tree.squeeze();
        // Moved out and dropped in turn: the blocks go on to the next round.
        CMessageTree moved = std::move(tree);
        for (int i = 0; i < n; ++i) {
            const quint32 s = moved.slotOf(1 + i);
            ASSERT_NE(s, CMessageTree::None);
            ASSERT_EQ(moved.subject(s), QString::fromUtf8(subjectFor(i, round))) << "round " << round << " id " << i + 1;
            ASSERT_EQ(moved.node(s).timesRead, i * 3 + round);
        }
        if (round == 0)
            kept = std::move(moved);   // lives on while later trees reuse blocks
    }
    for (int i = 0; i < n; i += 7)
        ASSERT_EQ(kept.subject(kept.slotOf(1 + i)), QString::fromUtf8(subjectFor(i, 0)));

    // 0xFFFF bytes end in the middle of a three-byte character.
    CMessageTree tree;
    CMessageTree::Entry e = entry(1);
    e.subject = QByteArray(0xFFFF - 1, 'x') + "\xe2\x82\xac" + "tail";
    tree.add(e);
    EXPECT_EQ(tree.subject(0), QString(0xFFFF - 1, QLatin1Char('x')));
}

}   // namespace
