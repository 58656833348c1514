// Ports opened, served and closed through the host engine, the real driver library and plcsim,
// over both transports: the open errors with their messages, connecting and reconnecting, the
// lost state, and closes that must release blocked threads at once.
#include "host/EngineTesting.h"
#include "host/HostCallback.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tests/plcsim/PlcSimTesting.h"
#include "tools/plcsim/PlcSim.h"
#include "tests/platform/TestSupport.h"

#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

using host::Eventually;

namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "IOSERVER";
constexpr const char* kNetId = "5.1.2.3.1.1";
// The reads in these tests expect the initial value 7, so a change here must be made in their
// checks too.
constexpr const char* kProgram = "PROGRAM MAIN VAR Counter : UDINT := 7; END_VAR END_PROGRAM";
// Not one of the array unit types, so the driver takes a read with this code as a single tag and
// its whole UnitAddress as the key.
constexpr uint32_t kPlcDataCode = 0x34000000;
constexpr uint32_t kPlcDataGroup = 0x4040; // where plcsim keeps a runtime's variables

// The defaults describe a port that opens and connects to plcsim over TCP; a test changes just the
// fields it is about.
struct Scenario {
    std::string strDriverType = "TCP";
    std::string strOptions = std::string("AMS") + kNetId;
    std::string strComment;
    std::vector<std::string> vIni;      // "SECTION KEY=VALUE"
    bool bRouterAddress = true;         // [ADS] AMS<net id>=127.0.0.1:<plcsim port>
    int nWatchTime = 300;
    std::string strLocalAms = "10.0.0.9.1.1:32905"; // empty: not set
    std::string strFail;                            // TCADSDLL_FAIL for the vendor-library stand-in
};

