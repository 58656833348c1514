#include "platform/Pause.h"
#include "platform/Time.h"

#include <atomic>
#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace plat {

namespace {

// A timer that wakes later than this on average is coarse: where a plain delay of the thread is
// more on time (under Wine the timer wakes in whole milliseconds and about 0.2 ms late, a delay
// within 0.1 ms), the pause ends with one.
constexpr int64_t kCoarseTimerUs = 100;
// The timer's part of a pause ends this much before the lateness the timer has shown.
constexpr int64_t kTimerMarginUs = 100;
constexpr int64_t kTimerStepUs = 1000;

using DelayFn = LONG(WINAPI*)(BOOLEAN, PLARGE_INTEGER);

// A running mean of lateness, in microseconds, that moves an eighth of the way to each sample.
struct Lateness {
    int64_t nUs = 0;
    bool bKnown = false;
    void Add(int64_t nSample)
    {
        nUs = bKnown ? nUs + (nSample - nUs) / 8 : nSample;
        bKnown = true;
    }
};

} // namespace

struct CPause::Impl {
    HANDLE hTimer = nullptr;
    HANDLE hWake = nullptr; // auto-reset: the doorbell of bWoken
    std::atomic<bool> bWoken{false};
    bool bHighResolution = false;
    DelayFn pfnDelay = nullptr; // the thread's delay of 100 ns steps (NtDelayExecution)
    Lateness timerLate, delayLate;

    bool EndsWithDelay() const
    {
        return pfnDelay && timerLate.nUs > kCoarseTimerUs && (!delayLate.bKnown || delayLate.nUs < timerLate.nUs);
    }
    bool TakeWake()
    {
        if (!bWoken.exchange(false))
            return false;
        WaitForSingleObject(hWake, 0); // the doorbell, if it still rings
        return true;
    }
    // Waits on the timer for dwUs or until woken; true when woken.
    bool TimerWait(int64_t nUs);
    void Delay(int64_t nUs);
};

bool CPause::Impl::TimerWait(int64_t nUs)
{
    LARGE_INTEGER due;
    due.QuadPart = -nUs * 10; // relative, in 100 ns
    if (!hTimer || !SetWaitableTimer(hTimer, &due, 0, nullptr, nullptr, FALSE)) {
        // No timer: a plain wait on the wake event, in the system timer's steps.
        return hWake && WaitForSingleObject(hWake, DWORD((nUs + 999) / 1000)) == WAIT_OBJECT_0 && TakeWake();
    }
    const uint64_t qwStart = MonotonicUs();
    HANDLE aHandles[2] = {hWake, hTimer};
    for (;;) {
        DWORD dwWhich = WaitForMultipleObjects(hWake ? 2 : 1, hWake ? aHandles : aHandles + 1, FALSE, INFINITE);
        if (!hWake || dwWhich != WAIT_OBJECT_0)
            break;
        if (TakeWake()) {
            CancelWaitableTimer(hTimer);
            return true;
        }
        // a doorbell whose wake was already taken: the timer still runs
    }
    timerLate.Add(int64_t(MonotonicUs() - qwStart) - nUs);
    return false;
}

void CPause::Impl::Delay(int64_t nUs)
{
    const uint64_t qwStart = MonotonicUs();
    LARGE_INTEGER delay;
    delay.QuadPart = -nUs * 10;
    pfnDelay(FALSE, &delay);
    delayLate.Add(int64_t(MonotonicUs() - qwStart) - nUs);
}

CPause::CPause() : m_pImpl(std::make_unique<Impl>())
{
    m_pImpl->hTimer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    m_pImpl->bHighResolution = m_pImpl->hTimer != nullptr;
    if (!m_pImpl->hTimer)
        m_pImpl->hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    m_pImpl->hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll"))
        m_pImpl->pfnDelay = reinterpret_cast<DelayFn>(reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtDelayExecution")));
}

CPause::~CPause()
{
    if (m_pImpl->hTimer)
        CloseHandle(m_pImpl->hTimer);
    if (m_pImpl->hWake)
        CloseHandle(m_pImpl->hWake);
}

// On the timer alone while it is on time. A coarse timer waits the whole steps that end before
// its lateness would pass the pause's end, and a plain delay, not woken early, takes the rest:
// at most a step and the timer's lateness (about 1.3 ms under Wine).
bool CPause::Wait(uint32_t dwUs)
{
    Impl& impl = *m_pImpl;
    if (impl.TakeWake())
        return true;
    if (!impl.EndsWithDelay())
        return impl.TimerWait(dwUs);
    const uint64_t qwEnd = MonotonicUs() + dwUs;
    int64_t nTimerUs = (int64_t(dwUs) - impl.timerLate.nUs - kTimerMarginUs) / kTimerStepUs * kTimerStepUs;
    if (nTimerUs > 0 && impl.TimerWait(nTimerUs))
        return true;
    int64_t nLeftUs = int64_t(qwEnd - MonotonicUs()) - impl.delayLate.nUs; // ends on time on average
    if (nLeftUs > 0)
        impl.Delay(nLeftUs);
    return impl.TakeWake();
}

void CPause::Wake()
{
    m_pImpl->bWoken.store(true);
    if (m_pImpl->hWake)
        SetEvent(m_pImpl->hWake);
}

bool CPause::HighResolution() const
{
    return m_pImpl->bHighResolution;
}

} // namespace plat
