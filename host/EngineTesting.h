// GoogleTest helpers for tests that drive a library through the engine: a fixture whose TearDown
// shuts the engine down and fails the test on any ledger breach, and a check for a chosen point.
#pragma once

#include "host/Engine.h"
#include "host/TestHooks.h"

#include "platform/Time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#define EXPECT_LEDGER_CLEAN(engine) EXPECT_EQ(std::string(), (engine).Breaches())

#if defined(__SANITIZE_ADDRESS__)
#define ADS_ENGINE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADS_ENGINE_TEST_ASAN 1
#endif
#endif


namespace host {

// AddressSanitizer keeps every loaded library (NODELETE): an unload there runs no shut-down.
#if ADS_ENGINE_TEST_ASAN
inline constexpr bool kLibrariesStayLoaded = true;
#else
inline constexpr bool kLibrariesStayLoaded = false;
#endif

// Polls fnDone every 10 ms until it holds or dwMs have passed; its last answer.
inline bool Eventually(const std::function<bool()>& fnDone, uint32_t dwMs = 5000)
{
    for (uint32_t n = 0; n < dwMs / 10; ++n) {
        if (fnDone())
            return true;
        plat::SleepMs(10);
    }
    return fnDone();
}

class CEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VkTestReset();
        m_engine.ClearTraceLines();
    }
    void TearDown() override
    {
        m_engine.Shutdown();
        EXPECT_LEDGER_CLEAN(m_engine);
    }
    CEngine m_engine;
};

} // namespace host
