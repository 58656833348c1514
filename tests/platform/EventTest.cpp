/*
 * Checks that a manual-reset event stays set until Reset, wakes all its waiters and ends a sleep
 * or watch early. Each test has its own event and joins its threads before that event goes away.
 * Where another thread does the Set, the wait has a limit of 30 s, so a missed wake fails instead
 * of hanging.
 */
#include "platform/Event.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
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
    // Gives the threads time to block; one that comes late still finds the event set, as nothing
    // resets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
    for (std::thread& t : waiters)
        t.join();
    for (bool bWoken : abWoken)
        EXPECT_TRUE(bWoken);
}

TEST(EventTest, WaitThenWatchSeesASetAsleepOrAwake)
{
    plat::ManualResetEvent event;
    EXPECT_FALSE(event.WaitThenWatch(1000, 1000));
    event.Set();
    EXPECT_TRUE(event.WaitThenWatch(1000, 1000));
    EXPECT_TRUE(event.WaitThenWatch(0, 0));
#ifndef _WIN32
    // A Set from another thread ends the sleep and the watch, whichever it comes in.
    using Clock = std::chrono::steady_clock;
    struct Case {
        uint32_t dwSleepUs, dwWatchUs;
    } aCases[] = {{30000000, 0}, {0, 30000000}};
    for (const Case& c : aCases) {
        // The event is still set from the step before; without this the wait would return before
        // the setter runs.
        event.Reset();
        Clock::time_point t0 = Clock::now();
        // Read before the setter starts, so the Set's time must lie between this and the last
        // clock reading.
        const uint64_t qwBeforeUs = plat::MonotonicUs();
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            event.Set();
        });
        EXPECT_TRUE(event.WaitThenWatch(c.dwSleepUs, c.dwWatchUs));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20)) << "ended by the Set, not by its time";
        EXPECT_GE(event.SetAtUs(), qwBeforeUs) << "the Set's time is kept";
        EXPECT_LE(event.SetAtUs(), plat::MonotonicUs());
        setter.join();
    }
#endif
}

} // namespace
