#include "platform/Pause.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

TEST(TimeTest, LocalTimeHasItsFieldsInRange)
{
    plat::LocalTime t = plat::GetLocalTime();
    EXPECT_GE(t.nYear, 2024);
    EXPECT_TRUE(t.nMonth >= 1 && t.nMonth <= 12);
    EXPECT_TRUE(t.nDay >= 1 && t.nDay <= 31);
    EXPECT_TRUE(t.nHour >= 0 && t.nHour <= 23);
    EXPECT_TRUE(t.nMinute >= 0 && t.nMinute <= 59);
    EXPECT_TRUE(t.nSecond >= 0 && t.nSecond <= 60);
    EXPECT_TRUE(t.nMillisecond >= 0 && t.nMillisecond <= 999);
}

TEST(TimeTest, MonotonicClockAdvancesAcrossASleep)
{
    uint32_t dwStart = plat::MonotonicMs();
    plat::SleepMs(100);
    // Unsigned subtraction gives the right difference even if the counter wraps between the two
    // readings.
    uint32_t dwElapsed = plat::MonotonicMs() - dwStart;
    EXPECT_GE(dwElapsed, 60u); // generous: the Windows tick is coarse
    EXPECT_LT(dwElapsed, 10000u);
}

} // namespace

namespace {

// The pause ends no earlier than asked (measured with the microsecond clock, which must advance
// with it) and a wake from another thread, or one that came before the wait, ends it early.
TEST(PauseTest, EndsAtItsTimeOrWhenWoken)
{
    plat::CPause pause;
    uint64_t qwStart = plat::MonotonicUs();
    EXPECT_FALSE(pause.Wait(3000));
    uint64_t qwElapsed = plat::MonotonicUs() - qwStart;
    EXPECT_GE(qwElapsed, 2900u); // a timer may fire a tick early, never a millisecond
    EXPECT_LT(qwElapsed, 5000000u);

    pause.Wake();
    qwStart = plat::MonotonicUs();
    EXPECT_TRUE(pause.Wait(60000000));
    EXPECT_FALSE(pause.Wait(1000)) << "a wake ends one wait, not every later one";

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pause.Wake();
    });
    EXPECT_TRUE(pause.Wait(60000000));
    EXPECT_LT(plat::MonotonicUs() - qwStart, 30000000u);
    waker.join();
}

} // namespace
