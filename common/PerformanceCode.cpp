/*
 * Times one interval at a time: the start tick is a single global, which a new StartTiming
 * overwrites and StopTiming leaves in place.
 */
#include "PerformanceCode.h"
#include <ctime>

namespace {
// While this is empty, tickCount reads the monotonic clock.
std::function<std::uint32_t()> g_source;
std::uint32_t g_start = 0;
}

void PerformanceCode::setTickSource(std::function<std::uint32_t()> source)
{
    g_source = std::move(source);
}

std::uint32_t PerformanceCode::tickCount()
{
    if (g_source)
        return g_source();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u);
}

void StartTiming(const QString&)
{
    g_start = PerformanceCode::tickCount();
}

float StopTiming()
{
    // A start of 0xFFFFFF00 and a stop of 0x100 give 0x200, so 0.512 seconds.
    const std::uint32_t elapsed = PerformanceCode::tickCount() - g_start;   // modulo 2^32
    return float(elapsed) / 1000.0f;
}
