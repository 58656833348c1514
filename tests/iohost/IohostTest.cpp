// iohost as a process, against plcsim on loopback: its --json lines and its exit status.
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"

#include "platform/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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
)";

struct IohostRun {
    int nExit = -1;
    std::vector<Json> lines;
    std::string strOut;
};

class IohostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plcsim::SimConfig config;
        config.strNetId = "5.1.2.3.1.1";
        config.runtimes.push_back({851, kProgram, "test.st"});
        std::string strError;
        m_plc = plcsim::PlcSim::Start(config, strError);
        ASSERT_TRUE(m_plc) << strError;
        m_folder = std::filesystem::temp_directory_path() /
                   ("iohost-test-" + std::to_string(plat::ProcessId()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        WriteProject(m_plc->Port());
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    void WriteProject(uint16_t wRouterPort, const std::string& strMore = "")
    {
        std::string strText = "server SRV\nport P1 options=AMS5.1.2.3.1.1\ndevice Dev port=P1 number=1 addr=851\n" +
                              std::string(kTags) + "ini ADS DriverType=TCP\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\n"
                              "ini ADS TimeOut=3000\nini ADS WatchTime=4000\n"
                              "ini ADS AMS5.1.2.3.1.1=127.0.0.1:" + std::to_string(wRouterPort) + "\n" + strMore;
        mkproject::ProjectDescription desc;
        std::string strError;
        ASSERT_TRUE(mkproject::ParseDescription(strText, desc, strError)) << strError;
        ASSERT_TRUE(mkproject::WriteProject(desc, m_folder.string(), strError)) << strError;
    }

    // Standard error goes to strErrorFile, or nowhere.
    IohostRun Iohost(const std::string& strArgs, bool bProjectIni = true, const std::string& strErrorFile = "")
    {
        std::string strIni = bProjectIni ? " --ini " + (m_folder / "Varnek.INI").string() : std::string();
        IohostRun run;
        run.nExit = plat::RunCommand(plat::ProgramFolder() + IOHOST_FILE + strIni + " " + strArgs, run.strOut, strErrorFile);
        size_t start = 0, nl;
        while ((nl = run.strOut.find('\n', start)) != std::string::npos) {
            run.lines.push_back(Json::parse(run.strOut.substr(start, nl - start), nullptr, false));
            start = nl + 1;
        }
        return run;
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
    EXPECT_EQ(8, run.lines.back()["value"]); // the eight variables of MAIN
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

TEST_F(IohostTest, ErrorsKeepTheirPlaceAndSetExitStatus)
{
    IohostRun run = Iohost("--json read Big Missing Nope BadType Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(5u, run.lines.size()) << run.strOut;
    EXPECT_EQ(100000, run.lines[0]["value"]);
    EXPECT_EQ(Json::parse(R"({"tag":"Missing","error":32})"), run.lines[1]);
    EXPECT_EQ(Json::parse(R"({"tag":"Nope","error":"unknown tag"})"), run.lines[2]);
    EXPECT_EQ(Json::parse(R"({"tag":"BadType","error":24})"), run.lines[3]);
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
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":"timeout"})"), run.lines[0]);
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
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":23})"), run.lines[0]);
}

// The driver scans [ADS] AltRunPath instead of [VKEDIT] RUN when it is set, and so does iohost.
TEST_F(IohostTest, TagsComeFromTheAltRunPathWhenItIsSet)
{
    const std::string strRun = (m_folder / "run").generic_string();
    WriteProject(m_plc->Port(), "ini ADS AltRunPath=" + strRun + "\n");
    std::string strIni = ReadFile(m_folder / "Varnek.INI");
    size_t at = strIni.find("\nRUN=" + strRun);
    ASSERT_NE(std::string::npos, at) << strIni;
    strIni.replace(at + 1, 4 + strRun.size(), "RUN=" + (m_folder / "nowhere").generic_string());
    WriteFile(m_folder / "Varnek.INI", strIni);
    IohostRun run = Iohost("--json read Big");
    ASSERT_EQ(0, run.nExit) << run.strOut;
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
    const std::filesystem::path errors = m_folder / "stderr.txt";
    IohostRun run = Iohost("--json read Big Small", true, errors.string());
    ASSERT_EQ(0, run.nExit) << run.strOut;
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(100000, run.lines[0]["value"]);
    EXPECT_EQ(-12, run.lines[1]["value"]);
    const std::string strErrors = ReadFile(errors);
    EXPECT_EQ(1, std::count(strErrors.begin(), strErrors.end(), '\n')) << strErrors;
    EXPECT_NE(std::string::npos, strErrors.find("variable.dbf: the header claims 4294967295 records, the file holds 12"))
        << strErrors;
}

TEST_F(IohostTest, ACommandThatCannotRunExitsWithTwo)
{
    EXPECT_EQ(2, Iohost("--json --ini /nonexistent/Varnek.INI read Big", false).nExit);
    EXPECT_EQ(2, Iohost("--json --driver /nonexistent/libADS.so read Big").nExit);
    EXPECT_EQ(2, Iohost("--json").nExit);
    EXPECT_EQ(2, Iohost("--json read Big --bogus").nExit);
}

} // namespace
