// The real driver library through the host engine: the dispatch of every command code without an
// open channel, DriverInfo's bytes, DoReply's answer, InitBoards' reports, and the start-up lines
// and TraceLevel texts in an ADS.log the driver wrote.
#include "ads/Channel.h"
#include "hostif/HostAbi.h"
#include "host/EngineTesting.h"
#include "host/HostCallback.h"
#include "tests/driver/DriverTestSupport.h"

#include "AdsVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The project here has no tables: start-up is not to wait for each of them.
constexpr const char* kBaseSettings = "[ADS]\nDriverType=TCP\nTraceToLogFile=1\nDatabaseOpenRetries=-1\n";

// Fixture for tests that run the driver inside the base class's engine. A test calls Start, sends
// DCBs through m_engine, then checks the answers, the operator boxes or the log. Each test gets a
// new fixture and so its own folder.
class DriverTest : public host::CEngineTest {
protected:
    // Loads the driver with these settings after the base ones and sends Startup; start-up's own
    // operator boxes (the project here has no tables) are forgotten.
    void Start(const std::string& strSettings = "")
    {
        // kBaseSettings ends inside [ADS], so strSettings adds keys to that section, while RUN
        // goes ahead of it into [VKEDIT]. The file has to be there before Startup reads it.
        m_project.WriteSettings(kBaseSettings + strSettings, "RUN=" + m_project.Folder().string() + "\n");
        ASSERT_TRUE(m_engine.LoadDriver("ADS")) << m_engine.LoadError();
        ASSERT_NE(m_engine.Startup(), nullptr);
        // Has to come after Startup: later checks compare the whole list of boxes with one text or
        // with none.
        VkTestReset();
    }
    std::vector<std::string> LogLines() { return drvtest::ReadLines(m_project.LogPath()); }

    drvtest::TempProject m_project{"driver"};
};

// Result fields filled with junk, so that the test sees the dispatcher clear them.
DCB* JunkDcb(host::CEngine& engine, int8_t nCmd, int16_t nChannel)
{
    DCB* pDcb = engine.NewDcb(nCmd, nChannel);
    // Three different values, none of them an expected result, so a field left as it was fails its
    // comparison.
    pDcb->GenericError = 0x1111;
    pDcb->ErrorDetail = 0x2222;
    pDcb->DriverError = 0x33333333;
    return pDcb;
}

TEST_F(DriverTest, CommandsOnAPortThatIsNotOpenAreAnswered18)
{
    Start();
    // SetTrace (15) too, but without a call of its DoneCallback, the trace callback (DispatchTest).
    const int8_t kChannelCommands[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 17, 20, 21, 23, 30, 35, 37, 100, 127, -3, -128};
    for (int8_t nCmd : kChannelCommands) {
        DCB* pDcb = JunkDcb(m_engine, nCmd, 0);
        m_engine.Submit(pDcb);
        ASSERT_TRUE(m_engine.IsAnswered(pDcb)) << "command " << int(nCmd) << " is answered before Driver returns";
        const host::AnswerRecord answer = m_engine.Answer(pDcb);
        EXPECT_EQ(answer.nAnswers, 1) << "command " << int(nCmd);
        EXPECT_EQ(+answer.atAnswer.DriverError, kErrNoChannel) << "command " << int(nCmd);
        EXPECT_EQ(+answer.atAnswer.GenericError, kGenericDriverError) << "command " << int(nCmd);
        EXPECT_EQ(+answer.atAnswer.ErrorDetail, 0) << "command " << int(nCmd);
        EXPECT_TRUE(answer.bBusyClear) << "command " << int(nCmd);
    }
    // Cut to a byte, 256 would turn into channel 0 and 300 into 44, and a negative value would
    // index before an array's start; each must get the plain error answer instead.
    for (int16_t nChannel : {int16_t(-1), int16_t(255), int16_t(256), int16_t(300), int16_t(-32768)}) {
        DCB* pDcb = JunkDcb(m_engine, kCmdAcknowledge, nChannel);
        ASSERT_TRUE(m_engine.Call(pDcb)) << "channel " << nChannel;
        EXPECT_EQ(+pDcb->DriverError, kErrNoChannel) << "channel " << nChannel;
    }
    // Every error answer went through the host's translation, with GenericError already 0x2008.
    const std::vector<host::Translation> vTranslations = host::Translations();
    // One translation for each DCB: 23 commands and 5 channel values make 28. The 5 has to follow
    // the list of channels above.
    ASSERT_EQ(vTranslations.size(), std::size(kChannelCommands) + 5);
    for (const host::Translation& t : vTranslations)
        EXPECT_EQ(+t.atTranslation.GenericError, kGenericDriverError);
}

