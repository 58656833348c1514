// The DCB queues through the real driver: what AppendDCB refuses at once, the special tags the
// request timer answers from the unit record, unit initialisation and its answers, the expiry of
// waiting unit checks, and the host's cancel commands.
#include "tests/requests/RequestsFixture.h"

namespace reqtest {
namespace {

// Sends DCBs to the loaded driver through the host engine and checks the error code, data, log
// text or missing answer that results, with a simulated PLC at the far end. Start comes first in
// tests that need one bound unit: it fills the channel and unit fields from which their tag
// requests are built. Tests about binding itself call StartDriver and open their ports one by one.
// Where timing matters, a delay set in the simulator keeps the connection thread busy, so that
// DCBs submitted meanwhile are still queued when the test looks at them or cancels them.
class Queue : public CRequestsTest {
protected:
    // Extra ini lines replace the fixture's defaults of the same key. Callers wrap this in
    // ASSERT_NO_FATAL_FAILURE, because a fatal failure inside a helper does not end the test by
    // itself.
    void Start(std::vector<std::string> vIni = {})
    {
        StartDriver({Transport::Tcp, std::move(vIni)});
        // An ASSERT in StartDriver leaves only StartDriver, so without this check a port would be
        // opened on a driver that failed to load.
        if (!HasFatalFailure())
            m_nUnit = OpenAndBind(m_nChannel);
    }
    // A missing answer is a non-fatal failure, so the DCB comes back either way and the caller's
    // own checks still run.
    DCB* Call(int8_t nCmd, const host::TagRequest& r)
    {
        DCB* pDcb = m_engine.NewTagDcb(nCmd, r);
        EXPECT_TRUE(m_engine.Call(pDcb, 5000));
        return pDcb;
    }
    // Reads the 32-bit count at byte 16 of the statistics block, copied out because the packed DCB
    // gives no alignment. Tests compare two readings, which works only as long as the statistics
    // request is not counted itself.
    int32_t DcbRequests()
    {
        DCB* pStats = m_engine.GetStatistics(m_nChannel, false);
        int32_t n;
        std::memcpy(&n, pStats->Data + 16, 4);
        return n;
    }
    int16_t m_nChannel = 0;
    int16_t m_nUnit = 0;
};

TEST_F(Queue, SpecialTagsAreAnsweredFromTheUnitRecord)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    DCB* pVersion = Call(kCmdRead, Tag(m_nChannel, m_nUnit, 0, kRawString, 0x10000000));
    EXPECT_EQ(ErrorOf(pVersion), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(pVersion->Data), "v3.1.0 (Build 4024)");
    DCB* pName = Call(kCmdRead, Tag(m_nChannel, m_nUnit, 0, kRawString, 0x11000000));
    EXPECT_STREQ(reinterpret_cast<const char*>(pName->Data), "Plc30 App");
    DCB* pCount = Call(kCmdRead, Tag(m_nChannel, m_nUnit, 0, kRawInt32, 0x12000000));
    EXPECT_EQ(Int32Of(pCount), kProgramSymbols);
    for (uint32_t dwCode : {0x13000000u, 0x14000000u, 0x15000000u}) {
        DCB* pDcb = Call(kCmdRead, Tag(m_nChannel, m_nUnit, 0, kRawInt32, dwCode));
        EXPECT_EQ(ErrorOf(pDcb), 0u) << std::hex << dwCode;
    }
    DCB* pSize = Call(kCmdRead, Tag(m_nChannel, m_nUnit, 0, kRawInt32, 0x13000000));
    // Eight symbols with 30 bytes each make 240, and the names come on top, so the size must be
    // greater.
    EXPECT_GT(Int32Of(pSize), kProgramSymbols * 30) << "a symbol entry has a 30-byte head";
    DCB* pReload = Call(kCmdRead, Tag(m_nChannel, m_nUnit, 0, kRawDigital, 0x16000000));
    EXPECT_EQ(ErrorOf(pReload), 0u);
    EXPECT_EQ(pReload->Data[0], 0);
}

TEST_F(Queue, SpecialTagsOfTheWrongRawTypeAreAnswered24)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case { int8_t nCmd; uint32_t dwCode; int8_t nRawType; const char* pszReason; };
    const Case aCases[] = {
        {kCmdRead, 0x10000000, kRawInt32, "DeviceVersionBadDataType"},
        {kCmdRead, 0x11000000, kRawDigital, "DeviceNameBadDataType"},
        {kCmdRead, 0x12000000, kRawString, "SymbolCountBadDataType"},
        {kCmdRead, 0x13000000, kRawDigital, "SymbolSizeBadDataType"},
        {kCmdRead, 0x14000000, kRawString, "DataTypeCountBadDataType"},
        {kCmdRead, 0x15000000, kRawDigital, "DataTypeSizeBadDataType"},
        {kCmdRead, 0x16000000, kRawInt32, "SymbolReloadBadDataType"},
        {kCmdWrite, 0x16000000, kRawString, "SymbolReloadBadDataType"},
    };
    for (const Case& c : aCases) {
        DCB* pDcb = Call(c.nCmd, Tag(m_nChannel, m_nUnit, 0, c.nRawType, c.dwCode));
        EXPECT_EQ(ErrorOf(pDcb), 24u) << c.pszReason;
        EXPECT_NE(LogFind(std::string("(Reason: ") + c.pszReason + ")"), std::string::npos) << c.pszReason;
    }
}

