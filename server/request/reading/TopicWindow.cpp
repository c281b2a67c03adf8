/*
 * Turns a reader's position into the range of topics to show and the positions its links carry,
 * and reads the open forum and threads from the tree text. TopicWindowOf fills the window first;
 * top() and bottom() then derive the footer links from its fields. OpenThreads splits the text
 * once, and contains() compares against those pieces.
 */
#include "TopicWindow.h"

#include <QStringView>

namespace Reading {

TopicWindow TopicWindowOf(int count, int pos, int maxTopics, bool reverse, bool newOnly)
{
    TopicWindow w;
    w.count = count;
    w.size = qMax(1, maxTopics);
    w.reverse = reverse;
    w.newOnly = newOnly;
    const int U = count - 1;   // the last position
    const int M = w.size;
    // An empty list gives U = -1; the inner qMax keeps the bounds valid and T at 0.
    const int T = qBound(0, pos, qMax(0, U));
    w.pos = T;

    if (newOnly) {
        // Windows of exactly M qualifying topics, so that no topic shows in
        // two of them; "next" is known only once the walk meets one more.
        w.first = T;
        w.last = T + M - 1;
        if (T > 0)
            w.previous = qMax(0, T - M);
        return w;
    }
    w.first = 0;
    w.last = U;
    if (M > U)
        return w;   // the whole list fits
    w.windowed = true;
    if (T == 0 && !reverse) {
        w.first = 0;
        w.last = M - 1;
        w.next = M;
    } else if (T == 0) {
        w.first = U - M + 1;
        w.last = U;
        w.next = w.first;
    } else if (!reverse) {
        w.first = T;
        w.last = qMin(T + M - 1, U);
        w.previous = qMax(0, T - M);
        if (w.last < U)
            w.next = w.last + 1;
    } else {
        // Reversed, T is the exclusive upper end: with 25 topics and M = 10, position 0 shows
        // 15..24 and links to 15, which shows 5..14.
        w.first = qMax(T - M, 0);
        w.last = T - 1;
        w.previous = T + M > U ? 0 : T + M;
        if (w.first > 0)
            w.next = w.first;
    }
    return w;
}

bool TopicWindow::top() const
{
    const int U = count - 1;
    if (newOnly)
        return pos > 0;
    // A previous of 0 still counts, since the test is for presence.
    if (reverse)
        return bool(previous);
    return !((pos + size <= U || U < size) && (!next || pos <= 0));
}

std::optional<int> TopicWindow::bottom() const
{
    const int U = count - 1;
    if (newOnly || !(previous || pos <= U))
        return std::nullopt;
    if (reverse && (pos > size || pos == 0) && U >= size)
        return size;
    // Start of the last full step: U = 24 and size = 10 give 20.
    if (!reverse && pos + size <= U)
        return (U / size) * size;
    return std::nullopt;
}

qint32 OpenForum(const QString& tree)
{
    if (tree.isEmpty())
        return 0;
    const qsizetype colon = tree.indexOf(QLatin1Char(':'));
    bool ok = false;
    const qint32 id = (colon < 0 ? tree : tree.left(colon)).trimmed().toInt(&ok);
    return ok ? id : 0;
}

OpenThreads::OpenThreads(const QString& tree)
{
    qsizetype from = tree.indexOf(QLatin1Char(' '));
    while (from >= 0) {
        const qsizetype to = tree.indexOf(QLatin1Char(' '), from + 1);
        // Skips empty runs and, as to is then -1, a tail with no closing blank.
        if (to > from + 1)
            m_ids.push_back(QStringView(tree).sliced(from + 1, to - from - 1));
        from = to;
    }
}

bool OpenThreads::contains(qint32 topicId) const
{
    if (m_ids.empty())
        return false;
    // Must stay a named local, because the view points into its buffer.
    const Digits digits(topicId);
    const QStringView id = digits.view();
    for (const QStringView open : m_ids)
        if (open == id)
            return true;
    return false;
}

}
