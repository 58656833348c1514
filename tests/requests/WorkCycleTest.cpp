// The work cycle through the real driver: how queued reads and writes become batches, single
// requests and sum reads, what each refused or failed DCB is answered, and when the unit goes
// offline and the tables are loaded again.
#include "tests/requests/RequestsFixture.h"

#include <cstdio>

namespace reqtest {
namespace {

class WorkCycle : public CRequestsTest, public ::testing::WithParamInterface<Transport> {
protected:
    // These cases count and fault the sum reads of values; a PLC that publishes _AppInfo makes
    // the symbol check a sum read too (GuardTest).
    WorkCycle() { m_bAppInfo = false; }
    void SetUp() override
    {
        CRequestsTest::SetUp();
        if (!HasFatalFailure())
            StartDriver({GetParam(), {"ADS TimeOut=600", "ADS SymbolVersionCheckIdleInterval=300",
                                      "ADS SymbolVersionCheckBusyInterval=100"}});
        if (!HasFatalFailure())
            m_nUnit = OpenAndBind(m_nChannel);
    }
    host::TagRequest Read(uint32_t dwOid, int8_t nRawType = kRawInt32) const
    {
        return Tag(m_nChannel, m_nUnit, dwOid, nRawType);
    }
    int16_t m_nChannel = 0;
    int16_t m_nUnit = 0;
};

TEST_P(WorkCycle, WriteThenReadsTakesTwoCallsAndTheWriteGoesAlone)
{
    // While the cycle is held, the DCBs submitted below gather in the queue. Without the hold the
    // first could be served before the others arrive, and the batches would depend on timing.
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    // Taken once the hold is in place, so the differences further down count what the queued DCBs
    // cause and not the traffic of the start-up.
    uint64_t nSumReads = SumReads(), nWrites = DataWrites();
    // Searches begin at this position, so that equal lines written earlier in the log cannot
    // match.
    size_t nLogFrom = Log().size();
    DCB* pW = Submit(kCmdWrite, WriteTag(m_nChannel, m_nUnit, kOidW, 4711));
    DCB* pR1 = Submit(kCmdRead, Read(kOidA));
    DCB* pR2 = Submit(kCmdRead, Read(kOidB));
    WaitAll({pHold, pW, pR1, pR2});
    EXPECT_EQ(ErrorOf(pW), 0u);
    EXPECT_EQ(Int32Of(pR1), 11);
    EXPECT_EQ(Int32Of(pR2), 22);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), "4711");
    EXPECT_EQ(DataWrites() - nWrites, 1u);
    EXPECT_EQ(SumReads() - nSumReads, 1u) << "R1 and R2 in one sum read";
    size_t nWrite = LogFind("DCB single write req 'MAIN.W'", nLogFrom);
    // Items are numbered from 0 in the log: "req 1" is the second read of the batch, R2.
    size_t nSum = LogFind("DCB multiple read req 1 'MAIN.B'", nLogFrom);
    ASSERT_NE(nWrite, std::string::npos);
    ASSERT_NE(nSum, std::string::npos);
    EXPECT_LT(nWrite, nSum) << "the write is served first, alone";
}

// The counterpart of the test above. There the write heads the queue and is served first; here a
// read heads it, so the cycle collects reads past the write and R3 overtakes it.
TEST_P(WorkCycle, ReadsAroundAWriteAreGatheredAndTheWriteWaits)
{
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    uint64_t nSumReads = SumReads();
    size_t nLogFrom = Log().size();
    DCB* pR1 = Submit(kCmdRead, Read(kOidA));
    DCB* pR2 = Submit(kCmdRead, Read(kOidB));
    DCB* pW = Submit(kCmdWrite, WriteTag(m_nChannel, m_nUnit, kOidW, -5));
    DCB* pR3 = Submit(kCmdRead, Read(kOidC));
    WaitAll({pHold, pR1, pR2, pW, pR3});
    EXPECT_EQ(Int32Of(pR3), 33);
    EXPECT_EQ(ErrorOf(pW), 0u);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), "-5");
    // One sum read for three reads: had the write ended the gathering, R3 would have needed a
    // request of its own.
    EXPECT_EQ(SumReads() - nSumReads, 1u);
    size_t nThird = LogFind("DCB multiple read req 2 'MAIN.C'", nLogFrom);
    size_t nWrite = LogFind("DCB single write req 'MAIN.W'", nLogFrom);
    ASSERT_NE(nThird, std::string::npos) << "R3 joins R1 and R2";
    EXPECT_LT(nThird, nWrite);
}