TEST_F(DriverTest, CommandsWithoutAChannelAreServedOnAnyChannelValue)
{
    Start();
    for (int16_t nChannel : {int16_t(0), int16_t(300), int16_t(-5)}) {
        DCB* pText = JunkDcb(m_engine, kCmdGetText, nChannel);
        std::memset(pText->Data, 'x', 16);
        ASSERT_TRUE(m_engine.Call(pText));
        EXPECT_EQ(pText->Data[0], 0) << "GetText writes an empty text";
        EXPECT_EQ(+pText->DriverError, 0u);
        EXPECT_EQ(+pText->GenericError, 0);
        EXPECT_EQ(+pText->ErrorDetail, 0);

        DCB* pInfo = JunkDcb(m_engine, kCmdGetDriverInfo, nChannel);
        ASSERT_TRUE(m_engine.Call(pInfo));
        const DriverInfo* pDriverInfo = nullptr;
        // Data carries the address of the DriverInfo, not the structure, so only a pointer's width
        // is copied out.
        std::memcpy(&pDriverInfo, pInfo->Data, sizeof pDriverInfo);
        ASSERT_NE(pDriverInfo, nullptr);
        EXPECT_EQ(+pDriverInfo->nTimeOut, 10000);
        EXPECT_STREQ(pDriverInfo->szName, "ADS");
        EXPECT_EQ(+pInfo->DriverError, 0u);
    }
    // 19, 22 and 36 end inside Driver, still busy and unanswered, whatever the channel.
    for (int8_t nCmd : {int8_t(19), int8_t(22), int8_t(36)}) {
        DCB* pDcb = JunkDcb(m_engine, nCmd, 0);
        // Submit and not Call, because no answer is expected. GenericError is 0 afterwards: the
        // junk is cleared even for a command that stays unanswered.
        m_engine.Submit(pDcb);
        EXPECT_FALSE(m_engine.IsAnswered(pDcb)) << "command " << int(nCmd);
        EXPECT_EQ(pDcb->BusyRef().load(), 1) << "command " << int(nCmd);
        EXPECT_EQ(+pDcb->GenericError, 0) << "command " << int(nCmd);
        m_engine.Release(pDcb);
    }
    EXPECT_TRUE(host::Translations().empty());
}

TEST_F(DriverTest, DriverInfoHasItsExactBytes)
{
    Start();
    const DriverInfo* pInfo = m_engine.GetDriverInfo();
    ASSERT_NE(pInfo, nullptr);
    // Bytes that no put touches are expected to be zero, such as the gaps at 0x10 to 0x13 and 0x18
    // to 0x1B and the space after each text.
    uint8_t abExpected[128] = {};
    // Writes the value low byte first: 10000 is 0x2710, so put(0x16, 10000, 2) stores 0x10 at 0x16
    // and 0x27 at 0x17.
    auto put = [&](size_t nOffset, uint32_t dwValue, size_t nWidth) {
        for (size_t i = 0; i < nWidth; ++i)
            abExpected[nOffset + i] = static_cast<uint8_t>(dwValue >> (8 * i));
    };
    put(0x00, 2, 2);
    put(0x02, kChannelBlockSize, 4);
    put(0x06, kUnitBlockSize, 4);
    put(0x0A, 256, 2);
    put(0x0C, 30, 2);
    put(0x0E, 256, 2);
    put(0x14, 20, 2);
    put(0x16, 10000, 2);
    put(0x1C, 45000, 4);
    std::memcpy(abExpected + 0x20, "ADS Driver v1.00.00.00034 ", 26);
    std::memcpy(abExpected + 0x60, "ADS", 3);
    EXPECT_EQ(std::vector<uint8_t>(abExpected, abExpected + 128),
              std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(pInfo), reinterpret_cast<const uint8_t*>(pInfo) + 128));
    // The comparison above takes both sizes from the constants and would follow a change to them;
    // here the 32-bit layout is held to fixed numbers.
    if (kHostAbi32) {
        EXPECT_EQ(+pInfo->dwChannelSize, 33201u);
        EXPECT_EQ(+pInfo->dwUnitSize, 604u);
    }
}

