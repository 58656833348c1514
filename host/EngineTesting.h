// GoogleTest helpers for tests that drive a library through the engine: a fixture whose TearDown
// shuts the engine down and fails the test on any ledger breach, and a check for a chosen point.
#pragma once

#include "host/Engine.h"
#include "host/TestHooks.h"

#include <gtest/gtest.h>

#define EXPECT_LEDGER_CLEAN(engine) EXPECT_EQ(std::string(), (engine).Breaches())

namespace host {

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