TEST_P(WorkCycle, FortyReadsWithThirtyPerRequestTakeTwoSumReads)
{
    // The queue splits into 30 + 10 items, numbered 0 to 29 and 0 to 9.
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    uint64_t nSumReads = SumReads();
    size_t nLogFrom = Log().size();
    std::vector<DCB*> vReads;
    // Two variables alternate, so an answer that lands in a neighbour's DCB shows: even reads
    // expect 33, odd ones 22.
    for (int i = 0; i < 40; ++i)
        vReads.push_back(Submit(kCmdRead, Read(i % 2 ? kOidB : kOidC)));
    WaitAll({pHold});
    WaitAll(vReads);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(Int32Of(vReads[i]), i % 2 ? 22 : 33) << "read " << i;
    EXPECT_EQ(SumReads() - nSumReads, 2u);
    std::string strLog = Log().substr(nLogFrom);
    EXPECT_NE(strLog.find("DCB multiple read req 29 "), std::string::npos);
    EXPECT_EQ(strLog.find("DCB multiple read req 30 "), std::string::npos) << "no batch passes 30 items";
    EXPECT_NE(strLog.find("DCB multiple read req 9 "), std::string::npos);
}

TEST_P(WorkCycle, MissingTagsAreAnsweredInTheCallThatServesTheOthers)
{
    // The refused DCBs stand before and between the good ones, so the batch must be built across
    // them. If either ended the gathering, A and B would arrive in two sum reads.
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    uint64_t nSumReads = SumReads();
    DCB* pNotInProject = Submit(kCmdRead, Read(kOidNotInProject));
    DCB* pR1 = Submit(kCmdRead, Read(kOidA));
    DCB* pNotInPlc = Submit(kCmdRead, Read(kOidNotInPlc));
    DCB* pR2 = Submit(kCmdRead, Read(kOidB));
    WaitAll({pHold, pNotInProject, pR1, pNotInPlc, pR2});
    EXPECT_EQ(ErrorOf(pNotInProject), 32u);
    EXPECT_EQ(ErrorOf(pNotInPlc), 32u);
    EXPECT_EQ(Int32Of(pR1), 11);
    EXPECT_EQ(Int32Of(pR2), 22);
    EXPECT_EQ(SumReads() - nSumReads, 1u) << "the refused DCBs break no batch";
    // Both refusals are answered with 32, so the log reason is what tells them apart: one name is
    // absent from the project's data, the other is known there but absent from the PLC.
    EXPECT_NE(LogFind("(Reason: SymbolNameDoesNotExistInDBF)"), std::string::npos);
    EXPECT_NE(LogFind("(Reason: SymbolNameDoesNotExist: MAIN.NOTTHERE)"), std::string::npos);
}

TEST_P(WorkCycle, SymbolsOf1024BytesAreReadAndLargerOnesRefused)
{
    // The limit applies to the symbol's size in the PLC and not to what the host asks for: kOidBig
    // is read here as a plain 32-bit value and passes.
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    DCB* pText = Submit(kCmdRead, Read(kOidText1024, kRawString));
    DCB* pTooBig = Submit(kCmdRead, Read(kOidText1025, kRawString));
    DCB* pBig = Submit(kCmdRead, Read(kOidBig));
    WaitAll({pHold, pText, pTooBig, pBig});
    EXPECT_EQ(ErrorOf(pText), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(pText->Data), "one thousand and twenty-four");
    EXPECT_EQ(ErrorOf(pBig), 0u);
    EXPECT_EQ(ErrorOf(pTooBig), 32u);
    EXPECT_NE(LogFind("(Reason: TooBigDataBlock)"), std::string::npos);
}

