// The channel statistics through the real driver: the counters after a known workload on both
// transports, the clear of GetStatistics, the DumpKernel dump, and the rate figures of a full
// 10-second window.
#include "tests/requests/RequestsFixture.h"

#include "hostif/VKRegion.h"

namespace reqtest {
namespace {

// A name's position is the index of its counter in anCounter, so the tests below read "Request
// timeouts" as anCounter[11].
const std::vector<std::string> kTcpNames = {
    "DCB requests", "Symbol reloads", "Phys read time (ms)", "Values per sec (R/W)", "Requests per sec",
    "Tx bytes", "Rx bytes", "Tx packets", "Rx packets", "Ok conn attempts", "Failed conn attempts",
    "Request timeouts",
};
// Over Transport::Dll the first five names are expected, up to "Requests per sec"; the byte,
// packet and connection counters from index 5 on have no name there.
constexpr size_t kDllNames = 5;

// A copy held by the test, so that a block taken before the clear can be compared with one taken
// after it, whatever becomes of the DCB in between.
struct Block {
    uint32_t adwGeneral[4];
    int32_t anCounter[20];
    std::vector<std::string> vNames;
};

class Statistics : public CRequestsTest, public ::testing::WithParamInterface<Transport> {
protected:
    Block Read(int16_t nChannel, bool bClear = false)
    {
        DCB* pDcb = m_engine.GetStatistics(nChannel, bClear);
        EXPECT_EQ(ErrorOf(pDcb), 0u);
        const StatisticsBlock* pBlock = reinterpret_cast<const StatisticsBlock*>(pDcb->Data);
        Block b;
        std::memcpy(b.adwGeneral, pBlock->adwGeneral, sizeof b.adwGeneral);
        std::memcpy(b.anCounter, pBlock->anCounter, sizeof b.anCounter);
        // Building a std::string from a null pointer is undefined, so a null name becomes "(null)"
        // and fails the name comparison in a readable way.
        for (const char* pszName : pBlock->apszName)
            b.vNames.push_back(pszName ? pszName : "(null)");
        return b;
    }
    // Pads the transport's names to the 20 slots of the block: 12 names and 8 times "n/a" over
    // TCP, 5 names and 15 times "n/a" over Dll.
    std::vector<std::string> ExpectedNames() const
    {
        std::vector<std::string> v(kTcpNames.begin(), kTcpNames.begin() + (GetParam() == Transport::Tcp ? 12 : kDllNames));
        v.resize(20, "n/a");
        return v;
    }
};

TEST_P(Statistics, CountersFollowAKnownWorkloadAndClearOnRequest)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({GetParam(), {"ADS TimeOut=500"}}));
    int16_t nChannel = 0;
    int16_t nUnit = OpenAndBind(nChannel);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidB))), 22);
    // Answered with error 15, yet it raises counter 0 like the good reads: the counter stands for
    // DCBs received, not for DCBs served.
    EXPECT_EQ(ErrorOf(m_engine.Read(Tag(nChannel, nUnit, kOidA, kRawInt32, 0x20000000))), 15u);
    Block b = Read(nChannel);
    EXPECT_EQ(b.vNames, ExpectedNames());
    EXPECT_EQ(b.anCounter[0], 1 + 5 + 1) << "the InitUnit, the reads and the refused one";
    EXPECT_EQ(b.anCounter[1], 1) << "one table load";
    if (GetParam() == Transport::Tcp) {
        EXPECT_EQ(b.anCounter[9], 1) << "one connect";
        EXPECT_EQ(b.anCounter[10], 0);
        EXPECT_EQ(b.anCounter[11], 0);
        EXPECT_GE(b.anCounter[7], 5 + 5) << "device info, version, upload, reads";
        EXPECT_EQ(b.anCounter[7], b.anCounter[8]) << "every request answered";
        // In whole numbers this means at least 38 bytes per packet: 10 packets need more than 379.
        EXPECT_GT(b.anCounter[5], 38 * b.anCounter[7] - 1);
        EXPECT_GT(b.anCounter[6], b.anCounter[5]) << "the tables are larger than the requests";
    } else {
        for (int i = 5; i < 20; ++i)
            EXPECT_EQ(b.anCounter[i], 0) << i;
    }

    Block cleared = Read(nChannel, true);
    // Equality also shows that the statistics calls themselves do not raise counter 0.
    EXPECT_EQ(cleared.anCounter[0], b.anCounter[0]) << "the clear comes after the copy";
    Block after = Read(nChannel);
    EXPECT_EQ(after.anCounter[0], 0);
    EXPECT_EQ(after.anCounter[1], 0);
    EXPECT_EQ(after.vNames, ExpectedNames()) << "the names stay";
}

