#include "platform/Pause.h"
#include "platform/Internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace plat {

namespace detail {

void TightenTimerSlack()
{
#ifdef __linux__
    thread_local bool bTight = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)bTight;
#endif
}

} // namespace detail

struct CPause::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool bWoken = false;
    // How late a wait wakes on average (the system's timer slack and wake-up, about 0.08 ms),
    // moving an eighth of the way to each one: the next wait ends that much earlier.
    std::chrono::microseconds lateness{0};
};

CPause::CPause() : m_pImpl(std::make_unique<Impl>()) {}
CPause::~CPause() = default;

bool CPause::Wait(uint32_t dwUs)
{
    detail::TightenTimerSlack();
    std::unique_lock<std::mutex> lock(m_pImpl->mutex);
    const auto tStart = std::chrono::steady_clock::now(), tEnd = tStart + std::chrono::microseconds(dwUs);
    bool bWoken = m_pImpl->cv.wait_until(lock, tEnd - m_pImpl->lateness, [this] { return m_pImpl->bWoken; });
    m_pImpl->bWoken = false;
    if (!bWoken) {
        auto late = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tEnd);
        m_pImpl->lateness = std::max(std::chrono::microseconds(0), m_pImpl->lateness + late / 8);
    }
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
