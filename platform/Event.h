// A manual-reset event on the standard library's mutex and condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class ManualResetEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;
    void Set();   // wakes every waiter; stays set until Reset
    void Reset();
    bool Wait(uint32_t dwTimeoutMs); // true when set within the time; kInfinite waits for ever
private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSet = false;
};

} // namespace plat
