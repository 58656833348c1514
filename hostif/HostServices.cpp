// The host callback, kept from the Startup command on. Timer threads and the connection threads
// read it while a later Startup may replace it, so it is an atomic pointer.
#include "hostif/HostServices.h"

#include <atomic>

namespace {

enum : int32_t { kCodeCreateTimer = 0, kCodeArmTimer = 1, kCodeDeleteTimer = 3, kCodeClock = 4, kCodeElapsed = 5 };

std::atomic<HostCallbackFn> s_pfnHostCallback{nullptr};

} // namespace

void SetHostCallback(HostCallbackFn pfn)
{
    s_pfnHostCallback.store(pfn, std::memory_order_release);
}

uint16_t HostCreateTimer(int16_t nSlot, HostTimerFn pfn)
{
    HostCallbackFn pfnHost = s_pfnHostCallback.load(std::memory_order_acquire);
    if (!pfnHost)
        return kNoTimer;
    return static_cast<uint16_t>(pfnHost(kCodeCreateTimer, static_cast<int32_t>(nSlot), pfn));
}

void HostArmTimer(uint16_t wHandle, uint32_t dwDelayMs)
{
    if (HostCallbackFn pfnHost = s_pfnHostCallback.load(std::memory_order_acquire))
        pfnHost(kCodeArmTimer, static_cast<int32_t>(static_cast<int16_t>(wHandle)), dwDelayMs);
}

void HostDeleteTimer(uint16_t wHandle)
{
    if (HostCallbackFn pfnHost = s_pfnHostCallback.load(std::memory_order_acquire))
        pfnHost(kCodeDeleteTimer, static_cast<int32_t>(static_cast<int16_t>(wHandle)));
}

uint32_t HostClock()
{
    HostCallbackFn pfnHost = s_pfnHostCallback.load(std::memory_order_acquire);
    return pfnHost ? static_cast<uint32_t>(pfnHost(kCodeClock)) : 0;
}

uint32_t HostElapsed(uint32_t dwStart)
{
    HostCallbackFn pfnHost = s_pfnHostCallback.load(std::memory_order_acquire);
    return pfnHost ? static_cast<uint32_t>(pfnHost(kCodeElapsed, 0, dwStart)) : 0;
}
