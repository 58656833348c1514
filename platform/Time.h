// Local time with milliseconds, monotonic clocks of milliseconds and of microseconds (the
// latter of high resolution on every system), and sleeping.
#pragma once

#include <cstdint>

namespace plat {

struct LocalTime {
    int nYear, nMonth, nDay, nHour, nMinute, nSecond, nMillisecond;
};

LocalTime GetLocalTime();
uint32_t MonotonicMs();
uint64_t MonotonicUs();
void SleepMs(uint32_t dwMs);

} // namespace plat
