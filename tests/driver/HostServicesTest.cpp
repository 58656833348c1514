// The host callback binding: nothing before Startup has handed the callback over, and the codes
// and arguments the host is called with afterwards.
#include "hostif/HostServices.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <vector>

namespace {

struct HostCall {
    int32_t nCode;
    int32_t nFirst;
    uint32_t dwSecond;
};
std::vector<HostCall> g_calls;

void NoTimer(int16_t) {}

int32_t RecordingHost(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    HostCall call{nCode, 0, 0};
    switch (nCode) {
    case 0: call.nFirst = va_arg(args, int32_t); va_arg(args, HostTimerFn); break;
    case 1: call.nFirst = va_arg(args, int32_t); call.dwSecond = va_arg(args, uint32_t); break;
    case 3: call.nFirst = va_arg(args, int32_t); break;
    case 5: call.nFirst = va_arg(args, int32_t); call.dwSecond = va_arg(args, uint32_t); break;
    default: break;
    }
    va_end(args);
    g_calls.push_back(call);
    return nCode == 0 ? 7 : nCode == 4 ? 5000 : nCode == 5 ? 42 : 0;
}

TEST(HostServices, BeforeStartupTheClockIsZeroAndNoTimerIsMade)
{
    SetHostCallback(nullptr);
    EXPECT_EQ(HostClock(), 0u);
    EXPECT_EQ(HostElapsed(1234), 0u);
    EXPECT_EQ(HostCreateTimer(3, NoTimer), kNoTimer);
    HostArmTimer(7, 20);  // nothing to arm, nothing to crash
    HostDeleteTimer(7);
}

TEST(HostServices, CallsTheHostWithItsCodes)
{
    g_calls.clear();
    SetHostCallback(RecordingHost);
    EXPECT_EQ(HostCreateTimer(-2, NoTimer), 7);
    HostArmTimer(0xFFFE, 20);
    HostDeleteTimer(7);
    EXPECT_EQ(HostClock(), 5000u);
    EXPECT_EQ(HostElapsed(4000), 42u);
    SetHostCallback(nullptr);

    ASSERT_EQ(g_calls.size(), 5u);
    EXPECT_EQ(g_calls[0].nCode, 0);
    EXPECT_EQ(g_calls[0].nFirst, -2);   // the slot, widened with its sign
    EXPECT_EQ(g_calls[1].nCode, 1);
    EXPECT_EQ(g_calls[1].nFirst, -2);   // a 16-bit handle, widened as the host's i16
    EXPECT_EQ(g_calls[1].dwSecond, 20u);
    EXPECT_EQ(g_calls[2].nCode, 3);
    EXPECT_EQ(g_calls[2].nFirst, 7);
    EXPECT_EQ(g_calls[3].nCode, 4);
    EXPECT_EQ(g_calls[4].nCode, 5);
    EXPECT_EQ(g_calls[4].nFirst, 0);
    EXPECT_EQ(g_calls[4].dwSecond, 4000u);
}

} // namespace
