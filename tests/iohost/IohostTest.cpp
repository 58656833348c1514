// iohost as a process, against plcsim on loopback: its --json lines and its exit status.
#include "tests/iohost/ProcessRun.h"
#include "tools/mkproject/DbfWriter.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"

#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "AdsVersion.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;

const char* const kProgram = R"(
TYPE ST_Pump : STRUCT  Speed : INT := 900;  On : BOOL := TRUE;  END_STRUCT END_TYPE
PROGRAM MAIN
VAR
    Flag : BOOL := TRUE;
    Small : INT := -12;
    Ratio : REAL := 0.1;
    Big : DINT := 100000;
    Label : STRING(20) := 'Line 3';
    Raw : BYTE := 200;
    Speeds : ARRAY [0..3] OF REAL := [1.5, 2.0, -3.25, 4.0];
    Pump : ST_Pump;
END_VAR
END_PROGRAM
)";

const char* const kTags = R"(
tag Flag    device=Dev addr=MAIN.Flag        type=DIGITAL
tag Small   device=Dev addr=MAIN.Small       type=INT
tag Ratio   device=Dev addr=MAIN.Ratio       type=REAL
tag Big     device=Dev addr=MAIN.Big         type=LONG
tag Label   device=Dev addr=MAIN.Label       type=STRING
tag Raw     device=Dev addr=MAIN.Raw         type=BYTE
tag Speeds  device=Dev addr=MAIN.Speeds:[4]  type=REAL
tag PumpOn  device=Dev addr=MAIN.Pump.On     type=DIGITAL
tag Missing device=Dev addr=MAIN.NoSuchThing type=LONG
tag Version device=Dev addr=@DeviceVersion   type=STRING
tag Count   device=Dev addr=@SymbolCount     type=LONG
tag BadType device=Dev addr=@DeviceName      type=LONG
tag Drück   device=Dev addr=MAIN.Label       type=STRING
)";

// A failed line without its "message", which every failed line has (a non-empty text).
Json Failed(Json line)
{
    EXPECT_TRUE(line.contains("message") && line["message"].is_string() && !line["message"].get<std::string>().empty())
        << line.dump();
    line.erase("message");
    return line;
}

struct IohostRun : iohosttest::ProcessRun {
    std::string strErr;
};

// A tool beside the test, as a command line names it.
std::string Tool(const char* pszFileName)
{
    return "\"" + plat::ProgramFolder() + pszFileName + "\"";
}

// Sets one text column of one row of a table in place, as an editor of the project would.
void SetColumn(const std::filesystem::path& table, const char* pszColumn, const std::string& strRowName,
               const std::string& strValue)
{
    iohosttest::DbfTable t = iohosttest::ReadDbfTable(table);
    const iohosttest::DbfTable::Column* pColumn = t.Find(pszColumn);
    ASSERT_TRUE(pColumn && strValue.size() <= pColumn->nWidth) << pszColumn << " in " << table;
    bool bFound = false;
    for (size_t r = 0; r < t.rows.size(); ++r) {
        if (t.rows[r]["NAME"] != strRowName) continue;
        t.bytes.replace(t.RecordAt(r) + pColumn->nAt, pColumn->nWidth,
                        strValue + std::string(pColumn->nWidth - strValue.size(), ' '));
        bFound = true;
    }
    ASSERT_TRUE(bFound) << strRowName << " in " << table;
    std::ofstream(table, std::ios::binary | std::ios::trunc) << t.bytes;
}

// A command that reads what the test writes to its standard input.
FILE* OpenInputPipe(const std::string& strCommand)
{
#ifdef _WIN32
    return _popen(("\"" + strCommand + "\"").c_str(), "w"); // cmd /c takes the outer quotes off
#else
    return popen(strCommand.c_str(), "w");
#endif
}

void CloseInputPipe(FILE* pPipe)
{
#ifdef _WIN32
    _pclose(pPipe);
#else
    pclose(pPipe);
#endif
}

uint16_t FreeTcpPort()
{
    plat::StartSockets();
    plat::UniqueSocket listen(plat::SocketListen("127.0.0.1", 0, 1));
    uint32_t dwAddr = 0;
    uint16_t wPort = 0;
    plat::SocketLocalEndpoint(listen.Get(), dwAddr, wPort);
    return wPort;
}

class IohostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_plc = iohosttest::StartPlc(kProgram, "test.st");
        ASSERT_TRUE(m_plc);
        // The project's folder has a name that is no ASCII, as "C:\\Anlage Süd" would.
        m_folder = iohosttest::TestFolder("iohost-test").concat(u8"-S\u00fcd");
        std::filesystem::remove_all(m_folder);
        WriteProject(m_plc->Port());
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    static std::string Description(uint16_t wRouterPort, const std::string& strExtraIni = "")
    {
        return "server SRV\nport P1 options=AMS5.1.2.3.1.1\ndevice Dev port=P1 number=1 addr=851\n" + std::string(kTags) +
               "ini ADS DriverType=TCP\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\nini ADS TimeOut=3000\n"
               "ini ADS WatchTime=4000\nini ADS AMS5.1.2.3.1.1=127.0.0.1:" + std::to_string(wRouterPort) + "\n" + strExtraIni;
    }
    void WriteProject(uint16_t wRouterPort, const std::string& strExtraIni = "")
    {
        std::string strText = Description(wRouterPort, strExtraIni);
        mkproject::ProjectDescription desc;
        std::string strError;
        ASSERT_TRUE(mkproject::ParseDescription(strText, desc, strError)) << strError;
        ASSERT_TRUE(mkproject::WriteProject(desc, plat::NarrowPath(m_folder), strError)) << strError;
    }

    // iohost with the test's project; its standard error is kept in strErr.
    IohostRun Iohost(const std::string& strArgs, bool bProjectIni = true)
    {
        std::string strIni = bProjectIni ? " --ini \"" + plat::NarrowPath(m_folder / "Varnek.INI") + "\"" : std::string();
        return Run(Tool(IOHOST_FILE) + strIni + " " + plat::FileTextToNarrow(strArgs));
    }
    // A command line in the system's narrow encoding (the test's own texts are UTF-8): its exit
    // status, its output, each line of it as JSON, and its standard error.
    IohostRun Run(const std::string& strCommand)
    {
        const std::filesystem::path err = m_folder / "stderr.txt";
        IohostRun run;
        run.nExit = plat::RunCommand(strCommand, run.strOut, Quoted(err));
        run.strErr = ReadFile(err);
        size_t start = 0, nl;
        while ((nl = run.strOut.find('\n', start)) != std::string::npos) {
            run.lines.push_back(Json::parse(run.strOut.substr(start, nl - start), nullptr, false));
            start = nl + 1;
        }
        return run;
    }
    std::string Quoted(const std::filesystem::path& path) const { return "\"" + plat::NarrowPath(path) + "\""; }

    // A folder as mkproject writes it into the INI: the narrow path with forward slashes.
    static std::string IniFolder(const std::filesystem::path& path)
    {
        std::string s = plat::NarrowPath(path);
        std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    }
    static std::string ReadFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void WriteFile(const std::filesystem::path& path, const std::string& strText)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << strText;
    }

    std::unique_ptr<plcsim::PlcSim> m_plc;
    std::filesystem::path m_folder;
};

TEST_F(IohostTest, ReadsEveryTypeArraysRangesAndSpecialTagsInOrder)
{
    IohostRun run = Iohost("--json read Flag Small Ratio Big Label Raw Speeds Speeds[2] Speeds[1:2] PumpOn Version Count");
    ASSERT_EQ(0, run.nExit) << run.strOut;
    const std::vector<std::pair<const char*, Json>> expected = {
        {"Flag", true}, {"Small", -12}, {"Ratio", 0.1}, {"Big", 100000}, {"Label", "Line 3"}, {"Raw", 200},
        {"Speeds", Json::array({1.5, 2.0, -3.25, 4.0})}, {"Speeds[2]", -3.25}, {"Speeds[1:2]", Json::array({2.0, -3.25})},
        {"PumpOn", true}, {"Version", "v3.1.0 (Build 4024)"}};
    ASSERT_EQ(expected.size() + 1, run.lines.size()) << run.strOut;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, run.lines[i]["tag"]);
        EXPECT_EQ(expected[i].second, run.lines[i]["value"]) << run.lines[i].dump();
        EXPECT_EQ(0, run.lines[i]["error"]);
    }
    EXPECT_EQ("Count", run.lines.back()["tag"]);
    EXPECT_EQ(9, run.lines.back()["value"]); // the eight variables of MAIN and the runtime's _AppInfo
    // REAL prints the shortest text that reads back as the same float.
    EXPECT_NE(std::string::npos, run.strOut.find("\"value\":0.1,"));
}

TEST_F(IohostTest, WritesAndReadsBack)
{
    IohostRun wrote = Iohost("--json write Small=-300 Label=Written Speeds[1:2]=7.5,8 Flag=false");
    ASSERT_EQ(0, wrote.nExit) << wrote.strOut;
    ASSERT_EQ(4u, wrote.lines.size());
    EXPECT_EQ(Json::parse(R"({"tag":"Small","written":-300,"error":0})"), wrote.lines[0]);
    EXPECT_EQ(Json::array({7.5, 8.0}), wrote.lines[2]["written"]);
    IohostRun back = Iohost("--json read Small Label Speeds Flag");
    ASSERT_EQ(0, back.nExit) << back.strOut;
    EXPECT_EQ(-300, back.lines[0]["value"]);
    EXPECT_EQ("Written", back.lines[1]["value"]);
    EXPECT_EQ(Json::array({1.5, 7.5, 8.0, 4.0}), back.lines[2]["value"]);
    EXPECT_EQ(false, back.lines[3]["value"]);
    EXPECT_EQ("'Written'", m_plc->GetValueText(851, "MAIN.Label").value_or(""));
}