// A temporary project folder with its Varnek.INI, for one driver load.
class CProject {
public:
    // Process id and counter keep the folders of parallel runs and of several projects in one run
    // apart. The folder is emptied first, since a killed run with the same process id may have
    // left files behind.
    CProject()
    {
        static int s_nCount = 0;
        m_folder = fs::temp_directory_path() /
                   ("ads-channel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_nCount));
        fs::remove_all(m_folder);
    }
    ~CProject() { fs::remove_all(m_folder); }

    // Builds a project description as text, then has mkproject parse it and write the files.
    // Returns false with strError set when either step fails.
    bool Write(const Scenario& scenario, uint16_t wRouterPort, std::string& strError)
    {
        std::ostringstream text;
        text << "server " << kServer << "\n";
        // Only PLC1 carries the comment, while both ports share the options and so the same target
        // net id.
        text << "port PLC1 options=\"" << scenario.strOptions << "\" comment=\"" << scenario.strComment << "\" board=BOARD1\n";
        text << "port PLC2 options=\"" << scenario.strOptions << "\" board=BOARD1\n";
        text << "device Press port=PLC1 number=1 addr=851\n";
        text << "device Press2 port=PLC2 number=2 addr=851\n";
        text << "tag Counter device=Press addr=MAIN.Counter type=LONG\n";
        text << "ini ADS DriverType=" << scenario.strDriverType << "\n";
        // The tests check the driver's log, so the trace must be on and go to the file that Log()
        // reads; a level of -1 has all bits set.
        text << "ini ADS TraceLevel=-1\nini ADS TraceToLogFile=1\nini ADS IgnoreStartupErrors=0\n";
        text << "ini ADS WatchTime=" << scenario.nWatchTime << "\nini ADS TimeOut=1000\nini ADS Delay=20\n";
        if (!scenario.strLocalAms.empty())
            text << "ini ADS LocalAmsAddress=" << scenario.strLocalAms << "\n";
        if (scenario.bRouterAddress)
            text << "ini ADS AMS" << kNetId << "=127.0.0.1:" << wRouterPort << "\n";
        // The scenario's own lines come last, after a fixed line for the same key: "ADS
        // TimeOut=20000" follows the TimeOut=1000 above.
        for (const std::string& strLine : scenario.vIni)
            text << "ini " << strLine << "\n";
        mkproject::ProjectDescription desc;
        return mkproject::ParseDescription(text.str(), desc, strError) &&
               mkproject::WriteProject(desc, m_folder.string(), strError);
    }

    std::string IniPath() const { return (m_folder / "Varnek.INI").string(); }
    // Reads the file afresh on each call, so a condition polled with Eventually sees lines written
    // meanwhile. A file that does not exist yet gives an empty text.
    std::string Log() const
    {
        std::ifstream in(m_folder / "data" / "ADS" / "ADS.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path m_folder;
};

// The usual course of a test is StartDriver, Open, Bind, then requests and CloseChannel. SetUp has
// plcsim running before that, because the project needs its port number.
class AdsChannel : public host::CEngineTest {
protected:
    void SetUp() override
    {
        host::CEngineTest::SetUp();
        // The simulator answers for the net id that Scenario puts in the port options and for the
        // 851 that the devices have as address.
        m_pSim = simtest::StartPlcSim(kNetId, kProgram, {851});
        ASSERT_TRUE(m_pSim);
    }

    // Writes the project, loads the driver and runs it up to the taken ports.
    void StartDriver(const Scenario& scenario, uint16_t wRouterPort = 0, const std::string& strDriver = "ADS")
    {
        if (!scenario.strFail.empty())
            plat::SetEnvironment("TCADSDLL_FAIL", scenario.strFail.c_str());
        std::string strError;
        // A wRouterPort of 0 stands for plcsim's own port. A failed ASSERT in this helper leaves
        // only the helper; the calling test goes on.
        ASSERT_TRUE(m_project.Write(scenario, wRouterPort ? wRouterPort : m_pSim->Port(), strError)) << strError;
        // The path has to be known before the driver is loaded, or it would not start with this
        // project's settings.
        VkTestSetIniPath(m_project.IniPath().c_str());
        ASSERT_TRUE(m_engine.LoadDriver(strDriver)) << m_engine.LoadError();
        m_engine.Startup();
        ASSERT_TRUE(m_engine.GetDriverInfo());
        // Both ports sit on the one board, so a single driver load serves PLC1 and PLC2.
        host::BoardsResult boards = m_engine.InitBoards(
            kServer, {{kServer, "BOARD1", "ADS"}}, {{kServer, "PLC1", "BOARD1"}, {kServer, "PLC2", "BOARD1"}});
        ASSERT_EQ(int(boards.wGenericError), 0);
    }

    // Checks only that the open was answered. The error code is left to the caller, as some tests
    // expect a failure.
    host::OpenedPort Open(const char* pszPort = "PLC1")
    {
        host::OpenedPort port = m_engine.OpenPort(pszPort, 1);
        EXPECT_TRUE(m_engine.IsAnswered(port.pDcb));
        return port;
    }

    // The defaults match device Press on PLC1; a test that binds on PLC2 has to name Press2 with
    // number 2. The wait of 8000 ms leaves room for the connect and the symbol tables.
    DCB* Bind(const host::OpenedPort& port, const char* pszDevice = "Press", int16_t nNumber = 1)
    {
        return m_engine.InitUnit(port.pDcb->Channel, {kServer, pszDevice, nNumber, "851"}, 8000);
    }

    // A read of MAIN.Counter (a 32-bit integer) through the bound unit.
    static host::TagRequest CounterRead(const host::OpenedPort& port, const DCB* pInit)
    {
        host::TagRequest read;
        read.nChannel = port.pDcb->Channel;
        read.nUnit = pInit->Unit;
        read.nRawType = 4;
        read.dwUnitType = kPlcDataCode;
        read.dwUnitAddress = 0x1000;
        read.nDataLength = 4;
        // The buffer has to be as long as nDataLength says.
        read.abData.assign(4, 0);
        return read;
    }

    // The named counter of the channel's statistics block.
    int32_t Counter(const host::OpenedPort& port, int nIndex)
    {
        // The counters are 32-bit values behind a 16-byte head: index 9 lies at byte 16 + 36 = 52.
        // The copy avoids an unaligned read.
        DCB* pDcb = m_engine.GetStatistics(port.pDcb->Channel, false);
        int32_t nValue = 0;
        std::memcpy(&nValue, pDcb->Data + 16 + 4 * nIndex, 4);
        return nValue;
    }

    std::unique_ptr<plcsim::PlcSim> m_pSim;
    CProject m_project;
};

// Positions in the statistics block, as Counter() takes them.
constexpr int kOkConnects = 9, kFailedConnects = 10;

// One failing open and what it must show. strMessage is looked for in the log as well, behind
// "OpenChannel: "; when it is empty, the box must end right after its heading.
struct OpenErrorCase {
    const char* pszName;
    Scenario scenario;
    const char* pszPort;
    uint32_t dwError;
    std::string strMessage; // in the operator's box, after "ADS : Error 0x.. on opening '..'. "
};

// Each case in a driver load of its own: the messages about the local address come once per life.
class AdsOpenError : public AdsChannel, public ::testing::WithParamInterface<OpenErrorCase> {};

TEST_P(AdsOpenError, FailsWithItsCodeAndMessage)
{
    const OpenErrorCase& c = GetParam();
    StartDriver(c.scenario);
    host::OpenedPort port = m_engine.OpenPort(c.pszPort, 1);
    ASSERT_TRUE(m_engine.IsAnswered(port.pDcb));
    EXPECT_EQ(uint32_t(port.pDcb->DriverError), c.dwError);
    char szHead[128];
    // The code appears in hexadecimal without leading zeros: 35 on PLC1 gives "ADS : Error 0x23 on
    // opening 'PLC1'. ".
    std::snprintf(szHead, sizeof szHead, "ADS : Error 0x%x on opening '%s'. ", unsigned(c.dwError), c.pszPort);
    std::vector<std::string> vBoxes = host::BoxTexts();
    // Exactly one box: a second report of the same failure would be an error too. ASSERT is needed
    // because the next line reads the first element.
    ASSERT_EQ(vBoxes.size(), 1u);
    EXPECT_EQ(vBoxes[0], std::string(szHead) + c.strMessage);
    EXPECT_NE(m_project.Log().find("OpenChannel: " + c.strMessage), std::string::npos);
    EXPECT_EQ(host::TimerCount(), 0) << "a failed open leaves no timer";
    // Picks the cases about the local address by how their message begins: LocalNetIdMissing and
    // the two Dll cases. The other messages concern the port itself and are not tried on a second
    // one.
    if (c.strMessage.find("LocalAMSAddress") == 0 || c.strMessage.find("Unable") == 0) {
        // Once in the driver's life: the second port goes on without the message.
        host::OpenedPort second = m_engine.OpenPort("PLC2", 1);
        EXPECT_EQ(uint32_t(second.pDcb->DriverError), 0u);
        EXPECT_EQ(host::BoxTexts().size(), 1u);
        if (c.scenario.strFail == "AdsPortOpenEx") {
            // The port's own ADS port cannot be had either: it runs without a transport.
            EXPECT_TRUE(Eventually([&] { return m_project.Log().find("ADSThread: AdsPortOpenExDll failed") != std::string::npos; }));
        }
        m_engine.CloseChannel(second.pDcb->Channel);
    }
}

// Lets a case in the table below state its difference from the default scenario in place.
Scenario With(const std::function<void(Scenario&)>& fnChange)
{
    Scenario scenario;
    fnChange(scenario);
    return scenario;
}

// Common end of both vendor-library messages. The box is compared as a whole, so line breaks and
// spelling must match the driver's text exactly.
const std::string kDllHint =
    "\r\n\r\nTry to use [ADS]DriverType=TCP or ensure TwinCat services are available.\r\n\r\nDriver: ADS";

// The closing lambda turns pszName into the test's name, so names must be unique and hold only
// letters, digits or underscores. AmsNotSixNumbers writes its option in lower case and expects it
// in capitals in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdsOpenError,
    ::testing::Values(
        OpenErrorCase{"NotInPortList", Scenario{}, "PLC7", 17, ""},
        OpenErrorCase{"NoAmsInOptions", With([](Scenario& s) { s.strOptions = "/x"; }), "PLC1", 35,
                      "Missing AMS in Ports Form - Special Opt field (PLC1)"},
        OpenErrorCase{"AmsNotSixNumbers", With([](Scenario& s) { s.strOptions = "ams5.12.33.4"; }), "PLC1", 35,
                      "Bad AMS in Ports Form - Special Opt field (PLC1 / AMS5.12.33.4)"},
        OpenErrorCase{"NoRouterAddress", With([](Scenario& s) { s.bRouterAddress = false; }), "PLC1", 30,
                      "Missing remote Message Router IP in Varnek.INI or in Ports Comment field (AMS5.1.2.3.1.1)"},
        OpenErrorCase{"NoDefaultIpFromATargetWithAZeroByte",
                      With([](Scenario& s) {
                          s.bRouterAddress = false;
                          // Taking the first four numbers as an IP address would give 5.0.0.0. The
                          // open must fail with 30 just as without the setting, instead of trying
                          // that address.
                          s.strOptions = "AMS5.0.0.0.1.1";
                          s.vIni = {"ADS UseAMSAddressAsDefaultIP=1"};
                      }),
                      "PLC1", 30,
                      "Missing remote Message Router IP in Varnek.INI or in Ports Comment field (AMS5.0.0.0.1.1)"},
        OpenErrorCase{"LocalNetIdMissing", With([](Scenario& s) { s.strLocalAms.clear(); }), "PLC1", 35,
                      "LocalAMSAddress in Varnek.INI is missing or is miss-spelled (PLC1)?"},
        OpenErrorCase{"DllPortOpenFails",
                      With([](Scenario& s) {
                          // The driver type is in lower case here, while the TCP scenarios write
                          // theirs in capitals.
                          s.strDriverType = "dll";
                          s.strFail = "AdsPortOpenEx";
                      }),
                      "PLC1", 35, "Unable to open ADS API using 'AdsPortOpenEx'." + kDllHint},
        OpenErrorCase{"DllLocalAddressFails",
                      With([](Scenario& s) {
                          s.strDriverType = "dll";
                          // Here opening the library port is left to work and the query for the
                          // local address fails; the code 0x748 in the message is the one expected
                          // from that call.
                          s.strFail = "AdsGetLocalAddressEx";
                      }),
                      "PLC1", 35,
                      "Unable to get local AMS address using 'AdsGetLocalAddressEx' (ErrCode: 0x00000748)." + kDllHint}),
    [](const ::testing::TestParamInfo<OpenErrorCase>& info) { return std::string(info.param.pszName); });

TEST_F(AdsChannel, DllTransportWithoutAUsableLibraryFails35)
{
    // The driver beside a stand-in that lacks one entry point, in a folder of their own.
    fs::path bin = plat::ProgramFolder();
    // The process id keeps test runs at the same time out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("ads-nolib-" + std::to_string(plat::ProcessId()));
    fs::create_directories(folder);
    // The driver is copied as well, so that the library lying next to it is the incomplete one and
    // not the good one in the program folder.
    fs::copy_file(bin / ADS_DRIVER_FILE, folder / ADS_DRIVER_FILE, fs::copy_options::overwrite_existing);
    fs::copy_file(bin / "tcadsdll-no-AdsSyncSetTimeoutEx" / TCADSDLL_FILE, folder / TCADSDLL_FILE,
                  fs::copy_options::overwrite_existing);
    Scenario scenario;
    scenario.strDriverType = "dll";
    // The full path makes the engine load the copy; a router port of 0 keeps plcsim's.
    StartDriver(scenario, 0, (folder / ADS_DRIVER_FILE).string());
    host::OpenedPort port = m_engine.OpenPort("PLC1", 1);
    EXPECT_EQ(uint32_t(port.pDcb->DriverError), 35u);
    std::vector<std::string> vBoxes = host::BoxTexts();
    ASSERT_EQ(vBoxes.size(), 2u) << "the start-up's report of the entry point, then the open's";
    EXPECT_EQ(vBoxes[1], "ADS : Error 0x23 on opening 'PLC1'. Could not load TwinCAT DLL");
    // The driver must be unloaded first, since Windows does not delete the file of a loaded
    // library.
    m_engine.Shutdown();
    fs::remove_all(folder);
}

TEST_F(AdsChannel, TimerThatCannotBeMadeFailsTheOpenWith16)
{
    StartDriver(Scenario{});
    // Makes the host's timer creation fail for the first open; it is put back to 0 before the
    // second, which has to succeed on the same port.
    host::FailTimerCreation(1);
    host::OpenedPort port = Open();
    EXPECT_EQ(uint32_t(port.pDcb->DriverError), 16u);
    host::FailTimerCreation(0);
    host::OpenedPort again = Open();
    EXPECT_EQ(uint32_t(again.pDcb->DriverError), 0u) << "the failed open left the slot free";
    m_engine.CloseChannel(again.pDcb->Channel);
}

TEST_F(AdsChannel, AddressFromTheCommentWinsOverTheSetting)
{
    Scenario scenario;
    // Without the fixture's own address line, just the two addresses given below compete.
    scenario.bRouterAddress = false;
    scenario.vIni = {"ADS AllowIPAddressInCommentField=1", std::string("ADS AMS") + kNetId + "=10.9.9.9"};
    scenario.strComment = "Line 3 ip127.0.0.1:" + std::to_string(m_pSim->Port()) + " spare";
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(port.pDcb->DriverError), 0u);
    Bind(port);
    // A connection arriving at plcsim proves which address was used. It is awaited, as the
    // channel's thread makes it.
    EXPECT_TRUE(Eventually([&] { return m_pSim->AcceptedConnections() >= 1; }));
    m_engine.CloseChannel(port.pDcb->Channel);
}

// Both transports: the port opens, the unit binds once its tables came over the connection.
class AdsTransports : public AdsChannel, public ::testing::WithParamInterface<const char*> {};

TEST_P(AdsTransports, ConnectRequestAndAnswer)
{
    Scenario scenario;
    scenario.strDriverType = GetParam();
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(port.pDcb->DriverError), 0u);
    DCB* pInit = Bind(port);
    EXPECT_EQ(uint32_t(pInit->DriverError), 0u);
    // The filter means ADS command 2, a plain read, of index group 0xF008; the next line asks the
    // same for the symbol upload in 0xF00B.
    EXPECT_GE(m_pSim->RequestCount({std::nullopt, 2, 0xF008}), 1u) << "the symbol version was asked";
    EXPECT_GE(m_pSim->RequestCount({std::nullopt, 2, 0xF00B}), 1u) << "the symbol table came over";
    // Over the vendor library the connection is made inside the library, so the driver's own
    // connect counter is checked for TCP alone.
    if (std::string(GetParam()) == "TCP") {
        EXPECT_EQ(Counter(port, kOkConnects), 1);
    }
    m_engine.CloseChannel(port.pDcb->Channel);
    // The simulator notices the closed socket a little after the close is answered, hence the
    // wait.
    EXPECT_TRUE(Eventually([&] { return m_pSim->OpenConnections() == 0; }));
}

