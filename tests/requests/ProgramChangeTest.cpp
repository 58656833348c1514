// Every kind of PLC program change through the real driver: an online change (the symbol
// version stays), a download, a restart with the same or an aliasing symbol version; with and
// without VerifySymbolVersion. With the guard no value is answered good from another variable and
// no write answered done lands elsewhere; without it the change is seen at the next check.
#include "tests/requests/RequestsFixture.h"

namespace reqtest {
namespace {

using plcsim::ChangeKind;

class ProgramChange : public CRequestsTest, public ::testing::WithParamInterface<Transport> {
protected:
    void Start(bool bGuarded, int nIntervalMs)
    {
        const std::string strInterval = std::to_string(nIntervalMs);
        StartDriver({GetParam(), {std::string("ADS VerifySymbolVersion=") + (bGuarded ? "1" : "0"),
                                  "ADS SymbolVersionCheckIdleInterval=" + strInterval,
                                  "ADS SymbolVersionCheckBusyInterval=" + strInterval}});
        if (!HasFatalFailure())
            m_nUnit = OpenAndBind(m_nChannel);
    }
    host::TagRequest Read(uint32_t dwOid) const { return Tag(m_nChannel, m_nUnit, dwOid); }
    void Change(ChangeKind eKind, int nShift, std::optional<uint8_t> byVersion = std::nullopt)
    {
        std::string strError;
        ASSERT_TRUE(m_pSim->ChangeProgram(851, {eKind, RotatedProgram(nShift), "rotated.st", byVersion}, strError))
            << strError;
    }
    // A value answered good must be the tag's own.
    void ExpectOwnValueIfGood(uint32_t dwOid, int32_t nValue)
    {
        DCB* pRead = m_engine.Read(Read(dwOid), 8000);
        if (ErrorOf(pRead) == 0) {
            EXPECT_EQ(Int32Of(pRead), nValue) << "OID " << std::hex << dwOid;
        }
    }
    bool ReadsRight()
    {
        return Int32Of(m_engine.Read(Read(kOidA), 4000)) == 11 && Int32Of(m_engine.Read(Read(kOidB), 4000)) == 22;
    }
    int16_t m_nChannel = 0;
    int16_t m_nUnit = 0;
};

// A change right after any request of a write and two reads: wherever it falls, a write answered
// 0 landed in W and a value answered 0 is its variable's. No periodic check is due: the guard
// alone keeps them right.
TEST_P(ProgramChange, WithTheGuardAChangeAfterAnyRequestNeverAliases)
{
    ASSERT_NO_FATAL_FAILURE(Start(true, 60000));
    int nShift = 0;
    plcsim::RequestMatch anyRequest;
    anyRequest.wAmsPort = 851;
    for (ChangeKind eKind : {ChangeKind::OnlineChange, ChangeKind::Download}) {
        for (uint64_t nAfter = 1; nAfter <= 6; ++nAfter) {
            SCOPED_TRACE((eKind == ChangeKind::OnlineChange ? "online change after request " : "download after request ") +
                         std::to_string(nAfter));
            std::string strError;
            ASSERT_TRUE(m_pSim->ChangeProgramAfter(anyRequest, nAfter, 851,
                                                   {eKind, RotatedProgram(++nShift), "rotated.st", std::nullopt}, strError))
                << strError;
            const int32_t nValue = int32_t(1000 + nShift);
            std::string strWasW = m_pSim->GetValueText(851, "MAIN.W").value_or("");
            DCB* pWrite = m_engine.Write(WriteTag(m_nChannel, m_nUnit, kOidW, nValue), 8000);
            EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), ErrorOf(pWrite) == 0 ? std::to_string(nValue) : strWasW);
            ExpectOwnValueIfGood(kOidA, 11);
            ExpectOwnValueIfGood(kOidB, 22);
            EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.A").value_or(""), "11") << "no write landed in A";
            EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.B").value_or(""), "22");
            EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.C").value_or(""), "33");
            if (nAfter <= 3) {
                EXPECT_EQ(m_pSim->PendingChanges(), 0u) << "the change was made";
            }
            m_pSim->ClearFaults();
        }
    }
    EXPECT_TRUE(ReadsRight());
}

