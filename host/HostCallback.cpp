// The host callback and its one timer thread. A timer runs on the timer thread only, one run at a
// time; the lock is never held while a timer function runs, so the function may arm or delete
// timers (its own included) and take the driver's locks.
#include "host/HostCallback.h"

#include "hostif/HostServices.h"
#include "platform/Time.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>
#include <thread>

namespace host {
namespace {

enum : int32_t { kCodeCreateTimer = 0, kCodeArmTimer = 1, kCodeDeleteTimer = 3, kCodeClock = 4, kCodeElapsed = 5 };

struct Timer {
    int16_t nSlot = 0;
    HostTimerFn pfn = nullptr;
    bool bArmed = false;
    uint32_t dwDue = 0; // clock value when it is due
};

class CTimerThread {
public:
    ~CTimerThread() { Reset(); }

    uint16_t Create(int16_t nSlot, HostTimerFn pfn)
    {
        std::lock_guard lock(m_mutex);
        if (!pfn || TakeFailure() || m_timers.size() >= kNoTimer)
            return kNoTimer;
        while (m_timers.count(m_wNextHandle) || m_wNextHandle == kNoTimer)
            ++m_wNextHandle;
        uint16_t wHandle = m_wNextHandle++;
        m_timers[wHandle] = Timer{nSlot, pfn, false, 0};
        if (!m_thread.joinable()) {
            m_bStop = false;
            m_thread = std::thread([this] { Run(); });
            m_idRunner = m_thread.get_id();
        }
        return wHandle;
    }

    void Arm(uint16_t wHandle, uint32_t dwDelayMs)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_timers.find(wHandle);
        if (it == m_timers.end())
            return;
        it->second.bArmed = true;
        it->second.dwDue = plat::MonotonicMs() + dwDelayMs;
        m_cv.notify_all();
    }

    void Delete(uint16_t wHandle)
    {
        std::unique_lock lock(m_mutex);
        m_timers.erase(wHandle);
        // The timer thread runs one function at a time: when it is the caller, no other run of
        // this timer can be under way.
        if (std::this_thread::get_id() != m_idRunner)
            m_cv.wait(lock, [&] { return m_wRunning != wHandle; });
    }

    void Reset()
    {
        std::unique_lock lock(m_mutex);
        m_timers.clear();
        m_bStop = true;
        m_cv.notify_all();
        std::thread thread = std::move(m_thread);
        lock.unlock();
        if (thread.joinable())
            thread.join();
        lock.lock();
        if (!m_thread.joinable())
            m_idRunner = {};
    }

    int Count()
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_timers.size());
    }

    void FailNext(int nCount)
    {
        std::lock_guard lock(m_mutex);
        m_nFailures = nCount;
    }

private:
    static constexpr uint16_t kNotRunning = kNoTimer;

    bool TakeFailure()
    {
        if (m_nFailures > 0)
            --m_nFailures;
        else if (m_nFailures == 0)
            return false;
        return true;
    }

    // The armed timer due first; m_timers.end() when none is armed.
    std::map<uint16_t, Timer>::iterator FirstDue(uint32_t dwNow)
    {
        auto itFirst = m_timers.end();
        int32_t nFirstWait = 0;
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            int32_t nWait = static_cast<int32_t>(it->second.dwDue - dwNow);
            if (it->second.bArmed && (itFirst == m_timers.end() || nWait < nFirstWait)) {
                itFirst = it;
                nFirstWait = nWait;
            }
        }
        return itFirst;
    }

    void Run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_bStop) {
            uint32_t dwNow = plat::MonotonicMs();
            auto it = FirstDue(dwNow);
            if (it == m_timers.end()) {
                m_cv.wait(lock);
                continue;
            }
            int32_t nWait = static_cast<int32_t>(it->second.dwDue - dwNow);
            if (nWait > 0) {
                m_cv.wait_for(lock, std::chrono::milliseconds(nWait));
                continue;
            }
            it->second.bArmed = false;
            m_wRunning = it->first;
            Timer timer = it->second;
            lock.unlock();
            timer.pfn(timer.nSlot);
            lock.lock();
            m_wRunning = kNotRunning;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<uint16_t, Timer> m_timers;
    uint16_t m_wNextHandle = 0;
    uint16_t m_wRunning = kNotRunning;
    int m_nFailures = 0;
    bool m_bStop = false;
    std::thread m_thread;
    std::thread::id m_idRunner; // kept until the thread has ended, for a delete from its last run
};

CTimerThread& Timers()
{
    static CTimerThread s_timers;
    return s_timers;
}

} // namespace

int32_t HostCallback(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    int32_t nResult = 0;
    switch (nCode) {
    case kCodeCreateTimer: {
        int16_t nSlot = static_cast<int16_t>(va_arg(args, int32_t));
        HostTimerFn pfn = va_arg(args, HostTimerFn);
        nResult = Timers().Create(nSlot, pfn);
        break;
    }
    case kCodeArmTimer: {
        auto wHandle = static_cast<uint16_t>(va_arg(args, int32_t)); // the i16 handle, widened
        Timers().Arm(wHandle, va_arg(args, uint32_t));
        break;
    }
    case kCodeDeleteTimer:
        Timers().Delete(static_cast<uint16_t>(va_arg(args, int32_t)));
        break;
    case kCodeClock:
        nResult = static_cast<int32_t>(plat::MonotonicMs());
        break;
    case kCodeElapsed: {
        va_arg(args, int32_t);
        uint32_t dwStart = va_arg(args, uint32_t);
        nResult = static_cast<int32_t>(plat::MonotonicMs() - dwStart);
        break;
    }
    default:
        break;
    }
    va_end(args);
    return nResult;
}

void FailTimerCreation(int nCount)
{
    Timers().FailNext(nCount);
}

void ResetTimers()
{
    Timers().Reset();
}

int TimerCount()
{
    return Timers().Count();
}

} // namespace host