// A tag named in Windows-1252 and a STRING value with its characters: the JSON lines are UTF-8,
// the arguments reach the tables and the PLC as the host's text, a table shows the console's text.
TEST_F(IohostTest, HostTextIsUtf8InJsonAndTheHostsCodePageInside)
{
    IohostRun wrote = Iohost("--json write \"Drück=Grüße\"");
    ASSERT_EQ(0, wrote.nExit) << wrote.strOut << wrote.strErr;
    ASSERT_EQ(1u, wrote.lines.size()) << wrote.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Drück","written":"Grüße","error":0})"), wrote.lines[0]);
    EXPECT_EQ("'Gr$FC$DFe'", m_plc->GetValueText(851, "MAIN.Label").value_or("")) << "the PLC holds Windows-1252";
    IohostRun read = Iohost("--json read Drück Big");
    ASSERT_EQ(0, read.nExit) << read.strOut << read.strErr;
    ASSERT_EQ(2u, read.lines.size()) << read.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Drück","value":"Grüße","error":0})"), read.lines[0]);
    IohostRun table = Iohost("read Drück");
    ASSERT_EQ(0, table.nExit) << table.strOut << table.strErr;
    EXPECT_NE(std::string::npos, table.strOut.find(plat::HostToConsole("Dr\xFC" "ck")) ) << table.strOut;
    EXPECT_NE(std::string::npos, table.strOut.find(plat::HostToConsole("Gr\xFC\xDF" "e"))) << table.strOut;
}

// The version ADS.DLL's resource carries, and the commit, as this build has them.
// mkproject as a program writes a project into a folder whose name is no ASCII, from a description
// in UTF-8, and iohost reads it: the INI's folders and the tables' texts are what both take.
TEST_F(IohostTest, AProjectMkprojectWritesIntoANonAsciiFolderIsRead)
{
    const std::filesystem::path folder = m_folder / u8"Anlage S\u00fcd", desc = m_folder / "plant.txt";
    std::ofstream(desc, std::ios::binary) << Description(m_plc->Port());
    IohostRun made = Run(Tool(MKPROJECT_FILE) + " " + Quoted(desc) + " " + Quoted(folder));
    ASSERT_EQ(0, made.nExit) << made.strOut << made.strErr;
    IohostRun read = Run(Tool(IOHOST_FILE) + " --ini " + Quoted(folder / "Varnek.INI") + " --json read Big " +
                         plat::FileTextToNarrow("Dr\u00fcck"));
    ASSERT_EQ(0, read.nExit) << read.strOut << read.strErr;
    ASSERT_EQ(2u, read.lines.size()) << read.strOut;
    EXPECT_EQ(100000, read.lines[0]["value"]);
    EXPECT_EQ(Json::parse(R"({"tag":"Drück","value":"Line 3","error":0})"), read.lines[1]);
}

TEST_F(IohostTest, TheToolsTellTheirVersion)
{
    const std::string strVersion = std::string(" ") + ADS_VERSION_TEXT + " (commit " + ADS_VERSION_COMMIT + ")\n";
    IohostRun run = Iohost("--version", false);
    EXPECT_EQ(0, run.nExit);
    EXPECT_EQ("iohost" + strVersion, run.strOut);
    for (const char* pszTool : {PLCSIM_FILE, TRACESRV_FILE, MKPROJECT_FILE}) {
        IohostRun tool = Run(Tool(pszTool) + " --version");
        EXPECT_EQ(0, tool.nExit) << pszTool;
        EXPECT_EQ(std::filesystem::path(pszTool).stem().string() + strVersion, tool.strOut);
    }
}

TEST_F(IohostTest, ErrorsKeepTheirPlaceAndSetExitStatus)
{
    IohostRun run = Iohost("--json read Big Missing Nope BadType Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(5u, run.lines.size()) << run.strOut;
    EXPECT_EQ(100000, run.lines[0]["value"]);
    EXPECT_EQ(Json::parse(R"({"tag":"Missing","error":32})"), Failed(run.lines[1]));
    EXPECT_EQ(Json::parse(R"({"tag":"Nope","error":"unknown tag"})"), Failed(run.lines[2]));
    EXPECT_EQ(Json::parse(R"({"tag":"BadType","error":24})"), Failed(run.lines[3]));
    EXPECT_EQ(-12, run.lines[4]["value"]);
}

TEST_F(IohostTest, AnAnswerThatNeverComesIsCancelledAsTimeout)
{
    // Every data read after the symbol upload goes unanswered.
    for (auto [wCommand, dwGroup] : {std::pair<uint16_t, uint32_t>{2, plcsim::kDataAreaGroup}, {9, 0xF080}}) {
        plcsim::Fault fault;
        fault.eKind = plcsim::FaultKind::Drop;
        fault.match.wCommand = wCommand;
        fault.match.dwIndexGroup = dwGroup;
        fault.nCount = -1;
        m_plc->AddFault(fault);
    }
    IohostRun run = Iohost("--json --timeout 1500 read Big Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":"timeout"})"), Failed(run.lines[0]));
    EXPECT_EQ("timeout", run.lines[1]["error"]);
}