TEST_F(Queue, WritingTheReloadTagReloadsTheTablesInTheNextCycle)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    uint64_t nUploads = Requests(2, 0xF00F);
    // The write and the first read back must both fall within these 600 ms. If the work cycle were
    // free, it could reload and clear the flag before the test saw it as 1.
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit, 600);
    host::TagRequest reload = Tag(m_nChannel, m_nUnit, 0, kRawDigital, 0x16000000);
    reload.abData = {1};
    DCB* pWrite = Call(kCmdWrite, reload);
    EXPECT_EQ(ErrorOf(pWrite), 0u);
    // The same request now serves as a read, so the written byte is taken out.
    reload.abData.clear();
    DCB* pBefore = Call(kCmdRead, reload);
    EXPECT_EQ(pBefore->Data[0], 1) << "asked for, and the cycle has not run";
    ASSERT_TRUE(m_engine.WaitAnswer(pHold));
    ASSERT_TRUE(Eventually([&] { return Requests(2, 0xF00F) > nUploads; }));
    // The simulator counts the upload request before the driver has finished with the reply, so
    // the flag may still be 1 here and has to be polled.
    ASSERT_TRUE(Eventually([&] {
        DCB* pAfter = Call(kCmdRead, reload);
        return pAfter->DriverError == 0 && pAfter->Data[0] == 0;
    }));
    // Counted only after the flag has fallen, so a second reload caused by the polling reads up to
    // then would show.
    EXPECT_EQ(Requests(2, 0xF00F), nUploads + 1) << "one reload for one request";
}

TEST_F(Queue, CommandsAndCodesThatAreNotServedAreAnsweredAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    int32_t nBefore = DcbRequests();
    struct Case { int8_t nCmd; int16_t nUnit; uint32_t dwCode; uint32_t dwError; };
    const Case aCases[] = {
        {kCmdRead, 0, 0x20000000, 15},       // no such unit type code
        {kCmdWrite, 0, 0x10000000, 15},      // the device version cannot be written
        {20, 0, kDataCode, 15},
        {21, 0, kDataCode, 15},
        {kCmdRead, 1, kDataCode, 33},        // a record unit initialisation never bound
        {kCmdRead, 3, kDataCode, 33},        // beyond the port's three records
        {kCmdRead, 30000, kDataCode, 33},
        {kCmdRead, -1, kDataCode, 33},
    };
    for (const Case& c : aCases) {
        // A 0 in the table stands for the unit bound by Start; other numbers are passed on as they
        // are. With three records the valid indexes are 0 to 2, so 3 is the first one outside.
        host::TagRequest r = Tag(m_nChannel, c.nUnit ? c.nUnit : m_nUnit, kOidA, kRawInt32, c.dwCode);
        DCB* pDcb = m_engine.NewTagDcb(c.nCmd, r);
        // Submit does not wait for the answer as Call does, so the check below fails if the driver
        // leaves the refusal to a later timer or thread.
        m_engine.Submit(pDcb);
        ASSERT_TRUE(m_engine.IsAnswered(pDcb)) << "answered before Driver returns: cmd " << int(c.nCmd);
        EXPECT_EQ(ErrorOf(pDcb), c.dwError) << "cmd " << int(c.nCmd) << " unit " << c.nUnit;
    }
    EXPECT_EQ(DcbRequests() - nBefore, int32_t(std::size(aCases))) << "refused DCBs count too";
}

