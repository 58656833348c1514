// VerifySymbolVersion through the real driver: the guard's items in every read, what a failing
// item does, and writes through variable handles with their fallbacks.
#include "tests/requests/RequestsFixture.h"

namespace reqtest {
namespace {

class Guard : public CRequestsTest, public ::testing::WithParamInterface<Transport> {
protected:
    // No periodic check: whatever keeps the values right here is the guard.
    void Start(std::vector<std::string> vIni = {})
    {
        vIni.insert(vIni.begin(), {"ADS VerifySymbolVersion=1", "ADS SymbolVersionCheckIdleInterval=60000",
                                   "ADS SymbolVersionCheckBusyInterval=60000"});
        StartDriver({GetParam(), std::move(vIni)});
        if (!HasFatalFailure())
            m_nUnit = OpenAndBind(m_nChannel);
    }
    host::TagRequest Read(uint32_t dwOid) const { return Tag(m_nChannel, m_nUnit, dwOid); }
    void Switch(int nShift)
    {
        std::string strError;
        ASSERT_TRUE(m_pSim->BumpSymbolVersion(851, RotatedProgram(nShift), strError)) << strError;
    }
    // Reads A and B in one batch, with a fault from that batch's sum read on.
    void ReadAAndB(const plcsim::Fault& fault, int32_t nA = 11, int32_t nB = 22)
    {
        DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit, 400, true);
        m_pSim->AddFault(fault);
        DCB* pA = Submit(kCmdRead, Read(kOidA));
        DCB* pB = Submit(kCmdRead, Read(kOidB));
        WaitAll({pHold, pA, pB});
        EXPECT_EQ(ErrorOf(pA), 0u);
        EXPECT_EQ(Int32Of(pA), nA);
        EXPECT_EQ(Int32Of(pB), nB);
    }
    int16_t m_nChannel = 0;
    int16_t m_nUnit = 0;
};

// A PLC that fails the guard's version item once, or for good: the batch is not answered from
// that sum read, and the item stays in the guard until it was refused three times in a row; the
// other items guard on meanwhile, and a reload tries the item again.
TEST_P(Guard, AFailingGuardItemHoldsItsBatchAndNeverTurnsTheGuardOff)
{
    const std::string strRefused = "DoSomeWork: Device Press refused the symbol version (0x745)";
    for (int nCount : {1, -1}) {
        SCOPED_TRACE(nCount);
        ASSERT_NO_FATAL_FAILURE(Start());
        size_t nLogFrom = Log().size();
        plcsim::Fault fail;
        fail.eKind = plcsim::FaultKind::FailSumGroup;
        fail.dwItemGroup = 0xF008;
        fail.dwError = 0x745;
        fail.nCount = nCount;
        ReadAAndB(fail);
        EXPECT_NE(LogFind("DoSomeWork: Device Press: the guard's items failed in a sum read (0x745): its 2 values are read again after a check",
                          nLogFrom), std::string::npos);
        std::string strLog = Log().substr(nLogFrom);
        EXPECT_NE(strLog.find(strRefused + ", 1 of 3 times in a row"), std::string::npos);
        EXPECT_EQ(strLog.find(strRefused + ", 3 of 3 times in a row: treated as not offered") != std::string::npos, nCount < 0);
        // A download with no periodic check due: only the guard sees it, by the version or, where
        // that is not offered, by the compile time. The tables load again, and with them the
        // version item is tried again.
        size_t nSwitchAt = Log().size();
        ASSERT_NO_FATAL_FAILURE(Switch(1));
        EXPECT_EQ(Int32Of(m_engine.Read(Read(kOidA))), 11) << "A's old place holds B now";
        if (nCount < 0) {
            EXPECT_NE(LogFind(strRefused + ", 1 of 3 times in a row", nSwitchAt), std::string::npos);
        }
        m_pSim->ClearFaults();
        Close(m_nChannel);
        m_engine.UnloadDriver();
        ASSERT_NO_FATAL_FAILURE(Switch(0));
    }
}

// Writes go through a variable handle, kept per tag; a download invalidates it, and the write
// gets a new one by name and lands in its variable at the new place.
TEST_P(Guard, WritesGoThroughHandlesThatFollowTheirVariable)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    uint64_t nHandles = Requests(9, 0xF003), nByHandle = Requests(3, 0xF005);
    EXPECT_EQ(ErrorOf(m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, 5))), 0u);
    EXPECT_EQ(ErrorOf(m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, 6))), 0u);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), "6");
    EXPECT_EQ(Requests(9, 0xF003) - nHandles, 1u) << "one handle for both writes";
    EXPECT_EQ(Requests(3, 0xF005) - nByHandle, 2u);
    EXPECT_EQ(DataWrites(), 0u) << "no write by offset";

    // W's old place holds C after the switch; the tables are not checked before the write.
    ASSERT_NO_FATAL_FAILURE(Switch(3));
    EXPECT_EQ(ErrorOf(m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, 8))), 0u);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), "8");
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.C").value_or(""), "33");
    EXPECT_NE(LogFind("DoSomeWork: the handle of 'MAIN.W' failed (0x711): after a check, a new handle by name"), std::string::npos);
    // The failed handle went back; W's new one is the only one the PLC holds.
    EXPECT_EQ(Int32Of(m_engine.Read(Read(kOidC))), 33);
    EXPECT_EQ(m_pSim->OpenHandles(851), 1u);
    // The tables load again (the reload tag): their handles go back.
    host::TagRequest reload = Tag(m_nChannel, m_nUnit, 0, kRawDigital, 0x16000000);
    reload.abData = {1};
    EXPECT_EQ(ErrorOf(m_engine.Write(reload)), 0u);
    EXPECT_TRUE(Eventually([&] { return LogFind("DoSomeWork: Device Press: 1 of 1 variable handles released") != std::string::npos; }, 5000));
    EXPECT_EQ(m_pSim->OpenHandles(851), 0u);

}

