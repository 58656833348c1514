// A trace server that stops reading, or reads a few bytes at a time, while the plant is polled:
// tracing must never wait for it. Reads go on at their pace, and the lines the server could not
// take are dropped, counted and reported once it reads again.
#include "tests/requests/RequestsFixture.h"
#include "tests/traceserver/TestTraceServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using reqtest::CRequestsTest;
using reqtest::DriverSetup;

constexpr uint32_t kPollMs = 20;
constexpr uint32_t kHealthyMs = 2000;
// Long enough to fill the link's send buffer and its line store at the trace volume below.
constexpr uint32_t kPhaseMs = 6000;
const char* const kDroppedNotice = "lines for the trace server were dropped";

struct ReadFigures {
    int nReads = 0;
    int nFailed = 0;
    uint32_t dwWorstMs = 0;
    double ReadsPerSecond(uint32_t dwMs) const { return nReads * 1000.0 / dwMs; }
};

class StalledTraceServerTest : public CRequestsTest, public ::testing::WithParamInterface<ReadPace> {
protected:
    // Reads a few tags every kPollMs for dwMs, the 256-element array among them (its frames make
    // long byte lines).
    ReadFigures PollFor(int16_t nChannel, int16_t nUnit, uint32_t dwMs)
    {
        ReadFigures figures;
        const uint32_t dwEnd = plat::MonotonicMs() + dwMs;
        while (plat::MonotonicMs() < dwEnd) {
            const uint32_t dwStart = plat::MonotonicMs();
            for (uint32_t dwOid : {reqtest::kOidBig, reqtest::kOidText1024, reqtest::kOidA}) {
                DCB* pDcb = Submit(kCmdRead, Tag(nChannel, nUnit, dwOid));
                const bool bAnswered = m_engine.WaitAnswer(pDcb, 5000);
                ++figures.nReads;
                if (!bAnswered || ErrorOf(pDcb) != 0) ++figures.nFailed;
            }
            figures.dwWorstMs = std::max(figures.dwWorstMs, plat::MonotonicMs() - dwStart);
            plat::SleepMs(kPollMs);
        }
        return figures;
    }
};

TEST_P(StalledTraceServerTest, ReadsGoOnAndTheDroppedLinesAreCounted)
{
    TestTraceServer server({}, 4096);
    DriverSetup setup;
    setup.vIni.push_back("ADS TraceServerAddress=127.0.0.1:" + std::to_string(server.Port()));
    setup.vIni.push_back("ADS TraceByteLimit=2048");
    StartDriver(setup);
    int16_t nChannel = 0;
    const int16_t nUnit = OpenAndBind(nChannel);
    ASSERT_TRUE(server.WaitFor(0, "InitCompleted"));
    // Follow the port at every level, as a diagnosing engineer would.
    server.Send("SelectChannel\tPLC1\nTraceLevel\t-1\n");
    const ReadFigures healthy = PollFor(nChannel, nUnit, kHealthyMs);
    ASSERT_TRUE(server.WaitFor(0, "\tPLC1\tAppendDCB"));

    server.SetPace(GetParam());
    const ReadFigures stalled = PollFor(nChannel, nUnit, kPhaseMs);
    std::printf("reads per second: %.1f with the server reading, %.1f while it stalls (worst %u ms)\n",
                healthy.ReadsPerSecond(kHealthyMs), stalled.ReadsPerSecond(kPhaseMs), stalled.dwWorstMs);
    EXPECT_EQ(0, healthy.nFailed);
    EXPECT_EQ(0, stalled.nFailed);
    // A send to the stalled server used to hold a tracing thread for 1.5 s and more.
    EXPECT_LT(stalled.dwWorstMs, 700u);
    EXPECT_EQ(0u, LogCount("Timed out"));

    server.SetPace({});
    EXPECT_TRUE(server.WaitForAny(kDroppedNotice, 10000)) << "connections: " << server.Connections();
}

INSTANTIATE_TEST_SUITE_P(Paces, StalledTraceServerTest,
                         ::testing::Values(ReadPace{0, 0}, ReadPace{64, 250}),
                         [](const auto& info) { return info.param.nChunk == 0 ? "NeverReads" : "Reads64BytesEvery250ms"; });

} // namespace
