// The dispatcher's answers on an open port: the real driver library through the host engine, with
// port PLC1 open towards plcsim on loopback and port PLC2 taken by InitBoards but never opened.
// What needs no open port (every command on a closed slot, the commands served without a channel,
// DriverInfo) is the driver engine test's.
#include "host/EngineTesting.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tests/plcsim/PlcSimTesting.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs DCBs through the loaded driver and checks how it ends each one: answered at once, ended
// without an answer, or refused for its channel. The fixture starts the simulated PLC, writes a
// project that points at it, then takes the driver through start-up, InitBoards and OpenPort. Each
// test prefills a DCB with junk, submits it and compares result fields, data block, busy flag and
// recorded translations. The channel number and the flag for an open port are shared between the
// fixture and the tests, and tear-down relies on both.
constexpr const char* kServer = "IOSERVER";
constexpr const char* kNetId = "5.1.2.3.1.1";
constexpr const char* kProgram = "PROGRAM MAIN VAR Counter : UDINT := 7; END_VAR END_PROGRAM";
constexpr uint8_t kDataFill = 0x55; // the data block before the command: what the driver leaves alone
// Two kDataFill bytes read as one word, so the two constants have to change together.
constexpr int16_t kUntouched = 0x5555;

class DispatchTest : public host::CEngineTest {
protected:
    // The steps depend on each other, and a failed one ends the set-up. GoogleTest then skips the
    // test body but still runs TearDown, which is why that method asks whether the port was opened
    // and the simulator started.
    void SetUp() override
    {
        host::CEngineTest::SetUp();
        // Process id and test name keep tests that run at the same time out of each other's
        // folder. Remains of an earlier run with the same name are removed before use.
        m_folder = fs::temp_directory_path() /
                   ("ads-dispatch-test-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        // The simulator has to run before the project is written, because its TCP port number goes
        // into the ini settings.
        m_pSim = simtest::StartPlcSim(kNetId, kProgram, {851});
        ASSERT_TRUE(m_pSim);
        // An ASSERT inside a helper only leaves the helper. Without this wrapper the set-up would
        // go on to load the driver with no project in place.
        ASSERT_NO_FATAL_FAILURE(WriteProject());
        ASSERT_TRUE(m_engine.LoadDriver("ADS")) << m_engine.LoadError();
        ASSERT_TRUE(m_engine.Startup());
        ASSERT_TRUE(m_engine.GetDriverInfo());
        const host::BoardsResult boards = m_engine.InitBoards(
            kServer, {{kServer, "BOARD1", "ADS"}}, {{kServer, "PLC1", "BOARD1"}, {kServer, "PLC2", "BOARD1"}});
        ASSERT_EQ(boards.wGenericError, 0);
        const host::OpenedPort port = m_engine.OpenPort("PLC1", 1);
        ASSERT_TRUE(port.pDcb && m_engine.IsAnswered(port.pDcb));
        ASSERT_EQ(+port.pDcb->DriverError, kErrNone);
        m_nChannel = port.pDcb->Channel;
        // Set only once the port is known to be open, so that a set-up that failed earlier does
        // not close a channel it never had.
        m_bOpen = true;
        VkTestReset(); // only the translations of the test's own DCBs count
    }
    // Undoes the set-up in reverse: the channel is closed while the driver is still loaded, and
    // the simulator stops only after the driver has gone, so the driver does not lose its partner
    // while it is still running.
    void TearDown() override
    {
        if (m_bOpen) // the host closes its ports before it unloads the driver
            m_engine.CloseChannel(m_nChannel);
        host::CEngineTest::TearDown();
        VkTestSetIniPath("");
        if (m_pSim)
            m_pSim->Stop();
        // With an error code the removal reports a failure there instead of throwing, so a
        // leftover file cannot fail the test.
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

    // Both ports lead to the same simulated PLC through the same board, and only PLC1 has a
    // device. The description is parsed and written out as project files, and then the driver is
    // pointed at the resulting ini file, which must happen before it is loaded.
    void WriteProject()
    {
        const std::string strText =
            std::string("server ") + kServer + "\n" +
            "port PLC1 options=AMS" + kNetId + " board=BOARD1\n"
            "port PLC2 options=AMS" + kNetId + " board=BOARD1\n"
            "device Press port=PLC1 number=1 addr=851\n"
            "ini ADS DriverType=TCP\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\n"
            "ini ADS AMS" + kNetId + "=127.0.0.1:" + std::to_string(m_pSim->Port()) + "\n"
            "ini ADS DatabaseOpenRetries=0\nini ADS TraceToLogFile=1\nini ADS TraceLevel=-1\n"
            "ini ADS IgnoreStartupErrors=1\n";
        mkproject::ProjectDescription desc;
        std::string strError;
        ASSERT_TRUE(mkproject::ParseDescription(strText, desc, strError)) << strError;
        ASSERT_TRUE(mkproject::WriteProject(desc, m_folder.string(), strError)) << strError;
        VkTestSetIniPath((m_folder / "Varnek.INI").string().c_str());
    }

    // A DCB whose result fields and data block hold junk, so that the test sees what the driver
    // clears and what it writes.
    DCB* JunkDcb(int8_t nCmd, int16_t nChannel, int16_t nBitWidth = 0)
    {
        DCB* pDcb = m_engine.NewDcb(nCmd, nChannel);
        pDcb->BitWidth = nBitWidth;
        // The three junk values differ from each other and from the results expected, so a field
        // left uncleared is recognised by its value.
        pDcb->GenericError = 0x1111;
        pDcb->ErrorDetail = 0x2222;
        pDcb->DriverError = 0x33333333;
        std::memset(pDcb->Data, kDataFill, kDcbDataBlockSize);
        return pDcb;
    }

    // Copies the bytes instead of casting the pointer, which makes no demand on the alignment of
    // the data block.
    static std::vector<int16_t> FirstWords(const DCB* pDcb)
    {
        std::vector<int16_t> vWords(3);
        std::memcpy(vWords.data(), pDcb->Data, 3 * sizeof(int16_t));
        return vWords;
    }

    std::unique_ptr<plcsim::PlcSim> m_pSim;
    fs::path m_folder;
    int16_t m_nChannel = -1;
    bool m_bOpen = false;
};

// Which channel number a case uses: the opened one, the one after it, or 300, which lies outside
// the slots.
enum class Slot { Open, NotOpen, OutOfRange };

const char* SlotName(Slot e)
{
    return e == Slot::Open ? "open" : e == Slot::NotOpen ? "not open" : "300";
}

// The channel is judged before the command: the unsupported commands 6 and -3 give
// kErrNotSupported on the open channel but kErrNoChannel on a slot that cannot serve them.
// Negative command numbers take the same path as unknown positive ones.
TEST_F(DispatchTest, CommandsAnsweredBeforeDriverReturns)
{
    struct AnswerCase {
        int8_t nCmd;
        Slot eSlot;
        int16_t nBitWidth;
        uint32_t dwError;
        // Shows how much a command writes as well as what: command 30 sets the first word to 1 and
        // leaves the next two, while a block size answer fills all three.
        std::vector<int16_t> vWords; // the data block's first three words afterwards
    };
    const std::vector<int16_t> kLeft = {kUntouched, kUntouched, kUntouched};
    const AnswerCase kCases[] = {
        {6, Slot::Open, 0, kErrNotSupported, kLeft},
        {6, Slot::OutOfRange, 0, kErrNoChannel, kLeft},
        {-3, Slot::Open, 0, kErrNotSupported, kLeft},
        {-3, Slot::NotOpen, 0, kErrNoChannel, kLeft},
        {37, Slot::Open, 0, kErrNotSupported, kLeft},
        {-128, Slot::Open, 0, kErrNotSupported, kLeft},
        {kCmdAcknowledge, Slot::Open, 0, kErrNone, kLeft},
        {30, Slot::Open, 0, kErrNone, {1, kUntouched, kUntouched}},
        {35, Slot::NotOpen, 0, kErrNoChannel, kLeft},
        {kCmdBlockSize, Slot::Open, 16, kErrNone, {16, 120, 120}},
        {kCmdBlockSize, Slot::Open, 1, kErrNone, {1, 1920, 1920}},
        {kCmdBlockSize, Slot::Open, 0, kErrNotSupported, kLeft}, // rather than a division by zero
    };
    // The DCBs are not released inside the loop, because their addresses and commands are read
    // again when the translations are compared.
    std::vector<std::pair<const DCB*, uint32_t>> vErrors; // in the order answered
    for (const AnswerCase& c : kCases) {
        const int16_t nChannel = c.eSlot == Slot::Open ? m_nChannel : c.eSlot == Slot::NotOpen ? m_nChannel + 1 : 300;
        DCB* pDcb = JunkDcb(c.nCmd, nChannel, c.nBitWidth);
        m_engine.Submit(pDcb);
        const std::string strCase = "command " + std::to_string(c.nCmd) + " on channel " + SlotName(c.eSlot) +
                                    ", BitWidth " + std::to_string(c.nBitWidth);
        // The record holds a copy of the DCB as it was at the answer. The count must be exactly 1,
        // so a second answer fails the case just as a missing one does.
        const host::AnswerRecord answer = m_engine.Answer(pDcb);
        ASSERT_EQ(answer.nAnswers, 1) << strCase;
        EXPECT_TRUE(answer.bBusyClear) << strCase;
        EXPECT_EQ(+answer.atAnswer.DriverError, c.dwError) << strCase;
        EXPECT_EQ(+answer.atAnswer.GenericError, c.dwError ? kGenericDriverError : 0) << strCase;
        EXPECT_EQ(+answer.atAnswer.ErrorDetail, 0) << strCase;
        EXPECT_EQ(FirstWords(pDcb), c.vWords) << strCase;
        if (c.dwError)
            vErrors.emplace_back(pDcb, c.dwError);
    }
    // Each error answer, and no success, went through the host's translation once, still busy and
    // with GenericError 0x2008.
    const std::vector<host::Translation> vTranslations = host::Translations();
    // Eight of the twelve cases are errors. The sizes must agree before the loop below, as it
    // indexes both lists with the same i.
    ASSERT_EQ(vTranslations.size(), vErrors.size());
    for (size_t i = 0; i < vErrors.size(); ++i) {
        const std::string strCase = "command " + std::to_string(vErrors[i].first->Cmd);
        EXPECT_EQ(vTranslations[i].pDcb, vErrors[i].first) << strCase;
        EXPECT_EQ(+vTranslations[i].atTranslation.GenericError, kGenericDriverError) << strCase;
        EXPECT_EQ(+vTranslations[i].atTranslation.DriverError, vErrors[i].second) << strCase;
        EXPECT_EQ(+vTranslations[i].atTranslation.Busy, 1) << strCase;
    }
}

// These two commands finish without the completion callback. Command 35 leaves the DCB busy and
// kCmdClearBusy leaves it free, yet the result fields are cleared in both, so the clearing does
// not depend on an answer being given.
TEST_F(DispatchTest, CommandsThatEndInsideDriverOnAnOpenChannel)
{
    struct EndCase {
        int8_t nCmd;
        uint8_t nBusy; // as Driver leaves it
    };
    for (const EndCase& c : {EndCase{35, 1}, EndCase{kCmdClearBusy, 0}}) {
        DCB* pDcb = JunkDcb(c.nCmd, m_nChannel);
        m_engine.Submit(pDcb);
        EXPECT_EQ(pDcb->BusyRef().load(), c.nBusy) << "command " << int(c.nCmd);
        EXPECT_EQ(+pDcb->DriverError, kErrNone) << "command " << int(c.nCmd) << ": cleared on entry";
        EXPECT_EQ(+pDcb->GenericError, 0) << "command " << int(c.nCmd);
        EXPECT_EQ(+pDcb->ErrorDetail, 0) << "command " << int(c.nCmd);
        // Neither is answered later by the port's threads: a late answer after the release is a breach.
        EXPECT_FALSE(m_engine.WaitAnswer(pDcb, 200)) << "command " << int(c.nCmd);
        // Released only after the wait, so that the DCB is still valid if an answer did come
        // during it.
        m_engine.Release(pDcb);
    }
    EXPECT_TRUE(host::Translations().empty());
}

TEST_F(DispatchTest, SetTraceOnAPortNotOpenIsAnswered18WithoutCallingTheTraceCallback)
{
    // Lines traced during set-up are dropped first, otherwise the check for an empty list below
    // would fail on them.
    m_engine.ClearTraceLines();
    DCB* pDcb = m_engine.SetTrace(m_nChannel + 1, 1);
    EXPECT_EQ(pDcb->BusyRef().load(), 0);
    EXPECT_EQ(+pDcb->DriverError, kErrNoChannel);
    EXPECT_EQ(+pDcb->GenericError, kGenericDriverError);
    EXPECT_TRUE(m_engine.TraceLines().empty()) << "the DCB went to the trace callback as its text";
}

// Closing must take the slot out of service for the whole command set, including commands that
// need no PLC and a second close of the same channel.
TEST_F(DispatchTest, AfterCloseTheChannelsCommandsAreAnswered18)
{
    // Before the close the slot serves them, so an 18 afterwards comes from the close.
    DCB* pBefore = JunkDcb(kCmdAcknowledge, m_nChannel);
    ASSERT_TRUE(m_engine.Call(pBefore));
    ASSERT_EQ(+pBefore->DriverError, kErrNone);

    DCB* pClose = m_engine.CloseChannel(m_nChannel);
    ASSERT_TRUE(pClose && m_engine.IsAnswered(pClose));
    ASSERT_EQ(+pClose->DriverError, kErrNone);
    // Tells TearDown that the channel is gone, so it is not closed twice.
    m_bOpen = false;
    VkTestReset();

    // Holds kCmdClearBusy and 35 as well, which end without an answer on an open channel. On the
    // closed one they are answered with the error like the rest.
    const int8_t kCommands[] = {kCmdAcknowledge, kCmdInitUnit, kCmdRead, kCmdWrite, 6, kCmdCancelRequest,
                                kCmdClearBusy, kCmdBlockSize, kCmdCancelUnit, kCmdCancelChannel,
                                kCmdCloseChannel, kCmdGetStatistics, kCmdCheckUnit, 20, 21, 30, 35, -3};
    for (int8_t nCmd : kCommands) {
        // The width of 16 is one that kCmdBlockSize accepts on an open channel, so its refusal
        // here comes from the channel and not from a zero width.
        DCB* pDcb = JunkDcb(nCmd, m_nChannel, 16);
        m_engine.Submit(pDcb);
        const host::AnswerRecord answer = m_engine.Answer(pDcb);
        ASSERT_EQ(answer.nAnswers, 1) << "command " << int(nCmd) << " is answered before Driver returns";
        EXPECT_EQ(+answer.atAnswer.DriverError, kErrNoChannel) << "command " << int(nCmd);
        EXPECT_EQ(+answer.atAnswer.GenericError, kGenericDriverError) << "command " << int(nCmd);
        EXPECT_TRUE(answer.bBusyClear) << "command " << int(nCmd);
        EXPECT_EQ(FirstWords(pDcb), (std::vector<int16_t>{kUntouched, kUntouched, kUntouched})) << "command " << int(nCmd);
    }
    // All the commands fail, so the count of translations equals the count of commands. The reset
    // after the close keeps earlier ones out of it.
    EXPECT_EQ(host::Translations().size(), std::size(kCommands));
}

} // namespace