TEST_F(IohostTest, APlcThatIsNotThereIsAConnectionError)
{
    uint16_t wPort = m_plc->Port();
    m_plc->Stop();
    WriteProject(wPort);
    IohostRun run = Iohost("--json --timeout 10000 read Big");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(1u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":23})"), Failed(run.lines[0]));
    // Which router, at which address, and why: told on standard error, the JSON line unchanged.
    EXPECT_NE(std::string::npos, run.strErr.find("AMS5.1.2.3.1.1 at 127.0.0.1:" + std::to_string(wPort))) << run.strErr;
    EXPECT_NE(std::string::npos, run.strErr.find("refused")) << run.strErr;
    IohostRun table = Iohost("--timeout 10000 read Big");
    EXPECT_NE(std::string::npos, table.strOut.find("error 23: ")) << table.strOut;
    EXPECT_NE(std::string::npos, table.strOut.find("refused")) << table.strOut;
}

// On the library transport too, standard error says why: the library's own result, named.
TEST_F(IohostTest, ALibraryThatCannotReachTheRouterSaysWhy)
{
    uint16_t wPort = m_plc->Port();
    m_plc->Stop();
    WriteProject(wPort, "ini ADS.P1 DriverType=DLL\n");
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(wPort)).c_str());
    IohostRun run = Iohost("--json --timeout 10000 read Big");
    plat::SetEnvironment("TCADSDLL_ROUTER", nullptr);
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(1u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":23})"), Failed(run.lines[0]));
    EXPECT_NE(std::string::npos, run.strErr.find("the ADS library failed the request with 0x6 (target port not found"))
        << run.strErr;
}

TEST_F(IohostTest, ARouterThatDoesNotAnswerSaysSo)
{
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Drop;
    fault.nCount = -1;
    m_plc->AddFault(fault);
    WriteProject(m_plc->Port(), "ini ADS.P1 TimeOut=1000\n"); // before the request timer's 3 s
    IohostRun run = Iohost("--json --timeout 10000 read Big");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(1u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":23})"), Failed(run.lines[0]));
    EXPECT_NE(std::string::npos, run.strErr.find("127.0.0.1:" + std::to_string(m_plc->Port()) + ": connected, but no answer"))
        << run.strErr;
}

// The driver scans [ADS] AltRunPath instead of [VKEDIT] RUN when it is set, and so does iohost.
TEST_F(IohostTest, TagsComeFromTheAltRunPathWhenItIsSet)
{
    const std::string strRun = IniFolder(m_folder / "run");
    WriteProject(m_plc->Port(), "ini ADS AltRunPath=" + strRun + "\n");
    std::string strIni = ReadFile(m_folder / "Varnek.INI");
    size_t at = strIni.find("\nRUN=" + strRun);
    ASSERT_NE(std::string::npos, at) << strIni;
    strIni.replace(at + 1, 4 + strRun.size(), "RUN=" + IniFolder(m_folder / "nowhere"));
    WriteFile(m_folder / "Varnek.INI", strIni);
    IohostRun run = Iohost("--json read Big");
    ASSERT_EQ(0, run.nExit) << run.strOut << run.strErr;
    ASSERT_EQ(1u, run.lines.size()) << run.strOut;
    EXPECT_EQ(100000, run.lines[0]["value"]);
}

// A header that claims more records than the file holds: the records that are there are read,
// and standard error says so once.
TEST_F(IohostTest, ATableShorterThanItsHeaderClaimsIsReadUpToItsEnd)
{
    std::string strTable = ReadFile(m_folder / "run" / "variable.dbf");
    ASSERT_GT(strTable.size(), 8u);
    strTable.replace(4, 4, "\xFF\xFF\xFF\xFF");
    WriteFile(m_folder / "run" / "variable.dbf", strTable);
    IohostRun run = Iohost("--json read Big Small");
    ASSERT_EQ(0, run.nExit) << run.strOut;
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(100000, run.lines[0]["value"]);
    EXPECT_EQ(-12, run.lines[1]["value"]);
    const std::string& strErrors = run.strErr;
    EXPECT_EQ(1, std::count(strErrors.begin(), strErrors.end(), '\n')) << strErrors;
    EXPECT_NE(std::string::npos, strErrors.find("variable.dbf: the header claims 4294967295 records, the file holds 13"))
        << strErrors;
}

// Without its DATA folder the driver writes no ADS.log and no symbol cache: a read still works
// and says so; browse and check, which read the cache, refuse to run and say why.
TEST_F(IohostTest, AMissingDataFolderIsTold)
{
    std::filesystem::remove_all(m_folder / "data");
    IohostRun read = Iohost("--json read Big");
    EXPECT_EQ(0, read.nExit) << read.strErr;
    ASSERT_EQ(1u, read.lines.size()) << read.strOut;
    EXPECT_EQ(100000, read.lines[0]["value"]);
    EXPECT_NE(std::string::npos, read.strErr.find("([VKEDIT] DATA) does not exist: the driver writes no ADS.log")) << read.strErr;
    IohostRun check = Iohost("--json check");
    EXPECT_EQ(2, check.nExit);
    EXPECT_NE(std::string::npos, check.strErr.find("does not exist")) << check.strErr;
}

