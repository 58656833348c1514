/*
 * Checks that the fields of the local time stay within calendar ranges and that the millisecond
 * clock moves forward over a sleep.
 */
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <ctime>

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