// A download that changes a variable's type invalidates its handle: the write waits for the
// tables of the new program and is converted for the new type, then goes out by a new handle.
TEST_P(Guard, AWriteAfterItsVariableChangedTypeIsConvertedForTheNewType)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string strSmallW = RotatedProgram(0);
    strSmallW.replace(strSmallW.find("W : DINT"), 8, "W : INT");
    struct Step {
        const std::string strProgram;
        int32_t nValue;
        const char* pszHeld;
    } aSteps[] = {
        {RotatedProgram(0), 5, "5"},
        {strSmallW, 8, "8"},                // DINT to INT
        {RotatedProgram(1), 70000, "70000"}, // INT to DINT: written as INT it would hold 32767
    };
    for (const Step& step : aSteps) {
        SCOPED_TRACE(step.nValue);
        std::string strError;
        if (step.nValue != 5) {
            ASSERT_TRUE(m_pSim->BumpSymbolVersion(851, step.strProgram, strError)) << strError;
        }
        EXPECT_EQ(ErrorOf(m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, step.nValue))), 0u);
        EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), step.pszHeld);
    }
}

// A PLC that refuses handles: the write is checked before and after in one sum read-write; one
// that refuses that too gets the plain write. Each is traced once.
TEST_P(Guard, APlcWithoutHandlesGetsCheckedOrPlainWrites)
{
    struct Case {
        std::vector<uint32_t> vRefusedGroups;
        const char* pszTrace;
        uint16_t wCommand; // of the write that lands
        uint32_t dwGroup;
    } aCases[] = {
        {{0xF003}, "DoSomeWork: Device Press refuses variable handles: writes are checked before and after in one sum read-write", 9, 0xF082},
        {{0xF003, 0xF082}, "DoSomeWork: Device Press refuses sum read-writes too: writes are made unchecked", 3, plcsim::kDataAreaGroup},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszTrace);
        ASSERT_NO_FATAL_FAILURE(Start());
        for (uint32_t dwGroup : c.vRefusedGroups) {
            plcsim::Fault refuse;
            refuse.eKind = plcsim::FaultKind::Error;
            refuse.match = {851, 9, dwGroup};
            refuse.dwError = plcsim::kErrServiceNotSupported;
            refuse.nCount = -1;
            m_pSim->AddFault(refuse);
        }
        uint64_t nWrites = Requests(c.wCommand, c.dwGroup);
        for (int32_t nValue : {41, 42}) {
            EXPECT_EQ(ErrorOf(m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, nValue))), 0u);
            EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), std::to_string(nValue));
        }
        EXPECT_EQ(Requests(c.wCommand, c.dwGroup) - nWrites, 2u);
        EXPECT_EQ(LogCount(c.pszTrace), 1u);
        m_pSim->ClearFaults();
        Close(m_nChannel);
        m_engine.UnloadDriver();
    }
}

// A checked write around which the program changed is not answered done.
TEST_P(Guard, ACheckedWriteAcrossAProgramChangeIsNotAnsweredDone)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    plcsim::Fault refuse;
    refuse.eKind = plcsim::FaultKind::Error;
    refuse.match = {851, 9, 0xF003};
    refuse.dwError = plcsim::kErrServiceNotSupported;
    refuse.nCount = -1;
    m_pSim->AddFault(refuse);
    ASSERT_NO_FATAL_FAILURE(Switch(3));
    DCB* pWrite = m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, 8));
    EXPECT_EQ(ErrorOf(pWrite), 32u) << "it went to W's old place, where C is now";
    EXPECT_NE(LogFind("DoSomeWork: Device Press: the layout could not be confirmed around the write of 'MAIN.W'"),
              std::string::npos);
    // After the check the next write lands.
    EXPECT_EQ(ErrorOf(m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, 9))), 0u);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), "9");
}

INSTANTIATE_TEST_SUITE_P(Transports, Guard, ::testing::Values(Transport::Tcp, Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

} // namespace
} // namespace reqtest