// Covers both AdsTransports tests, including the one that follows, because GoogleTest combines
// tests and values only at start-up.
INSTANTIATE_TEST_SUITE_P(Both, AdsTransports, ::testing::Values("TCP", "dll"));

// The host unloads the driver with ports open: their threads stop before the code goes.
TEST_P(AdsTransports, UnloadWithThePortOpen)
{
    if (host::kLibrariesStayLoaded)
        GTEST_SKIP() << "AddressSanitizer keeps every loaded library (NODELETE): no unload, no shut-down";
    Scenario scenario;
    scenario.strDriverType = GetParam();
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(Bind(port)->DriverError), 0u);
    // Deliberately without CloseChannel: the unload has to end the connection and remove the
    // timers by itself.
    m_engine.Shutdown();
    EXPECT_TRUE(Eventually([&] { return m_pSim->OpenConnections() == 0; }));
    EXPECT_EQ(host::TimerCount(), 0);
}

// The port's time-out as the library port gets it: below 10 becomes 10, a negative one the
// default, one above 60000 ms 60000; the values held are traced with their key, a Delay's too.
TEST_F(AdsChannel, TimeOutSettingReachesTheLibraryPort)
{
    // One driver load: the settings of both ports and the log lines these must lead to.
    struct Case {
        std::vector<std::string> vIni;
        std::vector<std::string> vLines; // in the log once both ports are open
    };
    // -5 leads to 10000 although the project sets TimeOut=1000 in [ADS], so a negative value does
    // not fall back to that section. 5 is raised to 10, and 2147483647 is lowered to 60000.
    const Case aCases[] = {
        {{"ADS.PLC1 TimeOut=-5", "ADS.PLC2 TimeOut=5"},
         {"Changed the communication timeout from 5000 to 10000 msec", "Changed the communication timeout from 5000 to 10 msec",
          "OpenChannel: PLC1: TimeOut=-5 in [ADS.PLC1] is out of range (10 to 60000); the driver uses 10000"}},
        {{"ADS.PLC1 TimeOut=2147483647", "ADS.PLC2 Delay=2147483647", "ADS.PLC1 Delay=-1"},
         {"Changed the communication timeout from 5000 to 60000 msec",
          "OpenChannel: PLC1: TimeOut=2147483647 in [ADS.PLC1] is out of range (10 to 60000); the driver uses 60000",
          "OpenChannel: PLC2: Delay=2147483647 in [ADS.PLC2] is out of range (0 to 60000); the driver uses 60000",
          "OpenChannel: PLC1: Delay=-1 in [ADS.PLC1] is out of range (0 to 60000); the driver uses 20"}},
    };
    for (const Case& c : aCases) {
        Scenario scenario;
        scenario.strDriverType = "dll";
        scenario.vIni = c.vIni;
        StartDriver(scenario);
        host::OpenedPort first = Open("PLC1");
        host::OpenedPort second = Open("PLC2");
        ASSERT_EQ(uint32_t(first.pDcb->DriverError), 0u);
        ASSERT_EQ(uint32_t(second.pDcb->DriverError), 0u);
        // The lines are awaited, as some may be written after the opens were answered.
        for (const std::string& strLine : c.vLines)
            EXPECT_TRUE(Eventually([&] { return m_project.Log().find(strLine) != std::string::npos; })) << strLine;
        m_engine.CloseChannel(first.pDcb->Channel);
        m_engine.CloseChannel(second.pDcb->Channel);
        // The next round loads the driver again with other settings, so this one has to be gone
        // first.
        m_engine.Shutdown();
    }
}

