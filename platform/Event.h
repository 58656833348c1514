// A manual-reset event on the standard library's mutex and condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class ManualResetEvent {
public:
    void Set();
    void Reset();
    bool Wait(uint32_t dwTimeoutMs); // true when set within the time
private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSet = false;
};

} // namespace plat
