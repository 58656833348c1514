// Closing and unloading while the PLC side hangs, on every system the driver builds for (Windows
// under Wine too): a connect that a router never answers, and an unload with a library port whose
// connection still stands, where Windows runs the shut-down under the loader lock. The project's
// tables are written here, so that the suite needs neither plcsim nor shapelib.
#include "host/EngineTesting.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/platform/TestSupport.h"

#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "IOSERVER";
constexpr const char* kNetId = "5.1.2.3.1.1";
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
constexpr Ms kPromptBound{5000}; // far below the 20 s and 21 s a connect that is not stopped waits

// A dBase III table of text columns, as the project's tables are.
struct Column {
    const char* pszName;
    uint8_t nWidth;
};
void WriteTable(const fs::path& path, const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& rows)
{
    auto le = [](std::string& s, size_t nAt, uint32_t v, int nBytes) {
        for (int i = 0; i < nBytes; ++i)
            s[nAt + i] = char((v >> (8 * i)) & 0xFF);
    };
    size_t nRecord = 1;
    for (const Column& c : columns)
        nRecord += c.nWidth;
    std::string head(32, '\0');
    head[0] = 0x03;
    head[1] = char(126), head[2] = 1, head[3] = 1;
    le(head, 4, uint32_t(rows.size()), 4);
    le(head, 8, uint32_t(32 + 32 * columns.size() + 1), 2);
    le(head, 10, uint32_t(nRecord), 2);
    for (const Column& c : columns) {
        std::string field(32, '\0');
        std::memcpy(field.data(), c.pszName, std::strlen(c.pszName));
        field[11] = 'C';
        field[16] = char(c.nWidth);
        head += field;
    }
    head += '\x0D';
    for (const std::vector<std::string>& row : rows) {
        head += ' ';
        for (size_t n = 0; n < columns.size(); ++n)
            head += (row[n] + std::string(columns[n].nWidth, ' ')).substr(0, columns[n].nWidth);
    }
    head += '\x1A';
    std::ofstream(path, std::ios::binary) << head;
}

// Two ports (PLC1 and PLC2, each with one device at AMS port 851) and one tag; the router of
// every port at 127.0.0.1:wRouterPort.
void WriteProject(const drvtest::TempProject& project, const std::string& strSettings, uint16_t wRouterPort)
{
    const fs::path run = project.Folder() / "run";
    fs::create_directories(run);
    const std::string strOptions = std::string("AMS") + kNetId;
    WriteTable(run / "Master.dbf", {{"NAME", 32}, {"PATH", 254}}, {{"RUN", run.generic_string() + "/"}});
    WriteTable(run / "include.dbf", {{"NAME", 32}}, {});
    WriteTable(run / "ports.dbf", {{"NAME", 32}, {"SERVER", 32}, {"OPTIONS", 128}, {"COMMENT", 128}, {"BOARD", 32}},
               {{"PLC1", kServer, strOptions, "", "BOARD1"}, {"PLC2", kServer, strOptions, "", "BOARD1"}});
    WriteTable(run / "units.dbf",
               {{"PROTOCOL", 16}, {"NAME", 64}, {"SERVER", 32}, {"NUMBER", 8}, {"ADDR", 16}, {"PORT", 32}},
               {{"ADS", "Press", kServer, "1", "851", "PLC1"}, {"ADS", "Press2", kServer, "2", "851", "PLC2"}});
    WriteTable(run / "variable.dbf", {{"NAME", 64}, {"UNIT", 64}, {"ADDR", 254}, {"OID", 12}, {"TYPE", 10}},
               {{"Counter", "Press", "MAIN.Counter", "0x1000", "LONG"}});
    project.WriteSettings("[ADS]\nTraceLevel=-1\nTraceToLogFile=1\nWatchTime=300\nDelay=20\n"
                          "LocalAmsAddress=10.0.0.9.1.1:32905\nAMS" + std::string(kNetId) + "=127.0.0.1:" +
                              std::to_string(wRouterPort) + "\n" + strSettings,
                          "RUN=" + run.generic_string() + "\nUSER=" + run.generic_string() + "\n");
}

