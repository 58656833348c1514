// The host callback the engine hands to the driver with the Startup command, and the one timer
// thread behind it. Process-wide, like the host's: the callback carries no context.
//
//   code 0 (slot, timer function): creates a timer; its handle (16 bits), 0xFFFF when none was made
//   code 1 (handle, delay ms):     arms it once; about delay ms later the timer thread calls the
//                                  function with the slot; the driver re-arms it after every run
//   code 3 (handle):               deletes it. When a run of that timer is under way on the timer
//                                  thread, waits for it to end, unless the caller is that run;
//                                  after the delete returns the function is never called again
//   code 4 ():                     the millisecond clock, u32
//   code 5 (0, start):             milliseconds elapsed since start, a value of code 4
// Any other code returns 0 and does nothing. The timer thread starts with the first timer.
#pragma once

#include <cstdint>

namespace host {

int32_t HostCallback(int32_t nCode, ...);

// Test hook: the next nCount timer creations fail (return 0xFFFF); -1 makes every one fail until
// the hook is set again; 0 lets them succeed.
void FailTimerCreation(int nCount);

// Deletes every timer left and stops the timer thread (the engine calls it after unloading the
// driver). Must not be called from a timer function.
void ResetTimers();

int TimerCount(); // timers created and not deleted

} // namespace host
