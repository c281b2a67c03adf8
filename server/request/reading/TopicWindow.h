#pragma once
// The arithmetic of the topic tree: which topics of the open conference a
// page shows, where its window links lead, and what the user's tree text
// ("forumId: msgId msgId ") says is open. No request, no catalogue: plain
// values in, plain values out.
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <type_traits>
#include <vector>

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

// The decimal digits of a number, as QString::number writes them, without
// a string of their own: as UTF-16 (Digits) or as bytes (ByteDigits).
template <typename Char>
class BasicDigits {
public:
    explicit BasicDigits(qint64 n)
    {
        quint64 v = n < 0 ? 0 - quint64(n) : quint64(n);
        do {
            m_text[--m_at] = Char('0' + v % 10);
            v /= 10;
        } while (v);
        if (n < 0)
            m_text[--m_at] = Char('-');
    }
    auto view() const
    {
        if constexpr (std::is_same_v<Char, char16_t>)
            return QStringView(m_text + m_at, Size - m_at);
        else
            return QByteArrayView(m_text + m_at, Size - m_at);
    }

private:
    static constexpr int Size = 24;
    Char m_text[Size];
    int m_at = Size;
};
using Digits = BasicDigits<char16_t>;
using ByteDigits = BasicDigits<char>;

// The conference open in the tree text, 0 for none.
qint32 OpenForum(const QString& tree);

// The threads open in the tree text: a topic's thread is open when its id
// stands between two blanks (" 345 "). The text is read once for a page
// that asks about every topic of its window; the views point into it, so
// it must outlive them and stay unchanged.
class OpenThreads {
public:
    explicit OpenThreads(const QString& tree);
    bool contains(qint32 topicId) const;

private:
    std::vector<QStringView> m_ids;   // every run of non-blanks with a blank on both sides
};

}