// A router that answers every request with the ADS error 0x710 (or, silent, reads every request
// and answers none), one connection at a time.
class CErrorRouter {
public:
    explicit CErrorRouter(bool bSilent = false) : m_listen(plat::SocketListen("127.0.0.1", 0, 4)), m_bSilent(bSilent)
    {
        uint32_t dwAddr = 0;
        plat::SocketLocalEndpoint(m_listen.Get(), dwAddr, m_wPort);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CErrorRouter()
    {
        m_bStop = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            plat::SocketShutdown(m_sdServed);
        }
        plat::UniqueSocket wake(plat::SocketOpenTcp()); // ends the accept
        plat::SocketConnect(wake.Get(), Loopback(), m_wPort);
        m_thread.join();
    }
    uint16_t Port() const { return m_wPort; }
    int Answered() const { return m_nAnswered; }
    bool Connected() const { return m_bConnected; }

private:
    void Serve()
    {
        while (!m_bStop) {
            plat::UniqueSocket served(plat::SocketAccept(m_listen.Get()));
            if (!served || m_bStop)
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sdServed = served.Get();
            }
            m_bConnected = true;
            while (AnswerOne(served.Get(), m_bSilent))
                ++m_nAnswered;
            m_bConnected = false;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sdServed = plat::kNoSocket;
        }
    }
    static bool AnswerOne(plat::SocketHandle sd, bool bSilent)
    {
        std::string request = ReceiveBytes(sd, 38);
        if (request.size() != 38)
            return false;
        uint32_t dwDataLength = 0;
        std::memcpy(&dwDataLength, request.data() + 6 + 20, 4);
        if (ReceiveBytes(sd, int(dwDataLength)).size() != dwDataLength)
            return false;
        if (bSilent)
            return true;
        std::string answer = request;
        std::memcpy(answer.data() + 6, request.data() + 6 + 8, 8); // back to the sender
        std::memcpy(answer.data() + 6 + 8, request.data() + 6, 8);
        const uint32_t adwLengths[2] = {32 + 4, 4};
        const uint16_t wFlags = 0x0005;
        const uint32_t dwResult = 0x710;
        std::memcpy(answer.data() + 2, &adwLengths[0], 4);
        std::memcpy(answer.data() + 6 + 18, &wFlags, 2);
        std::memcpy(answer.data() + 6 + 20, &adwLengths[1], 4);
        answer.append(reinterpret_cast<const char*>(&dwResult), 4);
        return plat::SocketSend(sd, answer.data(), int(answer.size())) == int(answer.size());
    }

    plat::UniqueSocket m_listen;
    uint16_t m_wPort = 0;
    bool m_bSilent;
    std::mutex m_mutex;
    plat::SocketHandle m_sdServed = plat::kNoSocket;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_nAnswered{0};
    std::thread m_thread;
};

class AdsShutdown : public host::CEngineTest {
protected:
    void SetUp() override
    {
        host::CEngineTest::SetUp();
        plat::StartSockets();
    }
    void TearDown() override
    {
        host::CEngineTest::TearDown();
        plat::StopSockets();
    }
    void StartDriver(const std::string& strSettings, uint16_t wRouterPort)
    {
        WriteProject(m_project, strSettings, wRouterPort);
        ASSERT_TRUE(m_engine.LoadDriver("ADS")) << m_engine.LoadError();
        m_engine.Startup();
        ASSERT_TRUE(m_engine.GetDriverInfo());
        host::BoardsResult boards = m_engine.InitBoards(
            kServer, {{kServer, "BOARD1", "ADS"}}, {{kServer, "PLC1", "BOARD1"}, {kServer, "PLC2", "BOARD1"}});
        ASSERT_EQ(int(boards.wGenericError), 0);
    }
    // Opens the port and binds its device; the device's answer is not waited for.
    int16_t OpenAndBind(const char* pszPort, const char* pszDevice, int16_t nNumber)
    {
        host::OpenedPort port = m_engine.OpenPort(pszPort, 1);
        EXPECT_TRUE(m_engine.IsAnswered(port.pDcb));
        EXPECT_EQ(uint32_t(port.pDcb->DriverError), 0u);
        m_engine.InitUnit(port.pDcb->Channel, {kServer, pszDevice, nNumber, "851"}, 0);
        return port.pDcb->Channel;
    }
    std::string Log() const { return drvtest::ReadFile(m_project.LogPath()); }
    drvtest::TempProject m_project{"shutdown"};
};

