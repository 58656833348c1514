#include "platform/Pause.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace plat {

namespace {

// Linux lets a thread's timed waits end up to its timer slack late (50 us by default) so that
// wake-ups can be merged; a pause of 1 ms should end when it is due. Set once per waiting thread.
void TightenTimerSlack()
{
#ifdef __linux__
    thread_local bool bTight = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)bTight;
#endif
}

} // namespace

struct CPause::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool bWoken = false;
};

CPause::CPause() : m_pImpl(std::make_unique<Impl>()) {}
CPause::~CPause() = default;

bool CPause::Wait(uint32_t dwUs)
{
    TightenTimerSlack();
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