TEST_F(IohostTest, ACommandThatCannotRunExitsWithTwo)
{
    EXPECT_EQ(2, Iohost("--json --ini /nonexistent/Varnek.INI read Big", false).nExit);
    EXPECT_EQ(2, Iohost("--json --driver /nonexistent/libADS.so read Big").nExit);
    EXPECT_EQ(2, Iohost("--json").nExit);
    EXPECT_EQ(2, Iohost("--json read Big --bogus").nExit);
}


// Each silent mistake of the settings gets its line: traced at open (ADS.log), and told on standard
// error by iohost once a read fails.
TEST_F(IohostTest, SettingMistakesAreTracedAtOpenAndToldWhenAReadFails)
{
    struct Case {
        std::string strIni;        // description lines added to the project
        bool bMisspellDriverType;  // [ADS] DriverType=TCP written DriverTyp=TCP
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", false, {"transport direct TCP/IP (DriverType=TCP in [ADS])"}},
        {"ini ADS.P1 TimeOut=abc\n", false, {"TimeOut=abc in [ADS.P1] is not a number; the driver uses 10000"}},
        {"ini ADS.P1 TraceLevel=bogus\n", false,
         {"TraceLevel=bogus in [ADS.P1] is not a level (numbers joined by +); the driver uses 15"}},
        {"ini ADS MaxReadsPerRequest=0\n", false, {"MaxReadsPerRequest=0 in [ADS] is out of range (at least 1); the driver uses 1"}},
        {"ini ADS.P1 Delay=-3\n", false, {"Delay=-3 in [ADS.P1] is out of range (0 to 60000); the driver uses 20"}},
        {"ini ADS.P1 LocalAmsAddress=127.0.0.1:32905\n", false,
         {"LocalAmsAddress=127.0.0.1:32905 in [ADS.P1] is not an AMS address a.b.c.d.e.f[:port]; the driver uses 0.0.0.0.1.1:65534"}},
        {"ini ADS.P1 DumpKernel=1\n", false, {"DumpKernel in [ADS.P1] has no effect: the driver reads it from [ADS] only"}},
        {"ini ADS1 DriverType=TCP\n", true,
         {"unknown setting DriverTyp in [ADS]",
          "transport the vendor library (TcAdsDll) (DriverType is set neither in [ADS] nor in [ADS.P1])"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(m_folder);
        WriteProject(m_plc->Port(), "ini ADS TraceToLogFile=1\n" + c.strIni);
        if (c.bMisspellDriverType) {
            std::string strIni = ReadFile(m_folder / "Varnek.INI");
            size_t at = strIni.find("DriverType=TCP");
            ASSERT_NE(std::string::npos, at) << strIni;
            strIni.replace(at, 10, "DriverTyp");
            WriteFile(m_folder / "Varnek.INI", strIni);
        }
        IohostRun run = Iohost("--json --timeout 5000 read Missing");
        EXPECT_EQ(1, run.nExit) << c.strIni;
        const std::string strLog = ReadFile(m_folder / "data" / "ADS" / "ADS.log");
        for (const std::string& strLine : c.lines) {
            EXPECT_NE(std::string::npos, strLog.find("OpenChannel: P1: " + strLine)) << strLine << "\n" << strLog;
            EXPECT_NE(std::string::npos, run.strErr.find("iohost: port P1: " + strLine)) << strLine << "\n" << run.strErr;
        }
    }
}

// What the PLC will hold after a write it cannot keep as written: the JSON field and a line on
// standard error; a write it keeps has neither; a value the tag cannot take has an error of its own.
TEST_F(IohostTest, AWriteSaysWhatThePlcHolds)
{
    WriteProject(m_plc->Port(), "tag SmallLong device=Dev addr=MAIN.Small type=LONG\n"
                                "tag SmallReal device=Dev addr=MAIN.Small type=REAL\n"
                                "tag RawInt device=Dev addr=MAIN.Raw type=INT\n");
    const std::string strLong(30, 'x');
    struct Case {
        std::string strAssignment;
        Json held; // null: the PLC holds what was written
    };
    const Case cases[] = {
        {"SmallLong=70000", 32767}, {"RawInt=300", 255}, {"SmallReal=1.75", 1.0},
        {"Label=" + strLong, strLong.substr(0, 20)}, {"Small=5", nullptr}, {"Ratio=0.5", nullptr},
    };
    for (const Case& c : cases) {
        IohostRun run = Iohost("--json write " + c.strAssignment);
        ASSERT_EQ(1u, run.lines.size()) << run.strOut;
        EXPECT_EQ(0, run.lines[0]["error"]) << c.strAssignment;
        EXPECT_EQ(c.held, run.lines[0].value("held", Json())) << c.strAssignment;
        EXPECT_EQ(!c.held.is_null(), run.strErr.find("but the PLC holds") != std::string::npos) << c.strAssignment << run.strErr;
    }
    IohostRun bad = Iohost("--json write Small=abc Nope=1");
    EXPECT_EQ(1, bad.nExit);
    ASSERT_EQ(2u, bad.lines.size()) << bad.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Small","error":"bad value"})"), Failed(bad.lines[0]));
    EXPECT_NE(std::string::npos, bad.lines[0]["message"].get<std::string>().find("'abc' is not a INT value"));
    EXPECT_EQ("unknown tag", bad.lines[1]["error"]);
    EXPECT_EQ("5", m_plc->GetValueText(851, "MAIN.Small").value_or("")) << "a refused value writes nothing";
}