TEST_F(Queue, InitUnitBindsSharesAndRefuses)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    int16_t nChannel = Open("PLC1", 3);
    DCB* pPress = InitUnit(nChannel, "Press", 1, "851");
    EXPECT_EQ(ErrorOf(pPress), 0u);
    // The same AMS port shares the record, whatever else the text holds after the number, and
    // an address beyond 16 bits names the AMS port of its low 16 bits.
    for (const char* pszAddress : {" 851", "851x", "+851", "66387"}) {
        DCB* pSame = InitUnit(nChannel, "Press", 1, pszAddress);
        EXPECT_EQ(ErrorOf(pSame), 0u) << pszAddress;
        EXPECT_EQ(pSame->Unit, pPress->Unit) << pszAddress;
    }
    // The project lists Press a second time under the server BACKUP, and that entry has to lead to
    // the record already bound.
    DCB* pBackup = InitUnit(nChannel, "Press", 1, "851", "backup");
    EXPECT_EQ(pBackup->Unit, pPress->Unit);
    // None of these texts starts with a number. They must not use up a record either, or Ghost
    // below would find none free and get 22 instead of 23.
    for (const char* pszAddress : {"", "abc", " -x"}) {
        DCB* pBad = InitUnit(nChannel, "Press", 1, pszAddress);
        EXPECT_EQ(ErrorOf(pBad), 22u) << "'" << pszAddress << "'";
    }
    // The project knows Ghost, but the simulator runs only AMS ports 851 and 853, so the failure
    // comes from the PLC side and not from the device lookup.
    DCB* pGhost = InitUnit(nChannel, "Ghost", 3, "852");
    EXPECT_EQ(ErrorOf(pGhost), 23u) << "no runtime on AMS port 852";
    EXPECT_NE(LogFind("(Reason: RequestHasFailed)"), std::string::npos);
    DCB* pStranger = InitUnit(nChannel, "Stranger", 9, "854");
    EXPECT_EQ(ErrorOf(pStranger), 33u);
    EXPECT_NE(LogFind("InitUnit -> Failed to find matching I/O device 'Stranger' in DBF's, IOServer: 'IOSERVER', AMSPort (Address): 854, Number: 9"),
              std::string::npos);
    // Press, Ghost and Stranger hold the three records: a unit answered with 23 or 33 keeps its
    // record. Other is a valid device and fails only for lack of room, so the order of these calls
    // matters.
    DCB* pOneTooMany = InitUnit(nChannel, "Other", 4, "853");
    EXPECT_EQ(ErrorOf(pOneTooMany), 22u) << "all three records are bound";
    EXPECT_NE(LogFind("InitUnit -> DoReply -> Failed to find matching I/O device 'Other' in DBF's, IOServer: 'IOSERVER', Number: 4"),
              std::string::npos);
}

TEST_F(Queue, CheckUnitAnswersTheStateOfTheUnitAndItsConnection)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(ErrorOf(Call(kCmdCheckUnit, Tag(m_nChannel, m_nUnit, 0))), 0u);
    // The failed initialisation still returns a usable unit index, and the check of that unit
    // repeats its error 23.
    DCB* pGhost = InitUnit(m_nChannel, "Ghost", 3, "852");
    EXPECT_EQ(ErrorOf(Call(kCmdCheckUnit, Tag(m_nChannel, pGhost->Unit, 0))), 23u);
    // New connections are refused before the old ones are closed; the other way round the driver
    // could reconnect in between.
    m_pSim->SetRefuse(plcsim::RefuseMode::NotListening);
    m_pSim->CloseConnections();
    ASSERT_TRUE(Eventually([&] { return ErrorOf(Call(kCmdCheckUnit, Tag(m_nChannel, m_nUnit, 0))) == 23; }));
    EXPECT_NE(LogFind("(Reason: ConnectionFailed)"), std::string::npos);
}

TEST_F(Queue, ADeviceMatchesOnlyItsOwnServerNumberAndPort)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    int16_t nChannel = Open("PLC1", 3);
    EXPECT_EQ(ErrorOf(InitUnit(nChannel, "Press", 1, "851", "ELSEWHERE")), 33u);
    int16_t nSecond = Open("PLC2", 3);
    // Press2 belongs to PLC2 and has number 2 in the project, so only the number is wrong here.
    EXPECT_EQ(ErrorOf(InitUnit(nSecond, "Press2", 7, "851")), 33u) << "number 7 is not Press2's";
}

TEST_F(Queue, AConfiguredUnitIsBoundOnOneChannelOnly)
{
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    int16_t nFirst = Open("PLC1", 3);
    int16_t nSecond = Open("PLC2", 3);
    EXPECT_EQ(ErrorOf(InitUnit(nFirst, "Press", 1, "851")), 0u);
    // This is the same error 33 as for an unknown device, so only the log lines checked below tell
    // the two cases apart.
    EXPECT_EQ(ErrorOf(InitUnit(nSecond, "Press", 1, "851")), 33u);
    EXPECT_NE(LogFind("InitUnit -> I/O device 'Press' (Number: 1) is already bound on port 'PLC1'"), std::string::npos);
    // The device was found: nothing says otherwise.
    EXPECT_EQ(LogFind("Failed to find matching I/O device 'Press'"), std::string::npos);
}

