// Local time with milliseconds, a monotonic millisecond clock, and sleeping.
#pragma once

#include <cstdint>

namespace plat {

struct LocalTime {
    int nYear, nMonth, nDay, nHour, nMinute, nSecond, nMillisecond;
};

LocalTime GetLocalTime();
uint32_t MonotonicMs();
void SleepMs(uint32_t dwMs);

} // namespace plat
