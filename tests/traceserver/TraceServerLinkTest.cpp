// The driver's trace server link, through the host engine and the real driver library, against
// a trace server on loopback that records what it receives and sends the link's commands.
#include "host/EngineTesting.h"
#include "tests/traceserver/TestTraceServer.h"
#include "platform/Socket.h"
#include "platform/Time.h"
#include "tools/mkproject/ProjectWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class TraceServerLinkTest : public host::CEngineTest {
protected:
    void SetUp() override
    {
        CEngineTest::SetUp();
        m_folder = std::filesystem::temp_directory_path() /
                   ("ads-traceserver-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_folder);
    }
    void TearDown() override
    {
        CEngineTest::TearDown();
        VkTestSetIniPath("");
        std::filesystem::remove_all(m_folder);
    }

    // A project with port PLC1 (TCP, its router nowhere in particular) and nDevices devices.
    void WriteProject(const std::string& strServerAddress, int nDevices = 1, const std::string& strExtraIni = "")
    {
        std::string strText = "server SRV\nport PLC1 options=AMS5.1.2.3.1.1\n";
        for (int i = 1; i <= nDevices; ++i)
            strText += "device D" + std::to_string(i) + " port=PLC1 number=" + std::to_string(i) + " addr=851\n";
        strText += "ini ADS DriverType=TCP\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\n"
                   "ini ADS AMS5.1.2.3.1.1=127.0.0.1:9\n"
                   "ini ADS TraceServerAddress=" + strServerAddress + "\n" + strExtraIni;
        mkproject::ProjectDescription desc;
        std::string strError;
        ASSERT_TRUE(mkproject::ParseDescription(strText, desc, strError)) << strError;
        ASSERT_TRUE(mkproject::WriteProject(desc, m_folder.string(), strError)) << strError;
        VkTestSetIniPath((m_folder / "Varnek.INI").string().c_str());
    }

    void StartDriver()
    {
        ASSERT_TRUE(m_engine.LoadDriver("ADS")) << m_engine.LoadError();
        m_engine.Startup();
        ASSERT_NE(nullptr, m_engine.GetDriverInfo());
        host::BoardsResult boards = m_engine.InitBoards("SRV", {{"SRV", "B1", "ADS"}}, {{"SRV", "PLC1", "B1"}});
        ASSERT_EQ(0, boards.wGenericError);
    }

    // A read for a unit record nobody bound: answered at once with 33, traced at 0x100 and 0x101.
    void TraceOnChannel(int16_t nChannel)
    {
        host::TagRequest request;
        request.nChannel = nChannel;
        request.nRawType = 4;
        request.dwUnitType = 0x34000000;
        request.nDataLength = 4;
        m_engine.Read(request);
    }

    std::filesystem::path m_folder;
};

TEST_F(TraceServerLinkTest, FirstLinesAfterConnectThenTheLinesKeptBeforeIt)
{
    TestTraceServer server;
    WriteProject("127.0.0.1:" + std::to_string(server.Port()));
    StartDriver();
    ASSERT_TRUE(server.WaitFor(0, "InitInstance (driver startup)"));
    const std::string strText = server.Received(0);
    EXPECT_EQ(0u, strText.find("IOServer\tSRV\nInitCompleted\n8\t\tInitInstance (driver startup)\n")) << strText;
}

TEST_F(TraceServerLinkTest, AnAddressWithoutPortEndsTheLinkAtOnce)
{
    TestTraceServer server;
    WriteProject("127.0.0.1");
    uint32_t dwStart = plat::MonotonicMs();
    StartDriver();
    // The link became ready without waiting for a connection (which would take up to 1 s).
    EXPECT_LT(plat::MonotonicMs() - dwStart, 900u);
    plat::SleepMs(300);
    EXPECT_EQ(0u, server.Connections());
}

TEST_F(TraceServerLinkTest, SelectChannelAndTraceLevelFollowOnePort)
{
    TestTraceServer server;
    WriteProject("127.0.0.1:" + std::to_string(server.Port()));
    StartDriver();
    ASSERT_TRUE(server.WaitFor(0, "InitCompleted"));
    host::OpenedPort port = m_engine.OpenPort("PLC1", 1);
    ASSERT_EQ(0u, uint32_t{port.pDcb->DriverError}); // a copy: the record is packed

    // A level without a selection changes nothing.
    server.Send("TraceLevel\t3\n");
    plat::SleepMs(200);
    TraceOnChannel(port.pDcb->Channel);
    plat::SleepMs(300);
    EXPECT_EQ(std::string::npos, server.Received(0).find("\tPLC1\t")) << server.Received(0);

    server.Send("selectchannel\tplc1\ntracelevel\t3\n");
    bool bArrived = false;
    for (int i = 0; i < 50 && !bArrived; ++i) {
        TraceOnChannel(port.pDcb->Channel);
        bArrived = server.WaitFor(0, "257\tPLC1\tAppendDCB DoReply -> ", 100);
    }
    EXPECT_TRUE(bArrived) << server.Received(0);
    // Level 0x100 shares no bit with 3.
    EXPECT_EQ(std::string::npos, server.Received(0).find("256\tPLC1\tAppendDCB -> "));
    m_engine.CloseChannel(port.pDcb->Channel);
}