// A local address to bind to is used only when it is a dotted one; the connect goes ahead anyway.
TEST_F(AdsChannel, LocalNetworkAddressIsBoundOnlyWhenDotted)
{
    Scenario scenario;
    // Each port has a section of its own, so one driver load covers the dotted address and the
    // name.
    scenario.vIni = {"ADS.PLC1 LocalNetworkAddress=127.0.0.1", "ADS.PLC2 LocalNetworkAddress=localhost"};
    StartDriver(scenario);
    host::OpenedPort first = Open("PLC1");
    host::OpenedPort second = Open("PLC2");
    ASSERT_EQ(uint32_t(Bind(first)->DriverError), 0u);
    ASSERT_EQ(uint32_t(m_engine.InitUnit(second.pDcb->Channel, {kServer, "Press2", 2, "851"}, 8000)->DriverError), 0u);
    // One reading of the log is enough: both units are bound, so both connects are over.
    std::string strLog = m_project.Log();
    EXPECT_NE(strLog.find("ADSThread: Bind to LocalNetworkAddress '127.0.0.1' succeeded"), std::string::npos);
    EXPECT_NE(strLog.find("ADSThread: Failed to resolve LocalNetworkAddress 'localhost'"), std::string::npos);
    // The port whose address was not usable must have connected as well, at its first success and
    // without a second connection.
    EXPECT_EQ(Counter(first, kOkConnects), 1);
    EXPECT_EQ(Counter(second, kOkConnects), 1);
    m_engine.CloseChannel(first.pDcb->Channel);
    m_engine.CloseChannel(second.pDcb->Channel);
}

