// The driver's side of the host callback: the millisecond clock and the timers that drive each
// channel's RequestTimer. Until the Startup command has handed the callback over, the clock reads
// 0 and no timer can be made.
#pragma once

#include <cstdint>

struct DCB;

// The host callback: callback(code, ...) returning 32 bits.
using HostCallbackFn = int32_t (*)(int32_t nCode, ...);
using HostTimerFn = void (*)(int16_t nSlot);

constexpr uint16_t kNoTimer = 0xFFFF;

void SetHostCallback(HostCallbackFn pfn);  // Startup; nullptr forgets it
uint16_t HostCreateTimer(int16_t nSlot, HostTimerFn pfn);  // code 0; kNoTimer when none was made
void HostArmTimer(uint16_t wHandle, uint32_t dwDelayMs);   // code 1
void HostDeleteTimer(uint16_t wHandle);                    // code 3
uint32_t HostClock();                                      // code 4
uint32_t HostElapsed(uint32_t dwStart);                    // code 5
