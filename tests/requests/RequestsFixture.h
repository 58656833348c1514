// The fixture of the request-processing tests: plcsim with one program on AMS ports 851 and 853,
// a project written with mkproject (two ports on the simulator's router, three devices and the
// tags below), and the real driver library through the host engine with its ledger on.
#pragma once

#include "host/EngineTesting.h"
#include "host/HostCallback.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tests/plcsim/PlcSimTesting.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace reqtest {

namespace fs = std::filesystem;
using host::Eventually;

constexpr const char* kServer = "IOSERVER";
constexpr const char* kNetId = "5.1.2.3.1.1";
constexpr uint32_t kDataCode = 0x34000000; // PLC data, 32 bits
constexpr int8_t kRawDigital = 0, kRawInt32 = 4, kRawString = 7;

// The tags of the project, by OID.
enum : uint32_t {
    kOidA = 0x100, kOidB = 0x200, kOidC = 0x300, kOidW = 0x400, kOidBig = 0x500,
    kOidText1024 = 0x600, kOidText1025 = 0x700, kOidNotInPlc = 0x800, kOidNotInProject = 0x9900,
};

constexpr const char* kProgram = R"(
PROGRAM MAIN VAR
    A : DINT := 11;
    B : DINT := 22;
    C : DINT := 33;
    W : DINT := 0;
    Big : ARRAY [0..255] OF DINT;
    Text1024 : STRING(1023) := 'one thousand and twenty-four';
    Text1025 : STRING(1024);
END_VAR END_PROGRAM
)";
constexpr int kProgramSymbols = 8; // the seven variables and the runtime's _AppInfo

// The program with A, B, C and W rotated by nShift places: names, types and values stay, every
// offset moves.
inline std::string RotatedProgram(int nShift)
{
    const std::string aLines[] = {"A : DINT := 11;", "B : DINT := 22;", "C : DINT := 33;", "W : DINT := 0;"};
    std::string strVars;
    for (int n = 0; n < 4; ++n)
        strVars += "    " + aLines[(n + nShift) % 4] + "\n";
    return "PROGRAM MAIN VAR\n" + strVars +
           "    Big : ARRAY [0..255] OF DINT;\n    Text1024 : STRING(1023);\n    Text1025 : STRING(1024);\n"
           "END_VAR END_PROGRAM\n";
}

enum class Transport { Tcp, Dll };

inline const char* TransportName(Transport e)
{
    return e == Transport::Tcp ? "TCP" : "DLL";
}

struct DriverSetup {
    Transport eTransport = Transport::Tcp;
    std::vector<std::string> vIni; // "SECTION KEY=VALUE", after the defaults (which they override)
};

