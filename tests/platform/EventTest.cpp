/*
 * Pins the manual-reset contract of the event: Wait reports whether the event is set, does not use
 * the signal up, and one Set releases all three waiting threads.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(EventTest, StaysSetUntilResetAndTimesOutWhenNotSet)
{
    plat::ManualResetEvent event;
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(20));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(plat::ManualResetEvent::kInfinite)) << "manual reset: still set";
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, SetOnAnotherThreadWakesEveryWaiter)
{
    plat::ManualResetEvent event;
    bool abWoken[3] = {};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i)
        waiters[i] = std::thread([&, i] { abWoken[i] = event.Wait(30000); });
    // The pause gives the three threads time to block in Wait, so Set has to wake them rather than
    // be found already set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
    for (std::thread& t : waiters)
        t.join();
    for (bool bWoken : abWoken)
        EXPECT_TRUE(bWoken);
}

} // namespace