// The ADS code the PLC answered with reaches the person, with its meaning.
TEST_F(IohostTest, AnAdsErrorOfThePlcIsNamed)
{
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Error;
    fault.match.wCommand = 9; // the sum read
    fault.match.dwIndexGroup = 0xF080;
    fault.dwError = 0x701;
    fault.nCount = -1;
    m_plc->AddFault(fault);
    WriteProject(m_plc->Port(), "ini ADS TraceToLogFile=1\n");
    IohostRun run = Iohost("--json read Big Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    for (const Json& line : run.lines)
        EXPECT_NE(std::string::npos, line.value("message", "").find("the PLC answered ADS error 0x701 (service not supported by the device)"))
            << line.dump();
    EXPECT_NE(std::string::npos, ReadFile(m_folder / "data" / "ADS" / "ADS.log").find("AdsReadWrite: ADS error 0x701 (service not supported"));
}

TEST_F(IohostTest, UsageErrorsNameTheFlagOrTheCommand)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--bogus read Big", "--bogus"}, {"frob", "frob"}, {"", "a command is required"}, {"read Big --depth 2", "--depth"}};
    for (const auto& [strArgs, strNamed] : cases) {
        IohostRun run = Iohost(strArgs);
        EXPECT_EQ(2, run.nExit) << strArgs;
        EXPECT_NE(std::string::npos, run.strErr.find(strNamed)) << strArgs << ": " << run.strErr;
    }
}

TEST_F(IohostTest, TheDeviceAddressReachesTheDriverAsWritten)
{
    // The driver reads the AMS port from the text itself: letters after it are left, a text
    // without digits is refused with 22 (never bound as AMS port 0).
    const std::vector<std::pair<std::string, Json>> cases = {
        {"851x", Json::parse(R"({"tag":"Big","value":100000,"error":0})")},
        {"abc", Json::parse(R"({"tag":"Big","error":22})")},
        {"", Json::parse(R"({"tag":"Big","error":22})")}};
    for (const auto& [strAddress, expected] : cases) {
        SetColumn(m_folder / "run" / "units.dbf", "ADDR", "Dev", strAddress);
        IohostRun run = Iohost("--json read Big");
        ASSERT_EQ(1u, run.lines.size()) << "ADDR '" << strAddress << "': " << run.strOut << run.strErr;
        EXPECT_EQ(expected, expected["error"] == 0 ? run.lines[0] : Failed(run.lines[0])) << "ADDR '" << strAddress << "'";
    }
}

TEST_F(IohostTest, ATagRowIohostCannotServeSaysWhy)
{
    SetColumn(m_folder / "run" / "variable.dbf", "TYPE", "Big", "FLOAT");
    IohostRun run = Iohost("--json read Big Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":"unknown tag"})"), Failed(run.lines[0]));
    EXPECT_EQ(-12, run.lines[1]["value"]);
    EXPECT_NE(std::string::npos, run.strErr.find("unsupported TYPE 'FLOAT' for tag Big")) << run.strErr;
    EXPECT_NE(std::string::npos, Iohost("read Big").strOut.find("unsupported TYPE 'FLOAT' for tag Big"));
}

TEST_F(IohostTest, WatchTellsATagWhoseFirstReadFailsOnceAndWatchesNothing)
{
    IohostRun json = Iohost("--json watch --count 0 --interval 100 Big Missing");
    EXPECT_EQ(1, json.nExit);
    ASSERT_EQ(1u, json.lines.size()) << json.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Missing","error":32})"), Failed(json.lines[0]));
    IohostRun text = Iohost("watch --count 3 --interval 100 Big Missing");
    EXPECT_EQ(1, text.nExit);
    EXPECT_EQ(std::string::npos, text.strOut.find('{')) << text.strOut;
    EXPECT_NE(std::string::npos, text.strOut.find("error 32: ")) << text.strOut;
}

TEST_F(IohostTest, WatchTellsAnUnservableTagOnceAndDoesNotStart)
{
    IohostRun run = Iohost("--json watch --count 0 --interval 100 Big Nope Speeds[7]");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Nope","error":"unknown tag"})"), Failed(run.lines[0]));
    EXPECT_EQ("Speeds[7]", run.lines[1]["tag"]);
    EXPECT_EQ(0u, m_plc->OpenConnections() + m_plc->AcceptedConnections()) << "nothing is watched";
}

