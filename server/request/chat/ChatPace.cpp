/*
 * Grants or refuses a user's next chat line by refilling his bucket for the time passed and then
 * taking one line's worth.
 */
#include "ChatPace.h"

#include <QElapsedTimer>

namespace {
// Past this many users a take drops the full buckets first: a full bucket
// is the same as none.
constexpr qsizetype PruneAbove = 4096;
}

bool ChatPace::take(qint32 userId, qint64 nowMs)
{
    const auto refilled = [nowMs](const Bucket& b) {
        // A clock that steps back adds nothing. With 200 tokens left at 1000 ms, a take at 1900 ms
        // sees 1100, grants the line and keeps 100.
        return qMin(Full, b.tokens + qMax<qint64>(0, nowMs - b.atMs));
    };
    if (m_buckets.size() > PruneAbove && !m_buckets.contains(userId))
        for (auto it = m_buckets.begin(); it != m_buckets.end();)
            it = refilled(*it) >= Full ? m_buckets.erase(it) : std::next(it);
    const auto it = m_buckets.constFind(userId);
    Bucket b = it == m_buckets.cend() ? Bucket{Full, nowMs} : *it;
    b.tokens = refilled(b);
    b.atMs = nowMs;
    const bool taken = b.tokens >= MsPerLine;
    if (taken)
        b.tokens -= MsPerLine;
    m_buckets.insert(userId, b);
    return taken;
}

namespace {

ChatPace pace;
std::function<qint64()> paceClock;

qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

}   // namespace

bool TakeChatLine(qint32 userId) { return pace.take(userId, paceClock ? paceClock() : monotonicMs()); }

void SetChatPaceClock(std::function<qint64()> clock)
{
    paceClock = std::move(clock);
    // The old buckets hold times of the previous clock, so they go with it.
    pace = ChatPace();
}