TEST_P(Statistics, DumpKernelDumpsTheUsedCountersOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({GetParam(), {"ADS DumpKernel=1"}}));
    int16_t nChannel = 0;
    OpenAndBind(nChannel);
    ASSERT_TRUE(Eventually([&] { return LogFind("Statistic dump: DCB requests = 1") != std::string::npos; }, 5000));
    // Gives the remaining lines of the dump time to reach the log, and a repeated dump a chance to
    // show, before they are counted.
    plat::SleepMs(300);
    // Slots named "n/a" are skipped by the dump, so the number of lines equals the number of named
    // counters.
    const size_t nLines = GetParam() == Transport::Tcp ? 12 : kDllNames;
    EXPECT_EQ(LogCount("Statistic dump: "), nLines);
    EXPECT_EQ(LogCount("Statistic dump: Ok conn attempts = 1"), GetParam() == Transport::Tcp ? 1u : 0u);
    EXPECT_EQ(LogCount("Statistic dump: n/a"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Statistics, ::testing::Values(Transport::Tcp, Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

class StatisticsSlow : public CRequestsTest {};

TEST_F(StatisticsSlow, ATimedOutRequestCountsInBothTimeOutCounters)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS TimeOut=300"}}));
    int16_t nChannel = 0;
    int16_t nUnit = OpenAndBind(nChannel);
    plcsim::Fault drop;
    drop.eKind = plcsim::FaultKind::Drop;
    // The fault is limited to the data area's index group, so the read runs into the 300 ms
    // time-out while requests to other groups are still answered.
    drop.match.dwIndexGroup = plcsim::kDataAreaGroup;
    m_pSim->AddFault(drop);
    EXPECT_EQ(ErrorOf(m_engine.Read(Tag(nChannel, nUnit, kOidA))), 32u);
    DCB* pDcb = m_engine.GetStatistics(nChannel, false);
    const StatisticsBlock* pBlock = reinterpret_cast<const StatisticsBlock*>(pDcb->Data);
    EXPECT_EQ(pBlock->anCounter[11], 1);
    EXPECT_EQ(pBlock->adwGeneral[0], 1u);
}

TEST_F(StatisticsSlow, RatesAreTheTalliesOfAFullWindowAndTheDumpRequestIsReset)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS DumpKernel=1"}}));
    int16_t nChannel = 0;
    int16_t nUnit = OpenAndBind(nChannel);
    uint32_t dwStart = plat::MonotonicMs();
    std::vector<DCB*> vReads;
    host::TagRequest four = Tag(nChannel, nUnit, kOidC);
    // Four values per read keep the two rates apart: 250 * 4 = 1000 values in 10 s give 100 per
    // second, while 250 requests give at most 25.
    four.nUnitCount = 4;
    for (int i = 0; i < 250; ++i)
        vReads.push_back(Submit(kCmdRead, four));
    WaitAll(vReads);
    ASSERT_LT(plat::MonotonicMs() - dwStart, 8000u) << "the reads must fall in the first window";
    // The counters follow four 32-bit general words, so counter 3 is read at offset 16 + 4 * 3 =
    // 28.
    auto counter = [&](int n) {
        DCB* pDcb = m_engine.GetStatistics(nChannel, false);
        int32_t nValue;
        std::memcpy(&nValue, pDcb->Data + 16 + 4 * n, 4);
        return nValue;
    };
    // The rate stays 0 until its window has closed, so the first value other than 0 is the figure
    // for the window that holds the reads.
    ASSERT_TRUE(Eventually([&] { return counter(3) != 0; }, 12000));
    EXPECT_EQ(counter(3), 100) << "250 reads of 4 values in 10 s";
    EXPECT_GE(counter(4), 0);
    EXPECT_LE(counter(4), 25) << "at most one request per read";
    // The default of -1 keeps a missing entry from passing for the 0 that is waited for.
    ASSERT_TRUE(Eventually([&] { return VkGetProfileInt("ADS", "DumpKernel", -1) == 0; }, 8000))
        << "the channel that dumped writes DumpKernel back to 0 five checks later";
    EXPECT_EQ(LogCount("Statistic dump: DCB requests"), 1u);
}

} // namespace
} // namespace reqtest
