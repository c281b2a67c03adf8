#pragma once
// The arithmetic of the topic tree: which topics of the open conference a
// page shows, where its window links lead, and what the user's tree text
// ("forumId: msgId msgId ") says is open. No request, no catalogue: plain
// values in, plain values out.
#include <QString>
#include <QtGlobal>
#include <optional>

namespace Reading {

// The window of the open conference. Positions count the conference's
// topics in list order (oldest first) from 0; the links lead to "/tree?n".
//
// The all view shows the topics at positions first..last (walked from last
// down to first when reversed). The new-only view counts only the topics
// that qualify (visible, and new or with a new reply) in the order of the
// walk, and shows those whose ordinal lies in first..last; the walk calls
// markMore() when it meets one past last.
struct TopicWindow {
    int count = 0;          // topics in the list
    int size = 1;           // topics a window holds (TreeLen, at least 1)
    int pos = 0;            // the reader's position, clamped into the list
    bool reverse = false;   // newest first
    bool newOnly = false;   // the new-only view
    int first = 0;
    int last = -1;
    bool windowed = false;         // the all view shows a part of the list: the links go above it too
    std::optional<int> previous;   // "Previous Topics"
    std::optional<int> next;       // "Next Topics"

    // The new-only walk met a qualifying topic past the window.
    void markMore() { next = pos + size; }
    // Whether the footer has the "Top" link.
    bool top() const;
    // The footer's "Bottom" link, if any.
    std::optional<int> bottom() const;
};

// The window over `count` topics for a reader at `pos` (taken as the nearest
// position inside the list when it is outside), `maxTopics` a window
// (below 1 counts as 1).
TopicWindow TopicWindowOf(int count, int pos, int maxTopics, bool reverse, bool newOnly);

// The conference open in the tree text, 0 for none.
qint32 OpenForum(const QString& tree);
// Whether the thread of topic `topicId` is open in the tree text.
bool ThreadOpen(const QString& tree, qint32 topicId);

}
