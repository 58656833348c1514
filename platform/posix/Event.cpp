#include "platform/Event.h"

#include "platform/Internal.h"
#include "platform/Time.h"

#include <chrono>

namespace plat {

void ManualResetEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_qwSetAtUs.store(MonotonicUs(), std::memory_order_relaxed);
        m_bSet = true;
    }
    m_cv.notify_all();
}

void ManualResetEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSet = false;
}

bool ManualResetEvent::Wait(uint32_t dwTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (dwTimeoutMs == kInfinite) {
        m_cv.wait(lock, [this] { return m_bSet.load(); });
        return true;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [this] { return m_bSet.load(); });
}

bool ManualResetEvent::WaitThenWatch(uint32_t dwSleepUs, uint32_t dwWatchUs)
{
    if (dwSleepUs > 0) {
        detail::TightenTimerSlack();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cv.wait_for(lock, std::chrono::microseconds(dwSleepUs), [this] { return m_bSet.load(); }))
            return true;
    }
    const uint64_t qwEnd = MonotonicUs() + dwWatchUs;
    do {
        if (m_bSet.load(std::memory_order_acquire))
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } while (MonotonicUs() < qwEnd);
    return false;
}

} // namespace plat