TEST_P(WorkCycle, LargeSymbolsAreCutIntoSubBatchesBelowTheBufferSize)
{
    // Here the bytes set the limit, not the 30 items: nine responses take 9 * 1028 = 9252 bytes, a
    // tenth would make 10280, so 12 reads split into 9 + 3.
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    uint64_t nSumReads = SumReads();
    std::vector<DCB*> vReads;
    // 1028 bytes of response each: nine fit below 10224, the other three go in a second request.
    for (int i = 0; i < 12; ++i)
        vReads.push_back(Submit(kCmdRead, Read(kOidBig)));
    WaitAll({pHold});
    WaitAll(vReads);
    for (DCB* pDcb : vReads)
        EXPECT_EQ(ErrorOf(pDcb), 0u);
    EXPECT_EQ(SumReads() - nSumReads, 2u);
}

TEST_P(WorkCycle, AFailingItemFailsOnlyItsDcb)
{
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    plcsim::Fault fail;
    fail.eKind = plcsim::FaultKind::FailSumItem;
    // Command 9 is the one the sum reads use, and nItem counts from 0, so the fault hits R2 in the
    // middle of the batch while the request as a whole succeeds.
    fail.match.wCommand = 9;
    fail.nItem = 1;
    m_pSim->AddFault(fail);
    DCB* pR1 = Submit(kCmdRead, Read(kOidA));
    DCB* pR2 = Submit(kCmdRead, Read(kOidB));
    DCB* pR3 = Submit(kCmdRead, Read(kOidC));
    WaitAll({pHold, pR1, pR2, pR3});
    EXPECT_EQ(Int32Of(pR1), 11);
    EXPECT_EQ(ErrorOf(pR2), 32u);
    EXPECT_EQ(Int32Of(pR3), 33);
    EXPECT_NE(LogFind("(Reason: SingleReadRequestFailed)"), std::string::npos);
    // A single bad item is a matter of its tag; taking the unit offline for it would stop the
    // reads of the other tags as well.
    EXPECT_EQ(LogFind("is offline"), std::string::npos) << "the unit stays online";
}

TEST_P(WorkCycle, ATimeOutInASumReadFailsItsSubBatchAndLeavesTheRest)
{
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    plcsim::Fault drop;
    drop.eKind = plcsim::FaultKind::Drop;
    // The dropped request is the first sub-batch of the same 9 + 3 split as above, so its nine
    // reads wait out the 600 ms time-out together.
    drop.match.wCommand = 9;
    m_pSim->AddFault(drop);
    std::vector<DCB*> vReads;
    for (int i = 0; i < 12; ++i)
        vReads.push_back(Submit(kCmdRead, Read(kOidBig)));
    WaitAll({pHold});
    WaitAll(vReads);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(ErrorOf(vReads[i]), 32u) << "item " << i << " of the sub-batch that timed out";
    // Not answered in that call: over TCP the time-out ends the connection and the lost state
    // answers them; the vendor library keeps its connection and a later call reads them.
    const uint32_t dwRest = GetParam() == Transport::Tcp ? 23u : 0u;
    for (int i = 9; i < 12; ++i)
        EXPECT_EQ(ErrorOf(vReads[i]), dwRest) << "item " << i;
    // Item 8 is the ninth and last of the first sub-batch, which confirms where the cut between
    // the two expectations lies.
    EXPECT_NE(LogFind("DCB multiple read req 8 "), std::string::npos);
}

TEST_P(WorkCycle, ADcbCancelledDuringItsSumReadIsNotAnswered)
{
    plcsim::Fault delay;
    delay.eKind = plcsim::FaultKind::Delay;
    delay.match.wCommand = 9;
    // Shorter than the 600 ms time-out, so the sum read still succeeds, but long enough to cancel
    // R2 while its request is under way.
    delay.dwDelayMs = 300;
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit);
    m_pSim->AddFault(delay);
    uint64_t nSumReads = SumReads();
    DCB* pR1 = Submit(kCmdRead, Read(kOidA));
    DCB* pR2 = Submit(kCmdRead, Read(kOidB));
    DCB* pR3 = Submit(kCmdRead, Read(kOidC));
    // The count is cumulative, hence the baseline plus one. Once it is reached the batch has left
    // the driver with R2 in it; an earlier Cancel would just take R2 from the queue and test
    // something else.
    ASSERT_TRUE(m_pSim->WaitForRequests({851, 9, 0xF080}, nSumReads + 1, 5000));
    EXPECT_TRUE(m_engine.Cancel(pR2));
    // R2 is left out, as it gets no answer and waiting for it would fail the test.
    WaitAll({pHold, pR1, pR3});
    EXPECT_EQ(Int32Of(pR1), 11);
    EXPECT_EQ(Int32Of(pR3), 33);
    // R1 and R3 are answered by now; the pause gives a belated answer to R2 time to show.
    plat::SleepMs(100);
    EXPECT_FALSE(m_engine.IsAnswered(pR2));
}

