/*
 * Wraps the Windows clock and sleep calls.
 */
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

void SleepMs(uint32_t dwMs)
{
    Sleep(dwMs);
}

} // namespace plat
