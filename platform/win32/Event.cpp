#include "platform/Event.h"
#include "platform/Time.h"

#include <windows.h>

namespace plat {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK LockOf(void*& p)
{
    return reinterpret_cast<PSRWLOCK>(&p);
}

PCONDITION_VARIABLE ConditionOf(void*& p)
{
    return reinterpret_cast<PCONDITION_VARIABLE>(&p);
}

} // namespace

void ManualResetEvent::Set()
{
    AcquireSRWLockExclusive(LockOf(m_lock));
    m_qwSetAtUs.store(MonotonicUs(), std::memory_order_relaxed);
    m_bSet = true;
    ReleaseSRWLockExclusive(LockOf(m_lock));
    WakeAllConditionVariable(ConditionOf(m_cv));
}

void ManualResetEvent::Reset()
{
    AcquireSRWLockExclusive(LockOf(m_lock));
    m_bSet = false;
    ReleaseSRWLockExclusive(LockOf(m_lock));
}

bool ManualResetEvent::Wait(uint32_t dwTimeoutMs)
{
    const uint64_t qwEnd = MonotonicUs() + uint64_t(dwTimeoutMs) * 1000u;
    AcquireSRWLockExclusive(LockOf(m_lock));
    while (!m_bSet) {
        DWORD dwLeft = INFINITE;
        if (dwTimeoutMs != kInfinite) {
            uint64_t qwNow = MonotonicUs();
            if (qwNow >= qwEnd)
                break;
            dwLeft = DWORD((qwEnd - qwNow + 999) / 1000);
        }
        SleepConditionVariableSRW(ConditionOf(m_cv), LockOf(m_lock), dwLeft, 0); // may wake early
    }
    bool bSet = m_bSet;
    ReleaseSRWLockExclusive(LockOf(m_lock));
    return bSet;
}

bool ManualResetEvent::WaitThenWatch(uint32_t, uint32_t)
{
    return m_bSet.load();
}

} // namespace plat
