// A manual-reset event. POSIX: the standard library's mutex and condition variable. Windows: the
// system's slim lock and condition variable, whose hand-off between threads is a third of the
// standard library's there (0.03 ms against 0.08 ms under Wine, measured by pass_bench).
#pragma once

#include <atomic>
#include <cstdint>
#ifndef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace plat {

class ManualResetEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;
    ManualResetEvent() = default;
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;
    void Set();   // wakes every waiter; stays set until Reset
    void Reset();
    bool Wait(uint32_t dwTimeoutMs); // true when set within the time; kInfinite waits for ever
    // For a Set that is due soon: sleeps dwSleepUs (a Set ends the sleep), then looks for it without
    // sleeping for up to dwWatchUs more. A thread that sleeps sees a Set only once it has been woken
    // (0.05 ms on a virtual machine measured here, most of a loopback round trip); its own timer
    // wakes it sooner. True when set. POSIX only: Windows' timed waits are in whole milliseconds,
    // so there this only says at once whether the event is set, and the caller waits as usual.
    bool WaitThenWatch(uint32_t dwSleepUs, uint32_t dwWatchUs);
    uint64_t SetAtUs() const { return m_qwSetAtUs.load(std::memory_order_relaxed); } // MonotonicUs of the last Set
private:
#ifdef _WIN32
    void* m_lock = nullptr; // an SRWLOCK and a CONDITION_VARIABLE: one pointer each, zero when new
    void* m_cv = nullptr;
#else
    std::mutex m_mutex;
    std::condition_variable m_cv;
#endif
    std::atomic<bool> m_bSet{false}; // written under the lock; read without it while watching
    std::atomic<uint64_t> m_qwSetAtUs{0};
};

} // namespace plat