TEST_F(DriverTest, DoneCallbackSeesBusyClearAndTheElapsedTime)
{
    Start();
    // A command without a channel measures from whatever the host stamped.
    DCB* pText = m_engine.NewDcb(kCmdGetText);
    // The field goes in as a start stamp and comes back as a duration: a stamp 1500 before the
    // clock must give at least 1500. The upper bound leaves room for a slow run.
    pText->ElapsedTime = static_cast<uint32_t>(host::HostCallback(4)) - 1500;
    ASSERT_TRUE(m_engine.Call(pText));
    host::AnswerRecord answer = m_engine.Answer(pText);
    EXPECT_TRUE(answer.bBusyClear);
    EXPECT_EQ(+answer.atAnswer.Busy, 0);
    EXPECT_GE(+answer.atAnswer.ElapsedTime, 1500u);
    EXPECT_LT(+answer.atAnswer.ElapsedTime, 1500u + 60000u);

    // A channel command is stamped with the host's clock on entry.
    DCB* pAck = m_engine.NewDcb(kCmdAcknowledge, 7);
    // A stamp that must not survive: if it were kept, the duration would be counted from it.
    // Channel 7 was not opened, so the stamping cannot depend on an open channel.
    pAck->ElapsedTime = 123456789;
    ASSERT_TRUE(m_engine.Call(pAck));
    answer = m_engine.Answer(pAck);
    EXPECT_TRUE(answer.bBusyClear);
    EXPECT_LT(+answer.atAnswer.ElapsedTime, 60000u);
}

// Fixture for InitBoards, which gets a server name, boards as server, name and driver, and ports
// as server, name and board. The tests check its result, the mark of each board, the report and
// which ports can be opened afterwards.
class InitBoardsTest : public DriverTest {
protected:
    static std::vector<host::PortSpec> Ports(const char* pszBoard, int nCount)
    {
        std::vector<host::PortSpec> vPorts;
        for (int i = 1; i <= nCount; ++i)
            vPorts.push_back({"IOSRV", "PLC" + std::to_string(i), pszBoard});
        return vPorts;
    }
    // The slot of a taken port opens past the slot check (whatever else it lacks); an untaken one
    // is answered 17.
    bool IsPortTaken(const std::string& strPort)
    {
        host::OpenedPort port = m_engine.OpenPort(strPort, 1);
        // Without a DCB the function returns false, which would read as an untaken port; this
        // check fails the test in that case.
        EXPECT_TRUE(port.pDcb && m_engine.IsAnswered(port.pDcb)) << strPort;
        return port.pDcb && port.pDcb->DriverError != kErrNoSlot;
    }
    void ExpectReport(const std::string& strText)
    {
        EXPECT_EQ(host::BoxTexts(), std::vector<std::string>{strText});
        // The driver is still loaded here, so the line has to be in the file already and not wait
        // for the shutdown.
        EXPECT_TRUE(drvtest::HasLineWithText(LogLines(), strText)) << strText;
    }
};

TEST_F(InitBoardsTest, TakesTheBoardOfThisDriverAndItsPorts)
{
    Start();
    // Each entry left out fails one condition: B2 has another driver, B3 another server, P3
    // belongs to B2, P4 has the right board but the wrong server, and P5 names no listed board.
    // The mixed case in PLC1's entry and in "ads" must not matter.
    const host::BoardsResult result = m_engine.InitBoards(
        "IOSRV",
        {{"IOSRV", "BOARD1", "ads"}, {"IOSRV", "B2", "OTHER"}, {"OTHERSRV", "B3", "ADS"}},
        {{"iosrv", "PLC1", "board1"}, {"IOSRV", "PLC2", "BOARD1"}, {"IOSRV", "P3", "B2"},
         {"OTHERSRV", "P4", "BOARD1"}, {"IOSRV", "P5", "NOBOARD"}});
    EXPECT_EQ(result.wGenericError, 0);
    EXPECT_EQ(result.abTaken, (std::vector<uint8_t>{1, 0, 0}));
    EXPECT_TRUE(host::BoxTexts().empty());
    EXPECT_TRUE(IsPortTaken("PLC1"));
    EXPECT_TRUE(IsPortTaken("plc2"));
    for (const char* pszPort : {"P3", "P4", "P5"})
        EXPECT_FALSE(IsPortTaken(pszPort)) << pszPort;
}

TEST_F(InitBoardsTest, ASecondBoardFailsBeforeAnyPortIsTaken)
{
    Start();
    const host::BoardsResult result = m_engine.InitBoards(
        "IOSRV", {{"IOSRV", "B1", "ADS"}, {"IOSRV", "B2", "ADS"}}, Ports("B1", 2));
    EXPECT_EQ(result.wGenericError, 1);
    // The first board keeps its mark although the call fails. Its ports stay untaken, because the
    // count of boards is checked before them.
    EXPECT_EQ(result.abTaken, (std::vector<uint8_t>{1, 0}));
    ExpectReport("More than 1 ADS boards defined");
    EXPECT_FALSE(IsPortTaken("PLC1"));
}