TEST_P(WorkCycle, AnOfflineUnitLeavesItsReadsQueued)
{
    plcsim::Fault fail;
    fail.eKind = plcsim::FaultKind::Error;
    fail.match.wCommand = 2;
    fail.match.dwIndexGroup = 0xF008;
    // With -1 the fault stays in force until ClearFaults, so that each later check fails too and
    // the unit cannot come back online by itself.
    fail.nCount = -1;
    fail.dwError = 0x701;
    m_pSim->AddFault(fail);
    ASSERT_TRUE(Eventually([&] { return LogFind("Could not read Symbol Table -> Device Press is offline") != std::string::npos; }));
    DCB* pRead = Submit(kCmdRead, Read(kOidA));
    // Twice the idle check interval of 300 ms: the read has to stay unanswered across repeated
    // checks, neither served nor failed.
    plat::SleepMs(600);
    EXPECT_FALSE(m_engine.IsAnswered(pRead));
    // Nothing is submitted again after this. The read still in the queue must be answered once a
    // check succeeds and the unit is online.
    m_pSim->ClearFaults();
    ASSERT_TRUE(m_engine.WaitAnswer(pRead, 5000));
    EXPECT_EQ(Int32Of(pRead), 11);
    EXPECT_NE(LogFind("Read Symbol Table ok -> Device Press is online"), std::string::npos);
}

// A runtime that is not there (ADS 0x6, as after a reconnect) is asked again at the check
// interval, not in every pass.
TEST_P(WorkCycle, AnUnreachableRuntimeIsAskedAtItsCheckInterval)
{
    DCB* pInit = InitUnit(m_nChannel, "Ghost", 3, "852");
    ASSERT_TRUE(m_engine.IsAnswered(pInit));
    EXPECT_EQ(ErrorOf(pInit), 23u);
    plcsim::RequestMatch toGhost;
    toGhost.wAmsPort = 852;
    uint64_t nBefore = m_pSim->RequestCount(toGhost);
    plat::SleepMs(1000);
    uint64_t nAsked = m_pSim->RequestCount(toGhost) - nBefore;
    EXPECT_GE(nAsked, 2u);
    EXPECT_LE(nAsked, 8u) << "an idle interval of 300 ms; a pass is 20 ms";
}

TEST_P(WorkCycle, ANewConnectionLoadsTheTablesAgain)
{
    // Baselines for the upload-info and device-information requests, both of which were already
    // sent once when the unit was bound in SetUp.
    uint64_t nUploads = Requests(2, 0xF00F), nInfos = Requests(1);
    // The symbol version stays the same; what forces the load is the first cycle of a connection
    // (TCP) or of the connection thread (the vendor library: the port opened again).
    if (GetParam() == Transport::Tcp) {
        m_pSim->CloseConnections();
    } else {
        Close(m_nChannel);
        // Closing the channel ends the old binding, so both numbers are taken anew before the read
        // below uses them.
        m_nUnit = OpenAndBind(m_nChannel);
    }
    ASSERT_TRUE(Eventually([&] { return Requests(2, 0xF00F) > nUploads; }, 8000));
    EXPECT_GT(Requests(1), nInfos) << "device information is read again";
    // The upload-info request seen above marks the start of the load and not its end, so the read
    // gets up to 8 s.
    DCB* pRead = m_engine.Read(Read(kOidA), 8000);
    EXPECT_EQ(Int32Of(pRead), 11);
}

