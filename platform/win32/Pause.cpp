#include "platform/Pause.h"

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace plat {

struct CPause::Impl {
    HANDLE hTimer = nullptr;
    HANDLE hWake = nullptr; // auto-reset
    bool bHighResolution = false;
};

CPause::CPause() : m_pImpl(std::make_unique<Impl>())
{
    m_pImpl->hTimer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    m_pImpl->bHighResolution = m_pImpl->hTimer != nullptr;
    if (!m_pImpl->hTimer)
        m_pImpl->hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    m_pImpl->hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CPause::~CPause()
{
    if (m_pImpl->hTimer)
        CloseHandle(m_pImpl->hTimer);
    if (m_pImpl->hWake)
        CloseHandle(m_pImpl->hWake);
}

bool CPause::Wait(uint32_t dwUs)
{
    LARGE_INTEGER due;
    due.QuadPart = -int64_t(dwUs) * 10; // relative, in 100 ns
    if (!m_pImpl->hTimer || !SetWaitableTimer(m_pImpl->hTimer, &due, 0, nullptr, nullptr, FALSE)) {
        // No timer: a plain wait on the wake event, in the system timer's steps.
        return m_pImpl->hWake && WaitForSingleObject(m_pImpl->hWake, (dwUs + 999) / 1000) == WAIT_OBJECT_0;
    }
    HANDLE aHandles[2] = {m_pImpl->hWake, m_pImpl->hTimer};
    DWORD dwWhich = WaitForMultipleObjects(m_pImpl->hWake ? 2 : 1, m_pImpl->hWake ? aHandles : aHandles + 1, FALSE,
                                           INFINITE);
    bool bWoken = m_pImpl->hWake && dwWhich == WAIT_OBJECT_0;
    if (bWoken)
        CancelWaitableTimer(m_pImpl->hTimer);
    return bWoken;
}

void CPause::Wake()
{
    if (m_pImpl->hWake)
        SetEvent(m_pImpl->hWake);
}

bool CPause::HighResolution() const
{
    return m_pImpl->bHighResolution;
}

} // namespace plat