TEST_F(AdsChannel, RefusedConnectionIsRetriedAfterWatchTimeAndReadsGet23)
{
    // Set before the driver starts, so that the very first attempt is refused.
    m_pSim->SetRefuse(plcsim::RefuseMode::NotListening);
    Scenario scenario;
    scenario.nWatchTime = 400;
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(port.pDcb->DriverError), 0u);
    DCB* pInit = Bind(port);
    EXPECT_EQ(uint32_t(pInit->DriverError), 23u) << "InitUnit while the connection is lost";

    host::TagRequest read = CounterRead(port, pInit);
    DCB* pRead = m_engine.Read(read, 2000);
    ASSERT_TRUE(m_engine.IsAnswered(pRead));
    EXPECT_EQ(uint32_t(pRead->DriverError), 23u);
    EXPECT_NE(m_project.Log().find("(Reason: ConnectionFailed)"), std::string::npos);

    // Attempts come WatchTime apart, each counted once.
    auto start = std::chrono::steady_clock::now();
    // Of the two further failures awaited, the first may come at once but the second a whole
    // WatchTime of 400 ms later. The lower bound of 350 ms leaves some slack for timer precision.
    int32_t nFirst = Counter(port, kFailedConnects);
    ASSERT_TRUE(Eventually([&] { return Counter(port, kFailedConnects) >= nFirst + 2; }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
    // 10061 is the Winsock code for a refused connection.
    EXPECT_NE(m_project.Log().find("ADSThread: Failed to connect, WSAError: 10061"), std::string::npos);

    // The next attempt finds plcsim listening. No connect has succeeded before, so the count must
    // become exactly 1.
    m_pSim->SetRefuse(plcsim::RefuseMode::Accept);
    EXPECT_TRUE(Eventually([&] { return Counter(port, kOkConnects) == 1; }, 5000));
    m_engine.CloseChannel(port.pDcb->Channel);
}

TEST_F(AdsChannel, TimeOutClosesTheConnectionAndItIsMadeAgain)
{
    Scenario scenario;
    // The device's InitUnit must be answered within 3/4 of it: room for a loaded 2-core machine
    // under Wine.
    scenario.nWatchTime = 1000;
    // The test sends no reads; the symbol version checks every 100 ms are the requests that run
    // into the time-out.
    scenario.vIni = {"ADS SymbolVersionCheckIdleInterval=100", "ADS SymbolVersionCheckBusyInterval=100"};
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(Bind(port)->DriverError), 0u);
    // Added after the bind, so that the table upload is not disturbed. Without a match the fault
    // is not tied to one kind of request.
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Drop;
    m_pSim->AddFault(fault);
    // Counter 11 counts request time-outs.
    EXPECT_TRUE(Eventually([&] { return Counter(port, 11) >= 1; }, 15000)) << "Request timeouts";
    // The first connect counts as 1, so 2 means that the connection was made again.
    EXPECT_TRUE(Eventually([&] { return Counter(port, kOkConnects) >= 2; }, 5000));
    EXPECT_NE(m_project.Log().find("AdsSyncReqTcp: Timed out waiting for"), std::string::npos);
    m_engine.CloseChannel(port.pDcb->Channel);
}