// Without the guard an online change keeps the symbol version; the periodic check reads the
// online-change counter with it and loads the tables again.
TEST_P(ProgramChange, WithoutTheGuardAnOnlineChangeReloadsAtTheNextCheck)
{
    ASSERT_NO_FATAL_FAILURE(Start(false, 200));
    ASSERT_TRUE(ReadsRight());
    ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::OnlineChange, 1));
    EXPECT_TRUE(Eventually([&] { return ReadsRight(); }, 5000)) << "the tables follow the online change";
    EXPECT_NE(LogFind("DoSomeWork: Device Press: the online-change counter changed: loading the tables again"),
              std::string::npos);
}

// A restart with another program whose symbol version is that of the loaded tables: at once, or
// after counting from 1 again and one download (the library transport reconnects inside a
// request and tells the driver nothing). The compile time tells the programs apart.
TEST_P(ProgramChange, ARestartWithTheLoadedSymbolVersionIsSeen)
{
    struct Case {
        const char* pszName;
        bool bGuarded;
        bool bCountingAgain; // restarted at version - 1, then a download to the loaded version
    } aCases[] = {
        {"guarded, same version", true, false},
        {"guarded, counting again", true, true},
        {"unguarded, same version", false, false},
        {"unguarded, counting again", false, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_NO_FATAL_FAILURE(Start(c.bGuarded, 200));
        ASSERT_TRUE(ReadsRight());
        uint8_t byLoaded = m_pSim->SymbolVersion(851);
        if (c.bCountingAgain) {
            ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Restart, 0, uint8_t(byLoaded - 1)));
            ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Download, 1));
        } else {
            ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Restart, 1));
        }
        ASSERT_EQ(m_pSim->SymbolVersion(851), byLoaded);
        if (c.bGuarded) {
            for (int n = 0; n < 10; ++n) {
                ExpectOwnValueIfGood(kOidA, 11);
                ExpectOwnValueIfGood(kOidB, 22);
            }
        }
        EXPECT_TRUE(Eventually([&] { return ReadsRight(); }, 8000));
        Close(m_nChannel);
        m_engine.UnloadDriver();
        ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Download, 0));
    }
}

// An online change while the tables load, right after the symbol table was read: the tables are
// of the old layout and the identity read after the load is the new one, with the same table
// sizes. The load compares that identity with the one it began at and loads the tables again. A
// unit's first load begins before its tables tell where _AppInfo is: with the guard it reads
// _AppInfo by name first, so that the same holds there.
TEST_P(ProgramChange, AChangeWhileTheTablesLoadLoadsThemAgain)
{
    for (bool bFirstLoad : {false, true}) {
        SCOPED_TRACE(bFirstLoad ? "a unit's first load" : "a reload after a download");
        auto scheduleOnlineChange = [&] {
            std::string strError;
            ASSERT_TRUE(m_pSim->ChangeProgramAfter({851, 2, 0xF00B}, 1, 851,
                                                   {ChangeKind::OnlineChange, RotatedProgram(2), "rotated.st", std::nullopt},
                                                   strError))
                << strError;
        };
        size_t nLogFrom = 0;
        if (bFirstLoad) {
            ASSERT_NO_FATAL_FAILURE(scheduleOnlineChange());
            ASSERT_NO_FATAL_FAILURE(Start(true, 60000));
        } else {
            ASSERT_NO_FATAL_FAILURE(Start(true, 60000));
            ASSERT_TRUE(ReadsRight());
            nLogFrom = Log().size();
            ASSERT_NO_FATAL_FAILURE(scheduleOnlineChange());
            ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Download, 1)); // the guard sees it: the tables load
        }
        for (int n = 0; n < 10; ++n) {
            ExpectOwnValueIfGood(kOidA, 11);
            ExpectOwnValueIfGood(kOidB, 22);
        }
        EXPECT_EQ(m_pSim->PendingChanges(), 0u) << "the online change came during the load";
        EXPECT_TRUE(ReadsRight());
        if (!bFirstLoad) {
            EXPECT_NE(LogFind("DoSomeWork: Device Press: the online-change counter is not that of the tables just "
                              "loaded: loading them again from the PLC",
                              nLogFrom),
                      std::string::npos);
        }
        Close(m_nChannel);
        m_engine.UnloadDriver();
        ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Download, 0));
    }
}

