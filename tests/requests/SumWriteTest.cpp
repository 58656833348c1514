// SumWrites=1 through the real driver: a unit's queued writes go out in ADS sum writes, each DCB
// answered with its own item's result, two writes of one tag never in one sum write, and with the
// guard on the items go by variable handles.
#include "tests/requests/RequestsFixture.h"

namespace reqtest {
namespace {

constexpr uint32_t kIgSumWrite = 0xF081;

class SumWrites : public CRequestsTest, public ::testing::WithParamInterface<Transport> {
protected:
    void Start(std::vector<std::string> vIni)
    {
        vIni.insert(vIni.begin(), {"ADS TimeOut=600", "ADS SumWrites=1"});
        StartDriver({GetParam(), vIni});
        if (!HasFatalFailure())
            m_nUnit = OpenAndBind(m_nChannel);
    }
    DCB* Write(uint32_t dwOid, int32_t nValue) { return Submit(kCmdWrite, WriteTag(m_nChannel, m_nUnit, dwOid, nValue)); }
    std::string Held(const char* pszVariable) { return m_pSim->GetValueText(851, pszVariable).value_or("?"); }
    uint64_t SumWriteRequests() { return Requests(9, kIgSumWrite); }
    int16_t m_nChannel = 0;
    int16_t m_nUnit = 0;
};

TEST_P(SumWrites, QueuedWritesGoTogetherAndASecondWriteOfATagWaitsForTheFirst)
{
    Start({});
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    uint64_t nSums = SumWriteRequests(), nSingles = DataWrites();
    DCB* pA1 = Write(kOidA, 101);
    DCB* pB = Write(kOidB, 202);
    DCB* pC = Write(kOidC, 303);
    DCB* pA2 = Write(kOidA, 104); // must land after 101
    DCB* pW = Write(kOidW, 505);  // queued behind it, so it waits too
    WaitAll({pHold, pA1, pB, pC, pA2, pW});
    for (DCB* pDcb : {pA1, pB, pC, pA2, pW})
        EXPECT_EQ(ErrorOf(pDcb), 0u);
    EXPECT_EQ(Held("MAIN.A"), "104");
    EXPECT_EQ(Held("MAIN.B"), "202");
    EXPECT_EQ(Held("MAIN.C"), "303");
    EXPECT_EQ(Held("MAIN.W"), "505");
    EXPECT_EQ(SumWriteRequests() - nSums, 2u) << "A, B, C in one; A again and W in the next";
    EXPECT_EQ(DataWrites() - nSingles, 0u);
}

TEST_P(SumWrites, AFailingItemFailsOnlyItsDcbAndMaxWritesPerRequestCutsTheBatch)
{
    Start({"ADS MaxWritesPerRequest=2"});
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    plcsim::Fault fail;
    fail.eKind = plcsim::FaultKind::FailSumItem;
    fail.match = {851, 9, kIgSumWrite};
    fail.nItem = 1;
    m_pSim->AddFault(fail);
    uint64_t nSums = SumWriteRequests(), nSingles = DataWrites();
    DCB* pA = Write(kOidA, 7);
    DCB* pB = Write(kOidB, 8);
    DCB* pC = Write(kOidC, 9);
    WaitAll({pHold, pA, pB, pC});
    EXPECT_EQ(ErrorOf(pA), 0u);
    EXPECT_EQ(ErrorOf(pB), 32u);
    EXPECT_EQ(ErrorOf(pC), 0u);
    EXPECT_EQ(Held("MAIN.A"), "7");
    EXPECT_EQ(Held("MAIN.B"), "22") << "the failed item is not written";
    EXPECT_EQ(Held("MAIN.C"), "9");
    EXPECT_EQ(SumWriteRequests() - nSums, 1u) << "A and B; C alone in the next call";
    EXPECT_EQ(DataWrites() - nSingles, 1u);
    EXPECT_NE(LogFind("DoSomeWork: the write of 'MAIN.B' failed (0x710)"), std::string::npos);
}

TEST_P(SumWrites, WithTheGuardTheItemsGoByVariableHandles)
{
    Start({"ADS VerifySymbolVersion=1"});
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit, 400, true);
    uint64_t nSums = SumWriteRequests();
    DCB* pA = Write(kOidA, -1);
    DCB* pB = Write(kOidB, -2);
    WaitAll({pHold, pA, pB});
    EXPECT_EQ(ErrorOf(pA), 0u);
    EXPECT_EQ(ErrorOf(pB), 0u);
    EXPECT_EQ(Held("MAIN.A"), "-1");
    EXPECT_EQ(Held("MAIN.B"), "-2");
    EXPECT_EQ(SumWriteRequests() - nSums, 1u);
    EXPECT_EQ(m_pSim->OpenHandles(851), 2u) << "one handle per tag, kept";
    EXPECT_NE(LogFind("DCB sum write req 1 'MAIN.B', Grp:61445"), std::string::npos) << "0xF005: by handle";
}

TEST_P(SumWrites, AHandleThatFailsInASumWriteIsRenewedAfterACheckAndTheWriteLands)
{
    Start({"ADS VerifySymbolVersion=1"});
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit, 400, true);
    plcsim::Fault fail;
    fail.eKind = plcsim::FaultKind::FailSumItem;
    fail.match = {851, 9, kIgSumWrite};
    fail.nItem = 1;
    fail.dwError = plcsim::kErrSymbolVersionInvalid; // as a handle of an earlier download answers
    m_pSim->AddFault(fail);
    uint64_t nSums = SumWriteRequests();
    DCB* pA = Write(kOidA, 61);
    DCB* pB = Write(kOidB, 62);
    DCB* pC = Write(kOidC, 63);
    WaitAll({pHold, pA, pB, pC});
    for (DCB* pDcb : {pA, pB, pC})
        EXPECT_EQ(ErrorOf(pDcb), 0u);
    EXPECT_EQ(Held("MAIN.B"), "62") << "written again, with a new handle";
    EXPECT_EQ(Held("MAIN.A"), "61");
    EXPECT_EQ(Held("MAIN.C"), "63");
    EXPECT_EQ(SumWriteRequests() - nSums, 1u) << "B alone the second time";
    EXPECT_NE(LogFind("the handle of 'MAIN.B' failed in a sum write (0x711)"), std::string::npos);
    EXPECT_EQ(m_pSim->OpenHandles(851), 3u) << "B's failed handle went back";
}