TEST_F(TraceServerLinkTest, ALineWithoutLineEndPast1024BytesClosesTheLinkWhichComesBack)
{
    TestTraceServer server;
    WriteProject("127.0.0.1:" + std::to_string(server.Port()));
    StartDriver();
    ASSERT_TRUE(server.WaitFor(0, "InitCompleted"));
    server.Send(std::string(1100, 'x'));
    EXPECT_TRUE(server.WaitForClose(0));
    EXPECT_TRUE(server.WaitFor(1, "IOServer\tSRV\nInitCompleted\n"));
}

TEST_F(TraceServerLinkTest, AnOverflowingLineStoreIsEmptied)
{
    TestTraceServer server;
    // The device dump of the project scan (level 0x400) is kept for the server: 6000 devices make
    // far more than the 500000 bytes of the line store.
    WriteProject("127.0.0.1:" + std::to_string(server.Port()), 6000, "ini ADS TraceLevel=1024\n");
    StartDriver();
    ASSERT_TRUE(server.WaitFor(0, "InitCompleted"));
    plat::SleepMs(300);
    const std::string strText = server.Received(0);
    // What was kept before the overflow went with it, so the start-up line is gone.
    EXPECT_EQ(std::string::npos, strText.find("InitInstance (driver startup)"));
    // Lines kept after the last emptying came, up to the last one before the link started.
    EXPECT_NE(std::string::npos, strText.find("was found in DBF's"));
    EXPECT_NE(std::string::npos, strText.find("8\t\tReadProfileSetting: Defaults to using direct TCP/IP\n"));
    EXPECT_LE(strText.size(), 500000u + 4096u);
}

TEST_F(TraceServerLinkTest, TheLastLinesReachTheServerAtShutdown)
{
    TestTraceServer server;
    WriteProject("127.0.0.1:" + std::to_string(server.Port()));
    StartDriver();
    ASSERT_TRUE(server.WaitFor(0, "InitCompleted"));
    host::OpenedPort port = m_engine.OpenPort("PLC1", 1);
    server.Send("SelectChannel\tPLC1\nTraceLevel\t264\n"); // 0x108: general and DCB lines
    bool bSelected = false;
    for (int i = 0; i < 50 && !bSelected; ++i) {
        TraceOnChannel(port.pDcb->Channel);
        bSelected = server.WaitFor(0, "\tPLC1\t", 100);
    }
    ASSERT_TRUE(bSelected) << server.Received(0);
    // Closed and unloaded at once: the lines of both are still queued when the link stops.
    m_engine.CloseChannel(port.pDcb->Channel);
    m_engine.UnloadDriver();
    EXPECT_TRUE(server.WaitFor(0, "8\tPLC1\tCloseChannel: PLC1\n", 100)) << server.Received(0);
    EXPECT_TRUE(server.WaitFor(0, "8\t\tExitInstance (driver was shutdown)\n", 100)) << server.Received(0);
}

TEST_F(TraceServerLinkTest, ShutdownDoesNotWaitForAServerThatNeverReads)
{
    // The device dump fills the system's buffers and the line store; the server reads none of it.
    TestTraceServer server({0, 0}, 4096);
    WriteProject("127.0.0.1:" + std::to_string(server.Port()), 6000, "ini ADS TraceLevel=1024\n");
    StartDriver();
    for (int i = 0; i < 100 && server.Connections() == 0; ++i) plat::SleepMs(20);
    ASSERT_EQ(1u, server.Connections());
    uint32_t dwStart = plat::MonotonicMs();
    m_engine.UnloadDriver();
    const uint32_t dwUnloadMs = plat::MonotonicMs() - dwStart;
    std::printf("unload with a trace server that never reads: %u ms\n", dwUnloadMs);
    EXPECT_LT(dwUnloadMs, 2000u) << "the last lines have 500 ms";
}

TEST_F(TraceServerLinkTest, ShutdownEndsALinkThatWaitsToRetry)
{
    // Nothing listens there: the first attempt fails and the link waits 5 s before the next.
    uint16_t wPort = 0;
    {
        TestTraceServer server;
        wPort = server.Port();
    }
    WriteProject("127.0.0.1:" + std::to_string(wPort));
    StartDriver();
    plat::SleepMs(100);
    uint32_t dwStart = plat::MonotonicMs();
    m_engine.UnloadDriver();
    EXPECT_LT(plat::MonotonicMs() - dwStart, 2000u);
}

} // namespace