// A restart forgets every variable handle and numbers them from the first again, and the library
// reconnects inside a request and tells nothing: the first tag to get a handle after it gets a
// number the driver still keeps for another tag. No write may reach a variable through it.
TEST_P(ProgramChange, AfterARestartNoWriteGoesThroughAHandleNumberGivenAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start(true, 60000));
    auto write = [&](uint32_t dwOid, int32_t nValue) {
        return ErrorOf(m_engine.Write(WriteTag(m_nChannel, m_nUnit, dwOid, nValue), 8000));
    };
    // The first load took handles of its own: a restart numbers them from the first again.
    ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Restart, 0));
    ASSERT_TRUE(Eventually([&] { return ReadsRight(); }, 8000));
    ASSERT_EQ(write(kOidA, 101), 0u); // A's handle is the first, B's the second
    ASSERT_EQ(write(kOidB, 202), 0u);
    ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Restart, 0)); // the same places: only the handles go
    // C gets the first number again (over TCP once the driver has connected anew).
    EXPECT_TRUE(Eventually([&] { return write(kOidC, 303) == 0; }, 8000));
    EXPECT_EQ(write(kOidA, 111), 0u);
    EXPECT_EQ(write(kOidB, 222), 0u);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.A").value_or(""), "111");
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.B").value_or(""), "222");
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.C").value_or(""), "303") << "no write for A or B landed in C";
    if (GetParam() == Transport::Dll) { // over TCP the new connection loaded the tables
        EXPECT_NE(LogFind("DoSomeWork: Device Press gave handle 0x"), std::string::npos);
    }
}

// A PLC without _AppInfo, restarted with a larger program of the same symbol version: the vendor
// library reconnects inside a request and tells nothing, but a request that failed as when the
// connection goes makes the next call compare the upload information, before any value.
class ProgramChangeWithoutAppInfo : public ProgramChange {
protected:
    ProgramChangeWithoutAppInfo() { m_bAppInfo = false; }
};

TEST_P(ProgramChangeWithoutAppInfo, AFailedRequestComparesTheUploadInformation)
{
    for (uint32_t dwError : {0x6u, 0x745u}) {
        SCOPED_TRACE(dwError);
        ASSERT_NO_FATAL_FAILURE(Start(false, 60000));
        ASSERT_TRUE(ReadsRight());
        EXPECT_NE(LogFind("DoSomeWork: Device Press publishes no TwinCAT_SystemInfoVarList._AppInfo.OnlineChangeCnt and AppTimestamp"),
                  std::string::npos);
        std::string strLarger = RotatedProgram(0);
        strLarger.insert(strLarger.find("    A :"), "    Pad : ARRAY [0..3] OF DINT := [4(-7)];\n");
        std::string strError;
        ASSERT_TRUE(m_pSim->ChangeProgram(851, {ChangeKind::Restart, strLarger, "larger.st", std::nullopt}, strError))
            << strError;
        plcsim::Fault fail;
        fail.eKind = plcsim::FaultKind::Error;
        fail.match = {851, 2, plcsim::kDataAreaGroup};
        fail.dwError = dwError;
        m_pSim->AddFault(fail);
        EXPECT_EQ(ErrorOf(m_engine.Read(Read(kOidA))), 32u);
        DCB* pA = m_engine.Read(Read(kOidA));
        EXPECT_EQ(ErrorOf(pA), 0u);
        EXPECT_EQ(Int32Of(pA), 11) << "read at A's place in the new program";
        EXPECT_NE(LogFind("DoSomeWork: Device Press: the upload information changed: loading the tables again"),
                  std::string::npos);
        Close(m_nChannel);
        m_engine.UnloadDriver();
        ASSERT_NO_FATAL_FAILURE(Change(ChangeKind::Download, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Library, ProgramChangeWithoutAppInfo, ::testing::Values(Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

INSTANTIATE_TEST_SUITE_P(Transports, ProgramChange, ::testing::Values(Transport::Tcp, Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

} // namespace
} // namespace reqtest