TEST_F(IohostTest, StatisticsNameTheirDriverAndAPortThatIsNotThere)
{
    IohostRun missing = Iohost("--json stats NOPE");
    EXPECT_EQ(1, missing.nExit);
    ASSERT_EQ(1u, missing.lines.size()) << missing.strOut;
    EXPECT_EQ(Json::parse(R"({"port":"NOPE","counters":{}})"), missing.lines[0]);
    EXPECT_NE(std::string::npos, missing.strErr.find("no port 'NOPE' of I/O server 'SRV'")) << missing.strErr;
    IohostRun table = Iohost("stats P1");
    EXPECT_EQ(0, table.nExit) << table.strOut;
    EXPECT_NE(std::string::npos, table.strOut.find("the counters of the driver this iohost run loaded")) << table.strOut;
}

TEST_F(IohostTest, UsageErrorsExitWithTwoInEveryTool)
{
    const std::string strIohost = Tool(IOHOST_FILE) + " --ini " + Quoted(m_folder / "Varnek.INI");
    const std::vector<std::pair<std::string, int>> cases = {
        {strIohost + " write Big", 2},
        {strIohost + " write Big=1 Small", 2},
        {Tool(PLCSIM_FILE) + " --bogus", 2},
        {Tool(PLCSIM_FILE) + " --no-stdin", 2}, // --runtime is required
        {Tool(PLCSIM_FILE) + " --help", 0},
        {Tool(TRACESRV_FILE) + " --bogus", 2},
        {Tool(TRACESRV_FILE) + " --port x", 2},
        {Tool(TRACESRV_FILE) + " --help", 0},
        {Tool(MKPROJECT_FILE) + " --bogus", 2},
        {Tool(MKPROJECT_FILE), 2},
        {Tool(MKPROJECT_FILE) + " --help", 0}};
    for (const auto& [strCommand, nExit] : cases)
        EXPECT_EQ(nExit, Run(strCommand).nExit) << strCommand;
    EXPECT_EQ("100000", m_plc->GetValueText(851, "MAIN.Big").value_or("")) << "a refused write writes nothing";
}

TEST_F(IohostTest, MkprojectRefusesWhatNoHostCouldServe)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"device D port=P number=1 addr=851\ntag T device=D addr=MAIN.T type=FLOAT\n", "line 2: tag T: unknown type 'FLOAT'"},
        {"tag T device=Ghost addr=MAIN.T type=LONG\ndevice D port=P number=1 addr=851\n", "line 1: tag T: no device 'Ghost'"},
        {"device D port=P number=1 addr=851\ntag T device=D addr=MAIN.T type=LONG\ntag t device=D addr=MAIN.U type=LONG\n",
         "line 3: tag t: the name of the tag of line 2 already"}};
    for (const auto& [strText, strWhy] : cases) {
        std::filesystem::path desc = m_folder / "bad.txt";
        std::ofstream(desc) << strText;
        IohostRun run = Run(Tool(MKPROJECT_FILE) + " " + Quoted(desc) + " " + Quoted(m_folder / "bad"));
        EXPECT_EQ(2, run.nExit) << strText;
        EXPECT_NE(std::string::npos, run.strErr.find(strWhy)) << run.strErr;
        EXPECT_FALSE(std::filesystem::exists(m_folder / "bad" / "Varnek.INI"));
    }
    // The help's example, followed as written, names the driver's own AMS address too.
    EXPECT_NE(std::string::npos, Run(Tool(MKPROJECT_FILE) + " --help").strOut.find("ini ADS LocalAmsAddress="));
}

TEST_F(IohostTest, PlcsimsConsoleAnswersSetAndListsTheVariables)
{
    std::filesystem::path program = m_folder / "test.st", commands = m_folder / "commands.txt";
    std::ofstream(program) << kProgram;
    std::ofstream(commands) << "set 851 MAIN.Small 5\nset 851 MAIN.Small x\nlist\nquit\n";
    IohostRun run = Run(Tool(PLCSIM_FILE) + " --port 0 --runtime \"851=" + plat::NarrowPath(program) + "\" < " + Quoted(commands));
    run.strOut += run.strErr;
    EXPECT_EQ(0, run.nExit) << run.strOut;
    for (const char* pszLine : {"MAIN.Small = 5\n", "'x' is not a number", "runtime 851:\n", "  MAIN.Small : INT = 5\n",
                                "  MAIN.Label : STRING(20) = 'Line 3'\n", "  MAIN.Speeds : ARRAY [0..3] OF REAL = [1.5, 2, -3.25, 4]\n",
                                "  MAIN.Pump.Speed : INT = 900\n", "  MAIN.Pump.On : BOOL = TRUE\n"})
        EXPECT_NE(std::string::npos, run.strOut.find(pszLine)) << pszLine << " in:\n" << run.strOut;
}

