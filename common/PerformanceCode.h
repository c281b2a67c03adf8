#pragma once
#include <QString>
#include <cstdint>
#include <functional>

// Measures one request at a time on a 32-bit millisecond tick count that
// wraps after about 49.7 days; the difference is taken modulo 2^32, so a wrap
// between start and stop still gives the true duration.
namespace PerformanceCode {
// The tick source; the monotonic clock unless a test sets another.
void setTickSource(std::function<std::uint32_t()> source);
std::uint32_t tickCount();
}
void StartTiming(const QString& label = QString());
// Seconds since the last StartTiming (since tick 0 when there was none).
float StopTiming();