// The PLC's program changes while the host reads: the cache file serves an unchanged version,
// a new version is uploaded, and reads go on at the variables' new addresses.
class SymbolChange : public CRequestsTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(SymbolChange, TablesFollowTheSymbolVersionAndTheCacheServesAnUnchangedOne)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({GetParam(), {"ADS UseSymbolTableFileIfExisting=1", "ADS StoreSymbolTableFile=1",
                                                      "ADS SymbolVersionCheckBusyInterval=50",
                                                      "ADS SymbolVersionCheckIdleInterval=100"}}));
    int16_t nChannel = 0;
    int16_t nUnit = OpenAndBind(nChannel);
    EXPECT_EQ(Requests(2, 0xF00B), 1u) << "no cache file yet: the tables come from the PLC";
    // Written once the unit's queued reads are answered, not on the connect path.
    EXPECT_TRUE(Eventually([&] { return fs::exists(Folder() / "data" / "ADS" / (std::string(kNetId) + "_851.adr")); }, 8000));

    // A new connection (a new connection thread for the vendor library) forces a load: the
    // version is the same, so the cache file serves it.
    if (GetParam() == Transport::Tcp) {
        m_pSim->CloseConnections();
    } else {
        Close(nChannel);
        nUnit = OpenAndBind(nChannel);
    }
    ASSERT_TRUE(Eventually([&] { return LogCount("GetAdsSymbolTableAndDataTypesFromFile: Succeded") == 1; }, 8000));
    EXPECT_EQ(Requests(2, 0xF00B), 1u);

    // Z takes A's place; A and B move on and keep their values.
    std::string strError;
    const std::string strMoved = std::string(kProgram).replace(std::string(kProgram).find("A : DINT"), 0, "Z : DINT := 99;\n    ");
    ASSERT_TRUE(m_pSim->BumpSymbolVersion(851, strMoved, strError)) << strError;
    ASSERT_TRUE(Eventually([&] {
        m_engine.Read(Tag(nChannel, nUnit, kOidB), 2000); // the host goes on reading meanwhile
        return Requests(2, 0xF00B) == 2;
    }, 8000));
    EXPECT_NE(LogFind("GetAdsSymbolTableAndDataTypesFromFile: Failed (symbolversion was different"), std::string::npos);
    EXPECT_EQ(Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidA))), 11);
    EXPECT_EQ(Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidB))), 22);
    DCB* pWrite = m_engine.Write(WriteTag(nChannel, nUnit, kOidW, 8));
    EXPECT_EQ(ErrorOf(pWrite), 0u);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), "8");
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.Z").value_or(""), "99") << "the write went to W's new place";
}

// A PLC that now runs another program under the cached symbol version byte: the cache file
// holds the other program's upload information and is not used, the tables are uploaded, and
// each tag reads its own variable.
TEST_P(SymbolChange, ACacheFileOfAnotherProgramUnderTheSameVersionIsNotUsed)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({GetParam(), {"ADS UseSymbolTableFileIfExisting=1", "ADS StoreSymbolTableFile=1"}}));
    int16_t nChannel = 0;
    OpenAndBind(nChannel);
    const fs::path file = Folder() / "data" / "ADS" / (std::string(kNetId) + "_851.adr");
    ASSERT_TRUE(Eventually([&] { return fs::exists(file); }, 8000));
    Close(nChannel);

    // Z takes A's place; 256 bumps bring the version byte round to the cached one.
    uint8_t byVersion = m_pSim->SymbolVersion(851);
    std::string strError;
    const std::string strMoved = std::string(kProgram).replace(std::string(kProgram).find("A : DINT"), 0, "Z : DINT := 99;\n    ");
    ASSERT_TRUE(m_pSim->BumpSymbolVersion(851, strMoved, strError)) << strError;
    for (int n = 1; n < 256; ++n)
        ASSERT_TRUE(m_pSim->BumpSymbolVersion(851, std::nullopt, strError)) << strError;
    ASSERT_EQ(m_pSim->SymbolVersion(851), byVersion);

    uint64_t nUploads = Requests(2, 0xF00B);
    int16_t nUnit = OpenAndBind(nChannel);
    EXPECT_NE(LogFind("GetAdsSymbolTableAndDataTypesFromFile: Failed (upload information was different"), std::string::npos);
    EXPECT_EQ(Requests(2, 0xF00B), nUploads + 1) << "the tables come from the PLC";
    EXPECT_EQ(Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidA))), 11);
    EXPECT_EQ(Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidB))), 22);
}