TEST_F(AdsChannel, CloseWhileARequestWaitsEndsItAtOnce)
{
    Scenario scenario;
    // Frequent checks make sure a request is soon waiting. The time-out of 20 s is far beyond the
    // 2 s allowed below, so a quick end can come only from the close.
    scenario.vIni = {"ADS SymbolVersionCheckIdleInterval=100", "ADS SymbolVersionCheckBusyInterval=100",
                     "ADS TimeOut=20000"};
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(Bind(port)->DriverError), 0u);
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Drop;
    m_pSim->AddFault(fault);
    // Clears what the bind has counted, so that the wait below sees a request sent after the fault
    // was set.
    m_pSim->ResetCounts();
    ASSERT_TRUE(m_pSim->WaitForRequests({}, 1, 5000)) << "the next symbol check is under way";
    // Gives the thread time to get from sending into waiting for the answer.
    plat::SleepMs(100);
    auto start = std::chrono::steady_clock::now();
    DCB* pClose = m_engine.CloseChannel(port.pDcb->Channel, 5000);
    EXPECT_TRUE(m_engine.IsAnswered(pClose));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << "not the 20 s time-out";
    // No time-out in the log confirms that the wait was broken off and did not run out.
    EXPECT_EQ(m_project.Log().find("Timed out waiting"), std::string::npos);
}