TEST_F(Queue, AUnitCheckThatWaitsTooLongIsAnswered21)
{
    // The request timeout of 5000 ms is longer than the 3000 ms delay, so neither it nor the PLC
    // can end the wait first; only the watch time of 400 ms can.
    ASSERT_NO_FATAL_FAILURE(StartDriver({Transport::Tcp, {"ADS WatchTime=400", "ADS TimeOut=5000"}}));
    plcsim::Fault delay;
    delay.eKind = plcsim::FaultKind::Delay;
    // The delay applies to AMS port 853 alone, the address of the device Other that is initialised
    // below.
    delay.match.wAmsPort = 853;
    delay.match.dwIndexGroup = 0xF008;
    delay.dwDelayMs = 3000;
    m_pSim->AddFault(delay);
    int16_t nChannel = Open("PLC1", 1);
    // Its data block is the device record alone: the queue keeps its own note of when it came.
    DCB* pInit = InitUnit(nChannel, "Other", 4, "853");
    ASSERT_TRUE(m_engine.IsAnswered(pInit));
    EXPECT_EQ(ErrorOf(pInit), 21u);
    // The limit lies below the 3000 ms delay, so an answer that had waited for the PLC would fail.
    EXPECT_LT(uint32_t(pInit->ElapsedTime), 2500u) << "300 ms and a timer period, not the PLC's 3 s";
    EXPECT_NE(LogFind("(Reason: WatchtimeTimeout)"), std::string::npos);
}

TEST_F(Queue, CancelUnitAndChannelTakeQueuedDcbsBackWithoutAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // While this read is held at the simulator, the three reads below stay queued, so the cancel
    // meets both queued DCBs and one in flight.
    DCB* pHold = HoldWorkCycle(m_nChannel, m_nUnit, 500);
    std::vector<DCB*> vReads;
    for (uint32_t dwOid : {kOidA, kOidB, kOidC})
        vReads.push_back(Submit(kCmdRead, Tag(m_nChannel, m_nUnit, dwOid)));
    DCB* pCancel = m_engine.NewDcb(kCmdCancelUnit, m_nChannel);
    pCancel->Unit = m_nUnit;
    ASSERT_TRUE(m_engine.Call(pCancel));
    EXPECT_EQ(ErrorOf(pCancel), 0u);
    vReads.push_back(pHold); // in flight: its batch entry is emptied as well
    for (DCB* pDcb : vReads) {
        // A cancelled DCB is handed back with Busy at 0 and the cancelled code, though it never
        // counts as answered.
        EXPECT_EQ(pDcb->BusyRef().load(), 0);
        EXPECT_EQ(GenericOf(pDcb), kGenericCancelled);
        m_engine.Release(pDcb); // an answer from now on is a breach
    }
    // This outlasts the 500 ms hold, so the late reply to the held read arrives and any DCB left
    // in a queue would be answered before the check.
    plat::SleepMs(700);
    for (DCB* pDcb : vReads)
        EXPECT_FALSE(m_engine.IsAnswered(pDcb));

    // CancelChannel takes a unit check and a read back alike; a Unit outside the records cancels
    // nothing and is answered.
    DCB* pHold2 = HoldWorkCycle(m_nChannel, m_nUnit, 500);
    DCB* pRead = Submit(kCmdRead, Tag(m_nChannel, m_nUnit, kOidA));
    DCB* pOutside = m_engine.NewDcb(kCmdCancelUnit, m_nChannel);
    pOutside->Unit = 77;
    ASSERT_TRUE(m_engine.Call(pOutside));
    // Busy is still 1, so the cancel for unit 77 was answered without touching the waiting read.
    EXPECT_EQ(pRead->BusyRef().load(), 1);
    DCB* pAll = m_engine.NewDcb(kCmdCancelChannel, m_nChannel);
    ASSERT_TRUE(m_engine.Call(pAll));
    for (DCB* pDcb : {pHold2, pRead}) {
        EXPECT_EQ(GenericOf(pDcb), kGenericCancelled);
        m_engine.Release(pDcb);
    }
    plat::SleepMs(700);
    EXPECT_FALSE(m_engine.IsAnswered(pHold2));
    EXPECT_FALSE(m_engine.IsAnswered(pRead));
}

// Cancelling a DCB that is in no queue any more must still succeed and overwrite its generic error
// with the cancelled code, and a second cancel of the same DCB must do so too.
TEST_F(Queue, CancelRequestOfAnAnsweredDcbStillReleasesIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    DCB* pRead = m_engine.Read(Tag(m_nChannel, m_nUnit, kOidA));
    ASSERT_TRUE(m_engine.IsAnswered(pRead));
    EXPECT_TRUE(m_engine.Cancel(pRead));
    pRead->Unit = 9999; // a Unit outside the records touches nothing
    ASSERT_TRUE(m_engine.Cancel(pRead));
    EXPECT_EQ(GenericOf(pRead), kGenericCancelled);
}

} // namespace
} // namespace reqtest