// After a restart (handles forgotten, numbered from the first again) a sum write of A, with its
// kept handle, and C, whose new handle is the number A kept: A's item must not go to C.
TEST_P(SumWrites, AfterARestartNoItemGoesThroughAHandleNumberGivenAgain)
{
    if (GetParam() == Transport::Tcp)
        GTEST_SKIP() << "a new TCP connection loads the tables, which gives up every handle";
    // No read may come between the restart and the writes (its guard would see the restart): a
    // long Delay gathers the two writes queued at once into one batch.
    Start({"ADS VerifySymbolVersion=1", "ADS SymbolVersionCheckBusyInterval=60000", "ADS Delay=300"});
    auto restart = [&] {
        std::string strError;
        ASSERT_TRUE(m_pSim->ChangeProgram(851, {plcsim::ChangeKind::Restart, RotatedProgram(0), "same.st", std::nullopt},
                                          strError))
            << strError;
    };
    ASSERT_NO_FATAL_FAILURE(restart()); // the handles the first load took are forgotten
    DCB* pA = Write(kOidA, 1);          // A's handle is the first, B's the second
    DCB* pB = Write(kOidB, 2);
    WaitAll({pA, pB});
    ASSERT_NO_FATAL_FAILURE(restart());
    uint64_t nSums = SumWriteRequests();
    pA = Write(kOidA, 4);
    DCB* pC = Write(kOidC, 3);
    WaitAll({pA, pC});
    EXPECT_EQ(SumWriteRequests() - nSums, 1u) << "one sum write of A and C";
    EXPECT_EQ(ErrorOf(pA), 0u);
    EXPECT_EQ(ErrorOf(pC), 0u);
    EXPECT_EQ(Held("MAIN.A"), "4");
    EXPECT_EQ(Held("MAIN.C"), "3") << "A's item did not go to C";
}

INSTANTIATE_TEST_SUITE_P(Transports, SumWrites, ::testing::Values(Transport::Tcp, Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

} // namespace
} // namespace reqtest