TEST_F(AdsChannel, CloseReleasesABlockedConnectAndABlockedReceiveAtOnce)
{
    // Offers a port on which a connect stays pending, neither accepted nor refused.
    StuckListener stuck;
    Scenario scenario;
    // Only PLC2 is sent to the stuck port; PLC1 keeps plcsim. The long check intervals keep PLC1
    // quiet, so that its thread stays in its receive.
    scenario.vIni = {"ADS.PLC2 AMS" + std::string(kNetId) + "=127.0.0.1:" + std::to_string(stuck.Port()),
                     "ADS SymbolVersionCheckIdleInterval=60000", "ADS SymbolVersionCheckBusyInterval=60000"};
    StartDriver(scenario);
    host::OpenedPort receiving = Open("PLC1");
    ASSERT_EQ(uint32_t(Bind(receiving)->DriverError), 0u);
    host::OpenedPort connecting = Open("PLC2");
    ASSERT_EQ(uint32_t(connecting.pDcb->DriverError), 0u);
    // These 300 ms and the sleep below make about 600 ms, less than the 1000 ms the connect may
    // take, so the close still finds it pending. Longer waits would let the connect fail first.
    m_engine.InitUnit(connecting.pDcb->Channel, {kServer, "Press2", 2, "851"}, 300); // binds; no answer yet
    EXPECT_NE(m_project.Log().find("'127.0.0.1:" + std::to_string(stuck.Port()) + "', trying to connect"),
              std::string::npos);
    plat::SleepMs(300); // both threads sit in their blocking calls

    // Both closes share the limit of 2 s. The pending connect is closed first, then the blocked
    // receive.
    auto start = std::chrono::steady_clock::now();
    DCB* pClose1 = m_engine.CloseChannel(connecting.pDcb->Channel, 3000);
    DCB* pClose2 = m_engine.CloseChannel(receiving.pDcb->Channel, 3000);
    EXPECT_TRUE(m_engine.IsAnswered(pClose1));
    EXPECT_TRUE(m_engine.IsAnswered(pClose2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(Eventually([&] { return m_pSim->OpenConnections() == 0; }));
    std::string strLog = m_project.Log();
    EXPECT_NE(strLog.find("ADSThread: Thread was exited (ShutdownThreads: 1)"), std::string::npos);
    EXPECT_EQ(strLog.find("Failed to connect"), std::string::npos) << "the connect was still under way";
}

TEST_F(AdsChannel, AConnectHasOneSecondEvenWithASmallTimeOut)
{
    StuckListener stuck;
    Scenario scenario;
    // Sends PLC2 to the stuck port with a request time-out of 10 ms, so a connect held to that
    // value would give up almost at once.
    scenario.vIni = {"ADS.PLC2 AMS" + std::string(kNetId) + "=127.0.0.1:" + std::to_string(stuck.Port()),
                     "ADS.PLC2 TimeOut=10"};
    StartDriver(scenario);
    host::OpenedPort port = Open("PLC2");
    ASSERT_EQ(uint32_t(port.pDcb->DriverError), 0u);
    // Taken before InitUnit, because the bind is what starts the connect; a later start would make
    // the measured time too short.
    auto start = std::chrono::steady_clock::now();
    m_engine.InitUnit(port.pDcb->Channel, {kServer, "Press2", 2, "851"}, 0); // binds; the thread connects
    ASSERT_TRUE(Eventually([&] { return m_project.Log().find("Failed to connect 'WSAETIMEDOUT'") != std::string::npos; },
                           5000));
    // Not the 10 ms of a request: the connect was given its floor of 1000 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    m_engine.CloseChannel(port.pDcb->Channel);
}

// The vendor-library stand-in behaves like a sound library: a call ends within the port's
// time-out, its connect included; a timed-out connection is not used again; a frame whose
// lengths disagree is dropped whole.
TEST_F(AdsChannel, LibraryCloseWhileTheRouterNeverAcceptsEndsWithinTheTimeOut)
{
    StuckListener stuck;
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(stuck.Port())).c_str());
    Scenario scenario;
    scenario.strDriverType = "dll";
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(port.pDcb->DriverError), 0u);
    // The result is not looked at, as the unit cannot get its tables here; the call is there to
    // get a library call going before the close.
    m_engine.InitUnit(port.pDcb->Channel, {kServer, "Press", 1, "851"}, 300); // binds; its check connects
    auto start = std::chrono::steady_clock::now();
    DCB* pClose = m_engine.CloseChannel(port.pDcb->Channel, 5000);
    EXPECT_TRUE(m_engine.IsAnswered(pClose));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
        << "TimeOut (1000 ms) and 1 s, not the system's connect time-out";
    EXPECT_NE(m_project.Log().find("GetAdsSymbolTableVersion failed"), std::string::npos) << "a call gave up";
}