// A close, and then an unload, end at once while the port's connect and the trace server link's
// connect hang, though the port's time-out is 20 s and the system's own connect time-out about
// 21 s. Each takes well under a second; the bound leaves room for Wine on a loaded machine, and
// the times are printed.
TEST_F(AdsShutdown, CloseAndUnloadEndConnectsThatHang)
{
    StuckListener stuck;
    const std::string strStuck = "127.0.0.1:" + std::to_string(stuck.Port());
    StartDriver("DriverType=TCP\nTimeOut=20000\nTraceServerAddress=" + strStuck + "\n", stuck.Port());
    int16_t nFirst = OpenAndBind("PLC1", "Press", 1);
    OpenAndBind("PLC2", "Press2", 2);
    ASSERT_TRUE(host::Eventually([&] { return Log().find("', trying to connect") != std::string::npos; }));
    plat::SleepMs(300); // both ports sit in their connects

    Clock::time_point start = Clock::now();
    DCB* pClose = m_engine.CloseChannel(nFirst, 3000);
    EXPECT_TRUE(m_engine.IsAnswered(pClose));
    const Ms closeTook = std::chrono::duration_cast<Ms>(Clock::now() - start);

    start = Clock::now();
    m_engine.Shutdown(); // PLC2 is still open, its connect and the trace link's under way
    const Ms unloadTook = std::chrono::duration_cast<Ms>(Clock::now() - start);
    std::printf("close %lld ms, unload %lld ms\n", static_cast<long long>(closeTook.count()),
                static_cast<long long>(unloadTook.count()));
    EXPECT_LT(closeTook, kPromptBound) << "the close";
    EXPECT_LT(unloadTook, kPromptBound) << "the unload";
    const std::string strLog = Log();
    EXPECT_EQ(strLog.find("Failed to connect"), std::string::npos) << "the connects were still under way";
    EXPECT_NE(strLog.find("ExitInstance (driver was shutdown)"), std::string::npos);
}

// A library port's close ends the library call under way, though the port's time-out is 20 s:
// against a router that takes the connection and never answers (PLC1), and against one whose
// backlog is full, so that the connect itself waits (PLC2). The stand-in ends a pending call when its port closes,
// and the driver closes the port before it waits for the connection thread. The close takes a
// few milliseconds; the bound leaves room for Wine on a loaded machine, and the time is printed.
TEST_F(AdsShutdown, LibraryPortCloseEndsThePendingCall)
{
    if (host::kLibrariesStayLoaded)
        GTEST_SKIP() << "AddressSanitizer keeps every loaded library: the library is tried once per process";
    CErrorRouter silent(true);
    StuckListener stuck;
    plat::SetEnvironment("TCADSDLL_LOCAL_NETID", "127.0.0.1.1.1");
    // The stand-in reads its router when a port opens: PLC1's is the silent one, PLC2's the full.
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(silent.Port())).c_str());
    StartDriver("DriverType=dll\nTimeOut=20000\n", silent.Port());
    int16_t nSilent = OpenAndBind("PLC1", "Press", 1);
    ASSERT_TRUE(host::Eventually([&] { return silent.Connected(); })) << "the library call went out";
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(stuck.Port())).c_str());
    int16_t nFull = OpenAndBind("PLC2", "Press2", 2);
    plat::SleepMs(300); // both library calls wait

    for (auto [pszRouter, nChannel] : {std::pair{"a router that never answers", nSilent},
                                       std::pair{"a router whose backlog is full", nFull}}) {
        Clock::time_point start = Clock::now();
        DCB* pClose = m_engine.CloseChannel(nChannel, 10000);
        const Ms closeTook = std::chrono::duration_cast<Ms>(Clock::now() - start);
        EXPECT_TRUE(m_engine.IsAnswered(pClose)) << pszRouter;
        std::printf("%s: the library port closed in %lld ms (TimeOut 20000)\n", pszRouter,
                    static_cast<long long>(closeTook.count()));
        EXPECT_LT(closeTook, kPromptBound) << pszRouter;
    }
}

// The host unloads the driver with a library port open whose connection stands: the unload ends,
// and the port is closed (its connection too) once the unload is done.
TEST_F(AdsShutdown, UnloadWithAConnectedLibraryPort)
{
    if (host::kLibrariesStayLoaded)
        GTEST_SKIP() << "AddressSanitizer keeps every loaded library (NODELETE): no unload, no shut-down";
    CErrorRouter router;
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(router.Port())).c_str());
    plat::SetEnvironment("TCADSDLL_LOCAL_NETID", "127.0.0.1.1.1");
    StartDriver("DriverType=dll\nTimeOut=1000\nSymbolVersionCheckIdleInterval=100\n"
                "SymbolVersionCheckBusyInterval=100\n", router.Port());
    OpenAndBind("PLC1", "Press", 1);
    ASSERT_TRUE(host::Eventually([&] { return router.Answered() >= 2 && router.Connected(); }))
        << "the library port's connection stands";

    Clock::time_point start = Clock::now();
    m_engine.Shutdown();
    EXPECT_LT(Clock::now() - start, Ms(3000)) << "the unload";
    EXPECT_TRUE(host::Eventually([&] { return !router.Connected(); })) << "the port was closed after the unload";
    EXPECT_NE(Log().find("left open by the host is closed"), std::string::npos);
}

} // namespace