TEST_F(IohostTest, TracesrvFollowsAPortSelectedAtStartOnceItOpensAndConfirmsCommands)
{
    uint16_t wTracePort = FreeTcpPort();
    WriteProject(m_plc->Port(), "ini ADS TraceServerAddress=127.0.0.1:" + std::to_string(wTracePort) + "\n");
    std::filesystem::path out = m_folder / "tracesrv.txt";
    FILE* console = OpenInputPipe(Tool(TRACESRV_FILE) + " --port " + std::to_string(wTracePort) +
                                  " --select P1 --level 2 >" + Quoted(out) + " 2>&1");
    ASSERT_NE(console, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // listening
    IohostRun watch = Iohost("--json watch --count 8 --interval 400 Big");
    EXPECT_EQ(0, watch.nExit) << watch.strErr;
    fputs("level 3\nselect P1\nlevel zz\nquit\n", console);
    fflush(console);
    CloseInputPipe(console);
    std::string strOut = ReadFile(out);
    EXPECT_NE(std::string::npos, strOut.find("-- port P1 of I/O server 'SRV' is open: following it at trace level 0x2")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("000002  P1           DCB single read req 'MAIN.BIG'")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("-- level 0x3: sent to")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("-- select P1: sent to")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("-- level takes a mask")) << strOut;
}


// A table the host project could not mean: refused with the table and the column named, before
// anything is read; a TYPE iohost does not serve is named as such by check.
TEST_F(IohostTest, ProjectMistakesAreRefusedWithTableAndColumn)
{
    SetColumn(m_folder / "run" / "variable.dbf", "NAME", "Small", "big");
    IohostRun dup = Iohost("--json read Big");
    EXPECT_EQ(2, dup.nExit);
    EXPECT_NE(std::string::npos, dup.strErr.find("variable.dbf: column NAME holds 'Big' in rows 2 and 4")) << dup.strErr;

    const std::filesystem::path table = m_folder / "run" / "variable.dbf";
    std::filesystem::remove(table);
    std::string strError;
    ASSERT_TRUE(mkproject::WriteDbfTable(table, {{"NAME", 64}, {"UNIT", 64}, {"ADDR", 64}, {"OID", 64}},
                                         {{"Counter", "Dev", "MAIN.Big", "0x1000"}}, strError)) << strError;
    IohostRun noType = Iohost("check");
    EXPECT_EQ(2, noType.nExit) << noType.strOut;
    EXPECT_NE(std::string::npos, noType.strErr.find("variable.dbf has no column TYPE")) << noType.strErr;

    WriteProject(m_plc->Port());
    SetColumn(m_folder / "run" / "variable.dbf", "TYPE", "Big", "FLOAT");
    IohostRun check = Iohost("--json check Big");
    EXPECT_EQ(1, check.nExit);
    ASSERT_FALSE(check.lines.empty()) << check.strOut;
    EXPECT_EQ("unsupported TYPE 'FLOAT' for tag Big", check.lines[0]["problems"][0]["text"]) << check.strOut;
    IohostRun all = Iohost("check");
    EXPECT_NE(std::string::npos, all.strOut.find("Big: unsupported TYPE 'FLOAT' for tag Big")) << all.strOut;
}

#ifndef _WIN32
// The first Ctrl+C ends a watch as a host would end (the test stops iohost with a POSIX signal): the port closed, the driver unloaded.
TEST_F(IohostTest, CtrlCClosesThePortAndUnloadsTheDriver)
{
    WriteProject(m_plc->Port(), "ini ADS TraceToLogFile=1\n");
    const std::string strCommand = plat::ProgramFolder() + IOHOST_FILE + " --ini " + plat::NarrowPath(m_folder / "Varnek.INI") +
                                   " --json watch --interval 100 Big >/dev/null 2>&1 & pid=$!; sleep 1.5; kill -INT $pid; wait $pid; echo $?";
    IohostRun run = Run("sh -c '" + strCommand + "'");
    EXPECT_EQ("0\n", run.strOut);
    const std::string strLog = ReadFile(m_folder / "data" / "ADS" / "ADS.log");
    size_t nClose = strLog.find("CloseChannel: P1"), nExit = strLog.find("ExitInstance (driver was shutdown)");
    EXPECT_NE(std::string::npos, nClose) << strLog;
    EXPECT_NE(std::string::npos, nExit) << strLog;
    EXPECT_LT(nClose, nExit);
}

#endif

TEST_F(IohostTest, MkprojectKeepsAProjectUnlessForced)
{
    std::filesystem::path desc = m_folder / "plant.txt";
    std::ofstream(desc) << "server S\nport P options=AMS1.2.3.4.1.1\ndevice D port=P number=1 addr=851\n"
                           "tag T device=D addr=MAIN.T type=LONG\n";
    const std::string strMkproject = Tool(MKPROJECT_FILE) + " " + Quoted(desc) + " " + Quoted(m_folder);
    IohostRun again = Run(strMkproject);
    EXPECT_EQ(2, again.nExit);
    EXPECT_NE(std::string::npos, again.strErr.find("holds a project already")) << again.strErr;
    EXPECT_NE(std::string::npos, ReadFile(m_folder / "Varnek.INI").find("AMS5.1.2.3.1.1")) << "left as it was";
    EXPECT_EQ(0, Run(strMkproject + " --force").nExit);
    EXPECT_EQ(std::string::npos, ReadFile(m_folder / "Varnek.INI").find("AMS5.1.2.3.1.1"));
}

} // namespace
