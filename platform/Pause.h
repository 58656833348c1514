// A pause that ends at its time within about a millisecond, or early when another thread wakes it.
// Windows: a high-resolution waitable timer where the system has one (Windows 10 1803 and later),
// else a plain waitable timer, whose steps are the system's timer resolution. The pause measures
// how late its timer wakes; a timer late by more than 0.1 ms on average (Wine's wakes in whole
// milliseconds and 0.2 ms late) waits only the whole milliseconds that end before the pause does,
// and a plain delay of the thread (NtDelayExecution), not woken early, takes the rest, as long as
// such delays end more on time than the timer. Nothing changes the timer resolution of the system
// or the process. POSIX: a condition variable waited on until a time of the steady clock. One
// thread waits; any thread may wake it.
#pragma once

#include <cstdint>
#include <memory>

namespace plat {

class CPause {
public:
    CPause();
    ~CPause();
    CPause(const CPause&) = delete;
    CPause& operator=(const CPause&) = delete;

    // Waits dwUs microseconds or until woken; true when woken. A Wake that came while nobody
    // waited ends the next Wait at once.
    bool Wait(uint32_t dwUs);
    void Wake();
    bool HighResolution() const; // false: the wait's steps are the system timer's

    struct Impl;
private:
    std::unique_ptr<Impl> m_pImpl;
};

} // namespace plat
