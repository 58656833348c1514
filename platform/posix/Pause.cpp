#include "platform/Pause.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

struct CPause::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool bWoken = false;
};

CPause::CPause() : m_pImpl(std::make_unique<Impl>()) {}
CPause::~CPause() = default;

bool CPause::Wait(uint32_t dwUs)
{
    std::unique_lock<std::mutex> lock(m_pImpl->mutex);
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(dwUs);
    bool bWoken = m_pImpl->cv.wait_until(lock, tEnd, [this] { return m_pImpl->bWoken; });
    m_pImpl->bWoken = false;
    return bWoken;
}

void CPause::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        m_pImpl->bWoken = true;
    }
    m_pImpl->cv.notify_one();
}

bool CPause::HighResolution() const
{
    return true;
}

} // namespace plat
