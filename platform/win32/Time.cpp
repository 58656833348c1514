#include "platform/Time.h"

#include <windows.h>

namespace plat {

LocalTime GetLocalTime()
{
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

// Returns to 0 after about 49.7 days, so compare times by unsigned difference.
uint32_t MonotonicMs()
{
    return GetTickCount();
}

uint64_t MonotonicUs()
{
    static const int64_t s_nFrequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the rest apart, so that the product never overflows.
    int64_t nSeconds = now.QuadPart / s_nFrequency, nRest = now.QuadPart % s_nFrequency;
    return uint64_t(nSeconds) * 1000000u + uint64_t(nRest * 1000000 / s_nFrequency);
}

void SleepMs(uint32_t dwMs)
{
    Sleep(dwMs);
}

} // namespace plat