class CRequestsTest : public host::CEngineTest {
protected:
    void SetUp() override
    {
        host::CEngineTest::SetUp();
        static int s_nCount = 0;
        m_folder = fs::temp_directory_path() /
                   ("ads-requests-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_nCount));
        fs::remove_all(m_folder);
        m_pSim = simtest::StartPlcSim(kNetId, kProgram, {851, 853});
        ASSERT_TRUE(m_pSim);
        if (!m_bAppInfo) {
            ASSERT_NO_FATAL_FAILURE(RestartWithoutAppInfo());
        }
    }
    // The same simulator with runtimes without _AppInfo: the symbol check is then the one plain
    // version read. Before StartDriver, which names the router's port.
    void RestartWithoutAppInfo()
    {
        m_pSim->Stop();
        plcsim::SimConfig config;
        config.strNetId = kNetId;
        for (uint16_t wAmsPort : {851, 853}) {
            config.runtimes.push_back({wAmsPort, kProgram});
            config.runtimes.back().bAppInfo = false;
        }
        std::string strError;
        m_pSim = plcsim::PlcSim::Start(config, strError);
        ASSERT_TRUE(m_pSim) << strError;
        plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(m_pSim->Port())).c_str());
    }
    void TearDown() override
    {
        // The host closes its ports before it unloads the driver.
        for (int16_t nChannel : m_vOpen)
            m_engine.CloseChannel(nChannel);
        host::CEngineTest::TearDown();
        if (HasFailure()) // the driver's own account, for the one who reads the failure
            std::cout << "---- ADS.log (last 6000 bytes)\n" << Log().substr(Log().size() > 6000 ? Log().size() - 6000 : 0) << "\n";
        if (m_pSim)
            m_pSim->Stop();
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

    // Writes the project and loads the driver up to the taken ports.
    void StartDriver(const DriverSetup& setup = {})
    {
        std::ostringstream text;
        text << "server " << kServer << "\n"
             << "port PLC1 options=AMS" << kNetId << " board=BOARD1\n"
             << "port PLC2 options=AMS" << kNetId << " board=BOARD1\n"
             << "device Press port=PLC1 number=1 addr=851\n"
             << "device Press port=PLC1 number=1 addr=851 server=BACKUP\n" // the redundant pair's second
             << "device Press2 port=PLC2 number=2 addr=851\n"
             << "device Ghost port=PLC1 number=3 addr=852\n"
             << "device Other port=PLC1 number=4 addr=853\n";
        struct { const char* pszName; const char* pszAddr; uint32_t dwOid; } aTags[] = {
            {"A", "MAIN.A", kOidA}, {"B", "MAIN.B", kOidB}, {"C", "MAIN.C", kOidC}, {"W", "MAIN.W", kOidW},
            {"Big", "MAIN.Big", kOidBig}, {"Text1024", "MAIN.Text1024", kOidText1024},
            {"Text1025", "MAIN.Text1025", kOidText1025}, {"NotInPlc", "MAIN.NotThere", kOidNotInPlc},
        };
        for (const char* pszDevice : {"Press", "Press2", "Ghost", "Other"})
            for (const auto& t : aTags)
                text << "tag " << pszDevice << "_" << t.pszName << " device=" << pszDevice << " addr=" << t.pszAddr
                     << " type=LONG oid=0x" << std::hex << t.dwOid << std::dec << "\n";
        std::vector<std::string> vIni = {
            std::string("ADS DriverType=") + (setup.eTransport == Transport::Tcp ? "TCP" : "dll"),
            "ADS TraceLevel=-1", "ADS TraceToLogFile=1", "ADS IgnoreStartupErrors=1", "ADS WatchTime=4000",
            "ADS TimeOut=1000", "ADS Delay=20", "ADS LocalAmsAddress=10.0.0.9.1.1:32905",
            std::string("ADS AMS") + kNetId + "=127.0.0.1:" + std::to_string(m_pSim->Port()),
        };
        for (const std::string& strLine : setup.vIni) {
            // A key given by the test replaces the default of the same section and key.
            std::string strKey = strLine.substr(0, strLine.find('=') + 1);
            std::erase_if(vIni, [&](const std::string& s) { return s.rfind(strKey, 0) == 0; });
            vIni.push_back(strLine);
        }
        for (const std::string& strLine : vIni)
            text << "ini " << strLine << "\n";
        mkproject::ProjectDescription desc;
        std::string strError;
        ASSERT_TRUE(mkproject::ParseDescription(text.str(), desc, strError)) << strError;
        ASSERT_TRUE(mkproject::WriteProject(desc, m_folder.string(), strError)) << strError;
        VkTestSetIniPath((m_folder / "Varnek.INI").string().c_str());
        ASSERT_TRUE(m_engine.LoadDriver("ADS")) << m_engine.LoadError();
        ASSERT_TRUE(m_engine.Startup());
        ASSERT_TRUE(m_engine.GetDriverInfo());
        host::BoardsResult boards = m_engine.InitBoards(
            kServer, {{kServer, "BOARD1", "ADS"}}, {{kServer, "PLC1", "BOARD1"}, {kServer, "PLC2", "BOARD1"}});
        ASSERT_EQ(boards.wGenericError, 0);
    }

    int16_t Open(const char* pszPort = "PLC1", int16_t nUnits = 3)
    {
        host::OpenedPort port = m_engine.OpenPort(pszPort, nUnits);
        EXPECT_TRUE(m_engine.IsAnswered(port.pDcb));
        EXPECT_EQ(ErrorOf(port.pDcb), 0u);
        if (ErrorOf(port.pDcb) == 0)
            m_vOpen.push_back(port.pDcb->Channel);
        return port.pDcb->Channel;
    }

    void Close(int16_t nChannel)
    {
        EXPECT_EQ(ErrorOf(m_engine.CloseChannel(nChannel)), 0u);
        std::erase(m_vOpen, nChannel);
    }

    DCB* InitUnit(int16_t nChannel, const char* pszDevice, int16_t nNumber, const char* pszAddress,
                  const char* pszServer = kServer)
    {
        return m_engine.InitUnit(nChannel, {pszServer, pszDevice, nNumber, pszAddress}, 8000);
    }

    // Opens PLC1 and binds Press (AMS port 851): its unit record index.
    int16_t OpenAndBind(int16_t& nChannel)
    {
        nChannel = Open();
        DCB* pInit = InitUnit(nChannel, "Press", 1, "851");
        EXPECT_TRUE(m_engine.IsAnswered(pInit));
        EXPECT_EQ(ErrorOf(pInit), 0u);
        return pInit->Unit;
    }

    static host::TagRequest Tag(int16_t nChannel, int16_t nUnit, uint32_t dwOid, int8_t nRawType = kRawInt32,
                                uint32_t dwCode = kDataCode)
    {
        host::TagRequest r;
        r.nChannel = nChannel;
        r.nUnit = nUnit;
        r.nRawType = nRawType;
        r.nBitWidth = nRawType == kRawInt32 ? 32 : nRawType == kRawString ? 8 : 1;
        r.dwUnitType = dwCode;
        r.dwUnitAddress = dwOid;
        r.nDataLength = nRawType == kRawString ? 256 : nRawType == kRawInt32 ? 4 : 1;
        return r;
    }
    static host::TagRequest WriteTag(int16_t nChannel, int16_t nUnit, uint32_t dwOid, int32_t nValue)
    {
        host::TagRequest r = Tag(nChannel, nUnit, dwOid);
        r.abData.resize(4);
        std::memcpy(r.abData.data(), &nValue, 4);
        return r;
    }

    DCB* Submit(int8_t nCmd, const host::TagRequest& r)
    {
        DCB* pDcb = m_engine.NewTagDcb(nCmd, r);
        m_engine.Submit(pDcb);
        return pDcb;
    }

    // The packed DCB's fields by value (a reference to them would be misaligned).
    static uint32_t ErrorOf(const DCB* pDcb) { return pDcb->DriverError; }
    static uint16_t GenericOf(const DCB* pDcb) { return pDcb->GenericError; }

    static int32_t Int32Of(const DCB* pDcb)
    {
        int32_t n;
        std::memcpy(&n, pDcb->Data, 4);
        return n;
    }

    // Requests plcsim got for port 851 with the command and, when given, the index group.
    uint64_t Requests(uint16_t wCommand, std::optional<uint32_t> dwGroup = std::nullopt, uint16_t wPort = 851)
    {
        plcsim::RequestMatch match;
        match.wAmsPort = wPort;
        match.wCommand = wCommand;
        match.dwIndexGroup = dwGroup;
        return m_pSim->RequestCount(match);
    }
    uint64_t SumReads() { return Requests(9, 0xF080); }
    uint64_t DataReads() { return Requests(2, plcsim::kDataAreaGroup); }
    uint64_t DataWrites() { return Requests(3, plcsim::kDataAreaGroup); }

    // Holds the connection thread inside a read of A for dwMs, so that the DCBs submitted
    // meanwhile are all queued when the unit's next work cycle collects its batch. With the guard
    // on (bGuarded) a single read is a sum read.
    DCB* HoldWorkCycle(int16_t nChannel, int16_t nUnit, uint32_t dwMs = 400, bool bGuarded = false)
    {
        const plcsim::RequestMatch match =
            bGuarded ? plcsim::RequestMatch{851, 9, 0xF080} : plcsim::RequestMatch{851, 2, plcsim::kDataAreaGroup};
        plcsim::Fault delay;
        delay.eKind = plcsim::FaultKind::Delay;
        delay.match = match;
        delay.dwDelayMs = dwMs;
        m_pSim->AddFault(delay);
        uint64_t nBefore = m_pSim->RequestCount(match);
        DCB* pHold = Submit(kCmdRead, Tag(nChannel, nUnit, kOidA));
        EXPECT_TRUE(m_pSim->WaitForRequests(match, nBefore + 1, 5000));
        return pHold;
    }

    void WaitAll(const std::vector<DCB*>& vDcbs, uint32_t dwMs = 8000)
    {
        for (DCB* pDcb : vDcbs)
            EXPECT_TRUE(m_engine.WaitAnswer(pDcb, dwMs));
    }

    std::string Log() const
    {
        std::ifstream in(m_folder / "data" / "ADS" / "ADS.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t LogCount(const std::string& strText) const
    {
        std::string strLog = Log();
        size_t n = 0;
        for (size_t nPos = strLog.find(strText); nPos != std::string::npos; nPos = strLog.find(strText, nPos + 1))
            ++n;
        return n;
    }
    // Position in the log of the first line with the text at or after nFrom; npos when none.
    size_t LogFind(const std::string& strText, size_t nFrom = 0) const { return Log().find(strText, nFrom); }

    std::string IniPath() const { return (m_folder / "Varnek.INI").string(); }
    const fs::path& Folder() const { return m_folder; }

    bool m_bAppInfo = true; // set before SetUp: the simulator's runtimes publish _AppInfo
    std::unique_ptr<plcsim::PlcSim> m_pSim;
    fs::path m_folder;
    std::vector<int16_t> m_vOpen; // channels opened and not closed by the test
};

} // namespace reqtest
