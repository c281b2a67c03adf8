#pragma once
#include <QHash>
#include <QtGlobal>

#include <functional>

// How fast one user may add lines to the chat: a burst of Burst lines, then
// one a second. Without it one member filled a room's whole history in a
// second and made every other member's refresh carry it. Each user has a
// bucket of Burst lines that refills by one every MsPerLine.
class ChatPace {
public:
    static constexpr qint64 Burst = 5;
    static constexpr qint64 MsPerLine = 1000;   // the pace after the burst

    // Whether the user may add a line at `nowMs` (a monotonic clock in
    // milliseconds); a true answer takes the token.
    bool take(qint32 userId, qint64 nowMs);

private:
    // Tokens are counted in thousandths, refilled one per millisecond:
    // whole numbers, so that a line a second is exactly a line a second.
    static constexpr qint64 Full = Burst * MsPerLine;
    struct Bucket {
        qint64 tokens = Full;
        qint64 atMs = 0;   // when `tokens` was right
    };
    QHash<qint32, Bucket> m_buckets;
};

// The server's pace, on the monotonic clock.
bool TakeChatLine(qint32 userId);
// Another clock for the server's pace (tests), in milliseconds; an empty
// function sets the monotonic clock back. Every user starts anew.
void SetChatPaceClock(std::function<qint64()> clock);
