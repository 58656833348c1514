// Faults a driver meets under load, through the real driver: a router that chatters instead of
// answering, an answer whose length cannot be true, a PLC program switch that moves every
// variable, a data type the driver cannot use, and settings at their limits.
#include "tests/requests/RequestsFixture.h"

#include <chrono>

namespace reqtest {
namespace {

using Clock = std::chrono::steady_clock;

class FaultsUnderLoad : public CRequestsTest, public ::testing::WithParamInterface<Transport> {
protected:
    void Start(std::vector<std::string> vIni)
    {
        StartDriver({GetParam(), std::move(vIni)});
        if (!HasFatalFailure())
            m_nUnit = OpenAndBind(m_nChannel);
    }
    host::TagRequest Read(uint32_t dwOid) const { return Tag(m_nChannel, m_nUnit, dwOid); }
    int16_t m_nChannel = 0;
    int16_t m_nUnit = 0;
};

TEST_P(FaultsUnderLoad, ARouterThatChattersDoesNotHoldARead)
{
    ASSERT_NO_FATAL_FAILURE(Start({"ADS TimeOut=1000"}));
    plcsim::Fault chatter;
    chatter.eKind = plcsim::FaultKind::Chatter;
    chatter.match.dwIndexGroup = plcsim::kDataAreaGroup;
    chatter.dwChatterEveryMs = 300;
    m_pSim->AddFault(chatter);
    auto start = Clock::now();
    DCB* pRead = Submit(kCmdRead, Read(kOidA));
    ASSERT_TRUE(m_engine.WaitAnswer(pRead, 15000)) << "held by frames that are not its answer";
    EXPECT_EQ(ErrorOf(pRead), 32u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "a time-out of 1000 ms";
}

// Values read across a program switch: with VerifySymbolVersion 0 the window shows (the tables
// are only checked every minute here), with 1 no value of the old offsets is answered as good.
class ProgramSwitch : public CRequestsTest, public ::testing::WithParamInterface<std::tuple<Transport, bool>> {};

TEST_P(ProgramSwitch, ReadsAndWritesAfterTheOffsetsMoved)
{
    auto [eTransport, bVerify] = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartDriver({eTransport, {"ADS SymbolVersionCheckIdleInterval=60000",
                                                      "ADS SymbolVersionCheckBusyInterval=60000",
                                                      std::string("ADS.PLC1 VerifySymbolVersion=") + (bVerify ? "1" : "0")}}));
    int16_t nChannel = 0;
    int16_t nUnit = OpenAndBind(nChannel);
    ASSERT_EQ(Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidA))), 11);
    std::string strError;
    auto Switch = [&](int nShift) { ASSERT_TRUE(m_pSim->BumpSymbolVersion(851, RotatedProgram(nShift), strError)) << strError; };

    // A single read: A's old place holds B now.
    Switch(1);
    DCB* pSingle = m_engine.Read(Tag(nChannel, nUnit, kOidA));
    EXPECT_EQ(ErrorOf(pSingle), 0u);
    EXPECT_EQ(Int32Of(pSingle), bVerify ? 11 : 22);

    // A sum read, collected while the program switches: B's and C's old places hold W and A.
    DCB* pHold = HoldWorkCycle(nChannel, nUnit, 400, bVerify);
    DCB* pB = Submit(kCmdRead, Tag(nChannel, nUnit, kOidB));
    DCB* pC = Submit(kCmdRead, Tag(nChannel, nUnit, kOidC));
    Switch(2);
    WaitAll({pHold, pB, pC});
    EXPECT_EQ(ErrorOf(pB), 0u);
    EXPECT_EQ(ErrorOf(pC), 0u);
    EXPECT_EQ(Int32Of(pB), bVerify ? 22 : 0);
    EXPECT_EQ(Int32Of(pC), bVerify ? 33 : 11);

    // A write: W's old place holds C now.
    Switch(3);
    EXPECT_EQ(ErrorOf(m_engine.Write(WriteTag(nChannel, nUnit, kOidW, 8))), 0u);
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.W").value_or(""), bVerify ? "8" : "0");
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.C").value_or(""), bVerify ? "33" : "8");
}

INSTANTIATE_TEST_SUITE_P(Transports, ProgramSwitch,
                         ::testing::Combine(::testing::Values(Transport::Tcp, Transport::Dll), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(TransportName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_Verified" : "_Unverified");
                         });

INSTANTIATE_TEST_SUITE_P(Transports, FaultsUnderLoad, ::testing::Values(Transport::Tcp, Transport::Dll),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

// Faults of the driver's own TCP transport and of settings, shown on one transport.
class FaultsOfTheTransport : public CRequestsTest {};

TEST_F(FaultsOfTheTransport, AnImpossibleLengthEndsTheConnectionAtOnce)
{
    // The next request would otherwise wait its whole time-out before the connection closes.
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS TimeOut=20000", "ADS WatchTime=500"}}));
    int16_t nChannel = 0;
    int16_t nUnit = OpenAndBind(nChannel);
    plcsim::Fault lie;
    lie.eKind = plcsim::FaultKind::LyingLength;
    lie.match.dwIndexGroup = plcsim::kDataAreaGroup;
    m_pSim->AddFault(lie);
    auto start = Clock::now();
    EXPECT_EQ(ErrorOf(m_engine.Read(Tag(nChannel, nUnit, kOidA))), 32u);
    EXPECT_TRUE(Eventually([&] { return m_pSim->AcceptedConnections() >= 2; }, 10000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << "one WatchTime, not the time-out";
    EXPECT_TRUE(Eventually([&] { return Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidA), 2000)) == 11; }, 8000));
}

TEST_F(FaultsOfTheTransport, AWatchTimeOfZeroLetsAUnitCheckWait)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS WatchTime=0"}}));
    int16_t nChannel = Open("PLC1", 3);
    DCB* pInit = InitUnit(nChannel, "Press", 1, "851");
    ASSERT_TRUE(m_engine.IsAnswered(pInit));
    EXPECT_EQ(ErrorOf(pInit), 0u) << "ended at once by a limit of 0 ms";
}

TEST_F(FaultsOfTheTransport, ATypeOfTenDimensionsFailsOnlyItsOwnTags)
{
    // The project's tag NotInPlc names MAIN.NotThere: here an array of ten dimensions.
    std::string strProgram = kProgram;
    strProgram.insert(strProgram.find("END_VAR"),
                      "    NotThere : ARRAY [0..1,0..1,0..1,0..1,0..1,0..1,0..1,0..1,0..1,0..1] OF SINT;\n");
    m_pSim->Stop();
    plcsim::SimConfig config;
    config.strNetId = kNetId;
    config.runtimes.push_back({851, strProgram});
    std::string strError;
    m_pSim = plcsim::PlcSim::Start(config, strError);
    ASSERT_TRUE(m_pSim) << strError;
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    int16_t nChannel = 0;
    int16_t nUnit = OpenAndBind(nChannel);
    EXPECT_EQ(Int32Of(m_engine.Read(Tag(nChannel, nUnit, kOidA))), 11) << "the rest of the device works";
    EXPECT_EQ(ErrorOf(m_engine.Read(Tag(nChannel, nUnit, kOidNotInPlc))), 32u);
    EXPECT_NE(LogFind("(Reason: SymbolNameDoesNotExist: MAIN.NOTTHERE)"), std::string::npos);
}

} // namespace
} // namespace reqtest
