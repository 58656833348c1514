// The benchmarks' timing: wall-clock and processor milliseconds since a start, and the best and
// median of several rounds. Processor time is shown beside wall-clock time because a busy machine
// stretches the wall-clock figures of a single-threaded run, not its processor time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsBetween(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

inline double MsSince(Clock::time_point start)
{
    return MsBetween(start, Clock::now());
}

inline double CpuMsSince(std::clock_t start)
{
    return 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

inline double Best(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

inline double Median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

} // namespace bench
