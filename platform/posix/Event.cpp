#include "platform/Event.h"

#include <chrono>

namespace plat {

void ManualResetEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
        m_cv.wait(lock, [this] { return m_bSet; });
        return true;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [this] { return m_bSet; });
}

} // namespace plat