INSTANTIATE_TEST_SUITE_P(Transports, SymbolChange, ::testing::Values(Transport::Tcp, Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

INSTANTIATE_TEST_SUITE_P(Transports, WorkCycle, ::testing::Values(Transport::Tcp, Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

// Per-port settings: MaxReadsPerRequest 0 makes every read a single read.
class WorkCycleSettings : public CRequestsTest {};

TEST_F(WorkCycleSettings, NoReadsPerRequestMakesEveryReadSingle)
{
    // The setting belongs to the PLC2 section, so the test opens that channel by name and binds
    // the unit itself.
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS.PLC2 MaxReadsPerRequest=0"}}));
    int16_t nChannel = Open("PLC2", 1);
    DCB* pInit = InitUnit(nChannel, "Press2", 2, "851");
    ASSERT_EQ(ErrorOf(pInit), 0u);
    DCB* pHold = HoldWorkCycle(nChannel, pInit->Unit);
    uint64_t nSumReads = SumReads(), nReads = DataReads();
    DCB* pR1 = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidA));
    DCB* pR2 = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidB));
    DCB* pR3 = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidC));
    WaitAll({pHold, pR1, pR2, pR3});
    EXPECT_EQ(Int32Of(pR3), 33);
    EXPECT_EQ(SumReads(), nSumReads);
    // One data read for each DCB although all three were queued together, and no sum read beside
    // them.
    EXPECT_EQ(DataReads() - nReads, 3u);
}

// The milliseconds of the day of the log line holding strText at or after nFrom; -1 when none.
int64_t LogLineMs(const std::string& strLog, const std::string& strText, size_t nFrom)
{
    size_t nAt = strLog.find(strText, nFrom);
    if (nAt == std::string::npos)
        return -1;
    size_t nLine = strLog.rfind('\n', nAt);
    nLine = nLine == std::string::npos ? 0 : nLine + 1;
    int nH = 0, nM = 0, nS = 0, nMs = 0; // "yyyy.mm.dd<TAB>hh:mm:ss.mmm<TAB>..."
    if (std::sscanf(strLog.c_str() + nLine, "%*d.%*d.%*d\t%d:%d:%d.%d", &nH, &nM, &nS, &nMs) != 4)
        return -1;
    return ((int64_t(nH) * 60 + nM) * 60 + nS) * 1000 + nMs;
}

// The tags of the next batch are resolved in the pause before it, not in front of its request:
// with one read per batch and a Delay of 300 ms, C's tag is resolved a pause before C is read (a
// slow machine only widens the gap; resolved in front of its request, the gap would be about 0).
TEST_F(WorkCycleSettings, TheNextBatchIsResolvedInThePauseBeforeIt)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS.PLC2 MaxReadsPerRequest=1", "ADS.PLC2 Delay=300"}}));
    int16_t nChannel = Open("PLC2", 1);
    DCB* pInit = InitUnit(nChannel, "Press2", 2, "851");
    ASSERT_EQ(ErrorOf(pInit), 0u);
    DCB* pHold = HoldWorkCycle(nChannel, pInit->Unit);
    size_t nLogFrom = Log().size();
    DCB* pB = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidB));
    DCB* pC = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidC));
    WaitAll({pHold, pB, pC});
    EXPECT_EQ(Int32Of(pB), 22);
    EXPECT_EQ(Int32Of(pC), 33);
    const std::string strLog = Log();
    int64_t nResolved = LogLineMs(strLog, "szSymbolName: MAIN.C -> Lookup ok", nLogFrom);
    int64_t nRead = LogLineMs(strLog, "DCB single read req 'MAIN.C'", nLogFrom);
    ASSERT_GE(nResolved, 0);
    ASSERT_GE(nRead, 0);
    EXPECT_GE(nRead - nResolved, 100) << "C was resolved in the cycle that read it";
    EXPECT_LT(LogFind("DCB single read req 'MAIN.B'", nLogFrom), LogFind("szSymbolName: MAIN.C -> Lookup ok", nLogFrom))
        << "no more than one batch ahead";
}

