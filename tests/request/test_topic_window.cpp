// The topic tree's window arithmetic and its reading of the tree text,
// without a request.
#include "server/request/reading/TopicWindow.h"

#include <gtest/gtest.h>

namespace {

using Reading::TopicWindow;
using Reading::TopicWindowOf;

constexpr int None = -1;

int orNone(const std::optional<int>& v) { return v ? *v : None; }

TEST(TopicWindow, WindowsLinksTopAndBottom)
{
    struct Case {
        int count, pos, maxTopics;
        bool reverse, newOnly;
        // what the window takes
        int clampedPos, first, last;
        bool windowed;
        int previous, next, bottom;
        bool top;
    } cases[] = {
        // 25 topics, windows of 10, oldest first
        {25, 0, 10, false, false, 0, 0, 9, true, None, 10, 20, false},
        {25, 10, 10, false, false, 10, 10, 19, true, 0, 20, 20, true},
        {25, 20, 10, false, false, 20, 20, 24, true, 10, None, None, true},
        {25, 24, 10, false, false, 24, 24, 24, true, 14, None, None, true},
        {25, 3, 10, false, false, 3, 3, 12, true, 0, 13, 20, true},
        // newest first: a window ends before its position, position 0 is the newest
        {25, 0, 10, true, false, 0, 15, 24, true, None, 15, 10, false},
        {25, 15, 10, true, false, 15, 5, 14, true, 0, 5, 10, true},
        {25, 5, 10, true, false, 5, 0, 4, true, 15, None, None, true},
        {25, 3, 10, true, false, 3, 0, 2, true, 13, None, None, true},
        {25, 24, 10, true, false, 24, 14, 23, true, 0, 14, 10, true},
        // positions outside the list are taken as the nearest inside it
        {25, 99, 10, false, false, 24, 24, 24, true, 14, None, None, true},
        {25, -3, 10, false, false, 0, 0, 9, true, None, 10, 20, false},
        {25, -3, 10, true, false, 0, 15, 24, true, None, 15, 10, false},
        // an empty conference, and lists a window holds whole
        {0, 0, 10, false, false, 0, 0, -1, false, None, None, None, false},
        {0, 5, 10, true, false, 0, 0, -1, false, None, None, None, false},
        {5, 3, 10, false, false, 3, 0, 4, false, None, None, None, false},
        {5, 3, 10, true, false, 3, 0, 4, false, None, None, None, false},
        {10, 0, 10, false, false, 0, 0, 9, false, None, None, None, false},
        // one topic more than a window
        {11, 0, 10, false, false, 0, 0, 9, true, None, 10, 10, false},
        {11, 10, 10, false, false, 10, 10, 10, true, 0, None, None, true},
        {11, 0, 10, true, false, 0, 1, 10, true, None, 1, 10, false},
        // a window size below 1 counts as 1
        {3, 0, 0, false, false, 0, 0, 0, true, None, 1, 2, false},
        {3, 1, -5, true, false, 1, 0, 0, true, 2, None, None, true},
        // the new-only view: ordinals among the qualifying topics
        {25, 0, 10, false, true, 0, 0, 9, false, None, None, None, false},
        {25, 10, 10, true, true, 10, 10, 19, false, 0, None, None, true},
        {25, 15, 10, false, true, 15, 15, 24, false, 5, None, None, true},
        {3, 7, 2, false, true, 2, 2, 3, false, 0, None, None, true},
        {0, 0, 10, false, true, 0, 0, 9, false, None, None, None, false},
    };
    for (const Case& c : cases) {
        const TopicWindow w = TopicWindowOf(c.count, c.pos, c.maxTopics, c.reverse, c.newOnly);
        const std::string where = "count " + std::to_string(c.count) + " pos " + std::to_string(c.pos) + " max "
            + std::to_string(c.maxTopics) + (c.reverse ? " reverse" : "") + (c.newOnly ? " new-only" : "");
        EXPECT_EQ(w.pos, c.clampedPos) << where;
        EXPECT_EQ(w.first, c.first) << where;
        EXPECT_EQ(w.last, c.last) << where;
        EXPECT_EQ(w.windowed, c.windowed) << where;
        EXPECT_EQ(orNone(w.previous), c.previous) << where;
        EXPECT_EQ(orNone(w.next), c.next) << where;
        EXPECT_EQ(orNone(w.bottom()), c.bottom) << where;
        EXPECT_EQ(w.top(), c.top) << where;
    }
}

TEST(TopicWindow, NewOnlyNextOnlyWhenTheWalkFindsMore)
{
    TopicWindow w = TopicWindowOf(25, 10, 10, false, true);
    EXPECT_FALSE(w.next);
    w.markMore();
    EXPECT_EQ(orNone(w.next), 20);
    EXPECT_EQ(orNone(w.previous), 0);
    // Top and Bottom of the new-only view do not follow the links.
    EXPECT_TRUE(w.top());
    EXPECT_FALSE(w.bottom());
}

TEST(TopicWindow, TreeTextNamesTheOpenConferenceAndThreads)
{
    struct Open {
        const char* tree;
        qint32 forum;
    } opens[] = {{"", 0}, {"11: ", 11}, {"11: 345 77 ", 11}, {" 12 :", 12}, {"14", 14}, {"x: 1 ", 0}, {": 5 ", 0}};
    for (const Open& o : opens)
        EXPECT_EQ(Reading::OpenForum(QString::fromLatin1(o.tree)), o.forum) << o.tree;

    // An id is open where it stands between two blanks, as the tree
    // commands write it; an id at either end of the text is not.
    struct Thread {
        const char* tree;
        qint32 id;
        bool open;
    } threads[] = {
        {"11: 345 77 ", 345, true},  {"11: 345 77 ", 77, true},  {"11: 345 77 ", 34, false},   {"11: 345 77 ", 45, false},
        {"11: 345 77 ", 7, false},   {"11: 345 77 ", 11, false}, {"11: 345 77 ", 3457, false}, {"11: 345  77 ", 77, true},
        {"11: 345 77", 77, false},   {" 5 ", 5, true},           {"5 ", 5, false},             {"11: 05 ", 5, false},
        {"11: -3 ", -3, true},       {"", 1, false},             {"11: 2147483647 ", 2147483647, true},
    };
    for (const Thread& t : threads) {
        const QString tree = QString::fromLatin1(t.tree);
        EXPECT_EQ(Reading::OpenThreads(tree).contains(t.id), t.open) << t.tree << " " << t.id;
    }
}

}