TEST_F(AdsChannel, LibraryRequestAfterATimeOutGoesOutOnANewConnection)
{
    Scenario scenario;
    scenario.strDriverType = "dll";
    scenario.vIni = {"ADS SymbolVersionCheckIdleInterval=100", "ADS SymbolVersionCheckBusyInterval=100"};
    StartDriver(scenario);
    host::OpenedPort port = Open();
    ASSERT_EQ(uint32_t(Bind(port)->DriverError), 0u);
    // The starting point for the count of 2 below: bind and upload went over a single connection.
    EXPECT_EQ(m_pSim->AcceptedConnections(), 1u);
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Drop;
    // Narrowed to the check's command and index group, so that other requests are still answered.
    fault.match = {std::nullopt, 9, 0xF080}; // the symbol check: a sum read where _AppInfo is published
    m_pSim->AddFault(fault);
    // Exactly 2: a new connection must come after the time-out, and one is enough.
    EXPECT_TRUE(Eventually([&] { return m_pSim->AcceptedConnections() == 2; }, 5000));
    EXPECT_TRUE(Eventually([&] { return m_pSim->OpenConnections() == 1; })) << "the timed-out one is closed";
    m_engine.CloseChannel(port.pDcb->Channel);
}

TEST_F(AdsChannel, LibraryDropsAFrameWhoseLengthsDisagreeAndKeepsItsFraming)
{
    Scenario scenario;
    scenario.strDriverType = "dll";
    StartDriver(scenario);
    host::OpenedPort port = Open();
    DCB* pInit = Bind(port);
    ASSERT_EQ(uint32_t(pInit->DriverError), 0u);
    plcsim::Fault fault;
    // Makes plcsim send a frame whose length fields contradict each other.
    fault.eKind = plcsim::FaultKind::OtherLengths;
    // Matched to the group of the PLC's variables, so that a symbol version check does not use up
    // the fault before the read.
    fault.match = {std::nullopt, 2, kPlcDataGroup}; // a lone read goes out as a plain read
    m_pSim->AddFault(fault);
    host::TagRequest read = CounterRead(port, pInit);
    // The first pass must get its value in spite of the bad frame. The second shows that the
    // library still finds where the next frame begins.
    for (const char* pszWhich : {"the read after the frame", "the next read"}) {
        SCOPED_TRACE(pszWhich);
        DCB* pRead = m_engine.Read(read, 3000);
        ASSERT_TRUE(m_engine.IsAnswered(pRead));
        EXPECT_EQ(uint32_t(pRead->DriverError), 0u);
        int32_t nValue = 0;
        std::memcpy(&nValue, pRead->Data, 4);
        // The initial value of Counter in kProgram; bytes taken from the dropped frame would not
        // give it.
        EXPECT_EQ(nValue, 7);
    }
    // Rules out that the reads succeeded merely because the library connected anew.
    EXPECT_EQ(m_pSim->AcceptedConnections(), 1u) << "no connection was lost";
    m_engine.CloseChannel(port.pDcb->Channel);
}

} // namespace