// On TCP a sum read's values are handed to the host while the next request is on its way; the
// last ones of a pass are handed over as the pause begins, not after it (2 s here).
TEST_F(WorkCycleSettings, ASumReadIsAnsweredInItsPassNotAfterThePause)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS.PLC2 Delay=2000"}}));
    int16_t nChannel = Open("PLC2", 1);
    DCB* pInit = InitUnit(nChannel, "Press2", 2, "851");
    ASSERT_EQ(ErrorOf(pInit), 0u);
    uint64_t nSumReads = SumReads();
    DCB* pB = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidB));
    DCB* pC = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidC));
    ASSERT_TRUE(m_pSim->WaitForRequests({851, 9, 0xF080}, nSumReads + 1, 5000));
    EXPECT_TRUE(m_engine.WaitAnswer(pB, 1000));
    EXPECT_TRUE(m_engine.WaitAnswer(pC, 1000));
    EXPECT_EQ(Int32Of(pB), 22);
    EXPECT_EQ(Int32Of(pC), 33);
}

// The pause begins by collecting each unit's next batch; a read cancelled after that, within the
// pause, is not read and not answered, and the batch takes the read behind it.
TEST_F(WorkCycleSettings, AReadCancelledAfterItWasCollectedAheadIsNotAnswered)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS.PLC2 MaxReadsPerRequest=1", "ADS.PLC2 Delay=1500"}}));
    int16_t nChannel = Open("PLC2", 1);
    DCB* pInit = InitUnit(nChannel, "Press2", 2, "851");
    ASSERT_EQ(ErrorOf(pInit), 0u);
    DCB* pA = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidA));
    DCB* pB = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidB));
    DCB* pC = Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidC));
    ASSERT_TRUE(m_engine.WaitAnswer(pA, 5000));
    plat::SleepMs(200); // within the pause that began with B collected ahead
    EXPECT_FALSE(m_engine.IsAnswered(pB));
    EXPECT_TRUE(m_engine.Cancel(pB));
    ASSERT_TRUE(m_engine.WaitAnswer(pC, 5000));
    EXPECT_EQ(Int32Of(pA), 11);
    EXPECT_EQ(Int32Of(pC), 33);
    plat::SleepMs(100);
    EXPECT_FALSE(m_engine.IsAnswered(pB));
}

// A PLC takes at most 500 sub-commands in one sum command (plcsim refuses more, as a PLC does):
// a batch is cut into sum reads of at most 500, the guard's item included.
TEST_F(WorkCycleSettings, NoSumReadCarriesMoreThanFiveHundredSubCommands)
{
    struct Case {
        const char* pszPort;
        const char* pszDevice;
        int16_t nNumber;
        bool bGuarded;
        int nReads;
    } aCases[] = {
        {"PLC1", "Press", 1, false, 860}, // MaxReadsPerRequest 900: 500 items, then 360
        {"PLC2", "Press2", 2, true, 500}, // 500 and the guard: 499 items and the version, then 1 and it
    };
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS.PLC1 MaxReadsPerRequest=900", "ADS.PLC2 MaxReadsPerRequest=500",
                                                          "ADS.PLC2 VerifySymbolVersion=1"}}));
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszPort);
        int16_t nChannel = Open(c.pszPort, 1);
        DCB* pInit = InitUnit(nChannel, c.pszDevice, c.nNumber, "851");
        ASSERT_EQ(ErrorOf(pInit), 0u);
        DCB* pHold = HoldWorkCycle(nChannel, pInit->Unit, 800, c.bGuarded);
        uint64_t nSumReads = SumReads();
        size_t nLogFrom = Log().size();
        std::vector<DCB*> vReads;
        for (int i = 0; i < c.nReads; ++i)
            vReads.push_back(Submit(kCmdRead, Tag(nChannel, pInit->Unit, kOidA)));
        WaitAll({pHold});
        WaitAll(vReads);
        for (int i = 0; i < c.nReads; ++i)
            ASSERT_EQ(ErrorOf(vReads[i]), 0u) << "read " << i;
        EXPECT_EQ(Int32Of(vReads.back()), 11);
        EXPECT_EQ(SumReads() - nSumReads, 2u);
        // 54 bytes of headers and head, 12 per sub-command.
        EXPECT_NE(LogFind("AdsTcpSend -> Sent 6054 bytes", nLogFrom), std::string::npos);
        Close(nChannel);
    }
    EXPECT_EQ(LogCount("OpenChannel: MaxReadsPerRequest 900: a PLC takes at most 500 sub-commands in one sum command"), 1u)
        << "traced once, at open";
}

} // namespace
} // namespace reqtest