TEST_F(InitBoardsTest, ALaterInitBoardsFailsAtItsBoard)
{
    Start();
    ASSERT_EQ(m_engine.InitBoards("IOSRV", {{"IOSRV", "B1", "ADS"}}, Ports("B1", 1)).wGenericError, 0);
    // The board taken by the first call still counts, so even the same name is one too many.
    const host::BoardsResult again = m_engine.InitBoards("IOSRV", {{"IOSRV", "B1", "ADS"}}, Ports("B1", 1));
    EXPECT_EQ(again.wGenericError, 1);
    EXPECT_EQ(again.abTaken, std::vector<uint8_t>{0});
    ExpectReport("More than 1 ADS boards defined");
}

TEST_F(InitBoardsTest, NoPortTakenFails)
{
    Start();
    const host::BoardsResult result = m_engine.InitBoards("IOSRV", {{"IOSRV", "B1", "ADS"}}, Ports("OTHER", 3));
    EXPECT_EQ(result.wGenericError, 1);
    EXPECT_EQ(result.abTaken, std::vector<uint8_t>{1});
    ExpectReport("ADS Card: No Port configured");
}

TEST_F(InitBoardsTest, The257thPortFailsAndTheFirst256AreKept)
{
    Start();
    const host::BoardsResult result = m_engine.InitBoards("IOSRV", {{"IOSRV", "B1", "ADS"}}, Ports("B1", 257));
    EXPECT_EQ(result.wGenericError, 1);
    ExpectReport("More than 256 ADS ports defined");
    // PLC256 is the last port within the limit. This failure comes while ports are being taken and
    // does not undo the earlier ones.
    EXPECT_TRUE(IsPortTaken("PLC256"));
    EXPECT_FALSE(IsPortTaken("PLC257"));
}

TEST_F(InitBoardsTest, WithIgnoreStartupErrorsTheReportIsOnlyTraced)
{
    Start("IgnoreStartupErrors=1\n");
    // The setting silences the box only; the call still fails with 1. An empty port list gives the
    // same text as ports of another board.
    EXPECT_EQ(m_engine.InitBoards("IOSRV", {{"IOSRV", "B1", "ADS"}}, {}).wGenericError, 1);
    EXPECT_TRUE(host::BoxTexts().empty());
    EXPECT_TRUE(drvtest::HasLineWithText(LogLines(), "ADS Card: No Port configured"));
}

TEST_F(DriverTest, StartupAndShutdownLinesInTheLog)
{
    Start();
    m_engine.UnloadDriver();
    const std::vector<std::string> vLines = LogLines();
    ASSERT_FALSE(vLines.empty());
    std::vector<std::string> vTexts;
    for (const std::string& strLine : vLines) {
        ASSERT_TRUE(drvtest::HasTimeStamp(strLine)) << strLine;
        EXPECT_EQ(drvtest::LineSource(strLine), "ADS") << strLine;
        vTexts.push_back(drvtest::LineText(strLine));
    }
    // The stamp is the local time of the line: this year, a real month, hour and minute.
    const std::string& strFirst = vLines.front();
    EXPECT_GE(std::stoi(strFirst.substr(0, 4)), 2020);
    EXPECT_LE(std::stoi(strFirst.substr(5, 2)), 12);
    EXPECT_LE(std::stoi(strFirst.substr(11, 2)), 23);
    EXPECT_LE(std::stoi(strFirst.substr(14, 2)), 59);
    EXPECT_EQ(vTexts.front(), "InitInstance (driver startup)");
    // The version of ADS.DLL's resource and the commit the build was made from, as this build has them.
    ASSERT_GE(vTexts.size(), 2u);
    EXPECT_EQ(vTexts[1], std::string("InitInstance: driver version ") + ADS_VERSION_TEXT + ", built from commit " +
                             ADS_VERSION_COMMIT);
    EXPECT_TRUE(drvtest::HasLineWithText(vLines, "ReadProfileSetting: Defaults to using direct TCP/IP"));
    EXPECT_EQ(vTexts.back(), "ExitInstance (driver was shutdown)");
}

TEST_F(DriverTest, TraceLevelTextsDecideWhatStartupWrites)
{
    struct LevelCase {
        const char* pszText;
        bool bGeneral; // bit 0x8: the start-up line
    };
    const LevelCase kCases[] = {
        {"", true}, {"8", true}, {"-1", true}, {"1+4+++8", true}, {"1+2+4", false},
        {"4+4", true},
        // A text the level rule would misread takes the default (15), so that a typing slip
        // does not switch the log off.
        {"2+x", true}, {"0x10", true}, {"bogus", true},
    };
    for (const LevelCase& c : kCases) {
        std::filesystem::remove(m_project.LogPath());
        Start(std::string("TraceLevel=") + c.pszText + "\n");
        m_engine.UnloadDriver();
        const std::vector<std::string> vLines = LogLines();
        EXPECT_EQ(drvtest::HasLineWithText(vLines, "InitInstance (driver startup)"), c.bGeneral)
            << "TraceLevel=" << c.pszText;
    }
}

} // namespace
