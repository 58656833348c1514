// iohost as a process, against plcsim on loopback: its --json lines and its exit status.
#include "tests/iohost/ProcessRun.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"

#include "platform/Process.h"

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

#ifndef _WIN32
// The other tools' process tests and the table edits below are the Linux build's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <shapefil.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Json = nlohmann::json;

// The values are the expected results of the tests below, so a change here has to be made there
// too. Several were picked for their range: Big does not fit in 16 bits, and Raw, at 200, would
// come back as -56 if a BYTE were read as signed. MAIN has eight variables, with Pump counting as
// one, and the Count tag depends on that number.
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

// Twelve tags, a number the short-table test expects in iohost's message. Missing names a variable
// that MAIN does not have, and BadType asks for a device name as a LONG; both are valid rows of
// the project that fail only when they are read.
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

// The base keeps standard output, its lines and the exit status. strErr is filled by
// IohostTest::Iohost; RunCommand leaves both it and lines empty.
struct IohostRun : iohosttest::ProcessRun {
    std::string strErr;
};

#ifndef _WIN32
// A command's standard output and exit status.
IohostRun RunCommand(const std::string& strCommand)
{
    // nExit starts at -1, so a pipe that could not be opened never passes for a command that
    // succeeded.
    IohostRun run;
    FILE* pipe = popen(strCommand.c_str(), "r");
    if (!pipe) return run;
    // A line longer than the buffer arrives in several pieces, and appending them puts it together
    // again.
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe)) run.strOut += buf;
    // pclose waits for the command to end, and the exit status is known only then. A status that
    // is no normal exit becomes -1, which lies outside the 0 to 255 a process can return.
    int nStatus = pclose(pipe);
    run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return run;
}

// Sets one column of one row of a table, as an editor of the project would.
void SetColumn(const std::filesystem::path& table, const char* pszColumn, const std::string& strRowName,
               const std::string& strValue)
{
    // The ASSERT macros return from this helper only, not from the test that called it; the test
    // is marked as failed but goes on.
    DBFHandle h = DBFOpen(table.string().c_str(), "r+b");
    ASSERT_NE(h, nullptr) << table;
    int nColumn = DBFGetFieldIndex(h, pszColumn), nName = DBFGetFieldIndex(h, "NAME");
    bool bFound = false;
    for (int r = 0; r < DBFGetRecordCount(h); ++r) {
        if (strRowName != DBFReadStringAttribute(h, r, nName)) continue;
        DBFWriteStringAttribute(h, r, nColumn, strValue.c_str());
        bFound = true;
    }
    // Closing writes out the record still held in memory, so it comes before the check on bFound,
    // which may return, and before iohost opens the table.
    DBFClose(h);
    ASSERT_TRUE(bFound) << strRowName << " in " << table;
}

uint16_t FreeTcpPort()
{
    // The address is zeroed, so the bind asks for port 0 and the system picks an unused one.
    // getsockname then tells which, in network byte order. The socket is closed so that the tool
    // under test can bind the number itself.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength);
    close(fd);
    return ntohs(addr.sin_port);
}
#endif

// googletest builds a new fixture for each test, so faults, written values and edited tables do
// not carry over from one test to the next. iohost runs as a separate process and meets the
// simulator only over TCP, while the test can reach into the simulator directly through m_plc.
class IohostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulator comes first because its port is known only once it runs, and the project
        // has to name that port. When an assertion fails in here, googletest skips the test body
        // but still calls TearDown.
        m_plc = iohosttest::StartPlc(kProgram, "test.st");
        ASSERT_TRUE(m_plc);
        m_folder = iohosttest::TestFolder("iohost-test");
        WriteProject(m_plc->Port());
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // May be called again within a test to write the project anew with another router port or more
    // settings. strExtraIni is added after the last line of the description, so it must consist of
    // whole lines, each with its newline.
    void WriteProject(uint16_t wRouterPort, const std::string& strExtraIni = "")
    {
        // Three places have to agree with StartPlc: the AMS address in the port's options, the ini
        // key of the same name that maps it to a TCP address, and the device's addr=851, which is
        // the AMS port of the runtime.
        std::string strText = "server SRV\nport P1 options=AMS5.1.2.3.1.1\ndevice Dev port=P1 number=1 addr=851\n" +
                              std::string(kTags) + "ini ADS DriverType=TCP\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\n"
                              "ini ADS TimeOut=3000\nini ADS WatchTime=4000\n"
                              "ini ADS AMS5.1.2.3.1.1=127.0.0.1:" + std::to_string(wRouterPort) + "\n" + strExtraIni;
        mkproject::ProjectDescription desc;
        std::string strError;
        ASSERT_TRUE(mkproject::ParseDescription(strText, desc, strError)) << strError;
        ASSERT_TRUE(mkproject::WriteProject(desc, m_folder.string(), strError)) << strError;
    }

    // iohost with the test's project; its standard error is kept in strErr.
    IohostRun Iohost(const std::string& strArgs, bool bProjectIni = true)
    {
        // Without bProjectIni no --ini is passed, so a test can give its own in strArgs.
        std::string strIni = bProjectIni ? " --ini " + (m_folder / "Varnek.INI").string() : std::string();
        const std::filesystem::path err = m_folder / "stderr.txt";
        IohostRun run;
        run.nExit = plat::RunCommand(plat::ProgramFolder() + IOHOST_FILE + strIni + " " + strArgs, run.strOut, err.string());
        // Copied into the run, because the next call uses the same file; a test can hold two runs
        // and compare both.
        run.strErr = ReadFile(err);
        // Each line that ends in a newline gives one entry in lines; a last line without one is
        // found only in strOut. Text that is no JSON becomes a discarded value instead of an
        // exception, so the size of lines still counts the lines of output.
        size_t start = 0, nl;
        while ((nl = run.strOut.find('\n', start)) != std::string::npos) {
            run.lines.push_back(Json::parse(run.strOut.substr(start, nl - start), nullptr, false));
            start = nl + 1;
        }
        return run;
    }

    static std::string ReadFile(const std::filesystem::path& path)
    {
        // Binary mode keeps the bytes as they are, which the .dbf tables need. A file that cannot
        // be opened gives an empty string.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void WriteFile(const std::filesystem::path& path, const std::string& strText)
    {
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // and closed before a tool is started on it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << strText;
    }

    // Tests use it to add faults, to stop the PLC, and to look at values and connections without
    // going through iohost.
    std::unique_ptr<plcsim::PlcSim> m_plc;
    // Holds Varnek.INI, the tables under run, iohost's standard error and whatever else a test
    // writes; TearDown removes it whole.
    std::filesystem::path m_folder;
};

TEST_F(IohostTest, ReadsEveryTypeArraysRangesAndSpecialTagsInOrder)
{
    // Element numbers follow the array's own bounds, from 0, and a range includes both ends:
    // Speeds[1:2] of 1.5, 2.0, -3.25, 4.0 is 2.0 and -3.25.
    IohostRun run = Iohost("--json read Flag Small Ratio Big Label Raw Speeds Speeds[2] Speeds[1:2] PumpOn Version Count");
    ASSERT_EQ(0, run.nExit) << run.strOut;
    const std::vector<std::pair<const char*, Json>> expected = {
        {"Flag", true}, {"Small", -12}, {"Ratio", 0.1}, {"Big", 100000}, {"Label", "Line 3"}, {"Raw", 200},
        {"Speeds", Json::array({1.5, 2.0, -3.25, 4.0})}, {"Speeds[2]", -3.25}, {"Speeds[1:2]", Json::array({2.0, -3.25})},
        {"PumpOn", true}, {"Version", "v3.1.0 (Build 4024)"}};
    // Eleven tags are in the table above and Count is checked on its own below, which makes twelve
    // lines. This has to be an ASSERT, since the loop indexes lines by position.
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
    // The range write must leave its neighbours alone: of 1.5, 2.0, -3.25, 4.0 only the middle two
    // change, giving 1.5, 7.5, 8, 4.
    IohostRun wrote = Iohost("--json write Small=-300 Label=Written Speeds[1:2]=7.5,8 Flag=false");
    ASSERT_EQ(0, wrote.nExit) << wrote.strOut;
    ASSERT_EQ(4u, wrote.lines.size());
    EXPECT_EQ(Json::parse(R"({"tag":"Small","written":-300,"error":0})"), wrote.lines[0]);
    EXPECT_EQ(Json::array({7.5, 8.0}), wrote.lines[2]["written"]);
    // A second process does the reading, so the values can only come from the PLC and not from
    // anything the writing run remembered.
    IohostRun back = Iohost("--json read Small Label Speeds Flag");
    ASSERT_EQ(0, back.nExit) << back.strOut;
    EXPECT_EQ(-300, back.lines[0]["value"]);
    EXPECT_EQ("Written", back.lines[1]["value"]);
    EXPECT_EQ(Json::array({1.5, 7.5, 8.0, 4.0}), back.lines[2]["value"]);
    EXPECT_EQ(false, back.lines[3]["value"]);
    // Asks the simulator itself, which shows a string in quotes as the PLC language writes it.
    EXPECT_EQ("'Written'", m_plc->GetValueText(851, "MAIN.Label").value_or(""));
}

TEST_F(IohostTest, ErrorsKeepTheirPlaceAndSetExitStatus)
{
    // Good and bad tags are mixed so that a failure in the middle would show if it moved or
    // swallowed its neighbours. One failed tag is enough for exit status 1, although Big and Small
    // are still read.
    IohostRun run = Iohost("--json read Big Missing Nope BadType Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(5u, run.lines.size()) << run.strOut;
    EXPECT_EQ(100000, run.lines[0]["value"]);
    // A tag that is in the project but fails when read carries a number; a name the project does
    // not have never gets that far and carries a text.
    EXPECT_EQ(Json::parse(R"({"tag":"Missing","error":32})"), run.lines[1]);
    EXPECT_EQ(Json::parse(R"({"tag":"Nope","error":"unknown tag"})"), run.lines[2]);
    EXPECT_EQ(Json::parse(R"({"tag":"BadType","error":24})"), run.lines[3]);
    EXPECT_EQ(-12, run.lines[4]["value"]);
}

TEST_F(IohostTest, AnAnswerThatNeverComesIsCancelledAsTimeout)
{
    // Every data read after the symbol upload goes unanswered.
    for (auto [wCommand, dwGroup] : {std::pair<uint16_t, uint32_t>{2, plcsim::kDataAreaGroup}, {9, 0xF080}}) {
        // The command and the index group are matched together, so each of the two kinds of read
        // needs a fault of its own. The count of -1 keeps a fault in force for the whole test.
        plcsim::Fault fault;
        fault.eKind = plcsim::FaultKind::Drop;
        fault.match.wCommand = wCommand;
        fault.match.dwIndexGroup = dwGroup;
        fault.nCount = -1;
        m_plc->AddFault(fault);
    }
    // 1500 ms is shorter than the project's TimeOut of 3000, so iohost's own limit runs out first
    // and the error is the text timeout rather than a driver's number.
    IohostRun run = Iohost("--json --timeout 1500 read Big Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":"timeout"})"), run.lines[0]);
    EXPECT_EQ("timeout", run.lines[1]["error"]);
}

TEST_F(IohostTest, APlcThatIsNotThereIsAConnectionError)
{
    // The port is noted while the simulator still runs. After Stop nobody listens there, so the
    // connection is refused at once instead of being left to time out.
    uint16_t wPort = m_plc->Port();
    m_plc->Stop();
    WriteProject(wPort);
    IohostRun run = Iohost("--json --timeout 10000 read Big");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(1u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":23})"), run.lines[0]);
    // Which router, at which address, and why: told on standard error, the JSON line unchanged.
    EXPECT_NE(std::string::npos, run.strErr.find("AMS5.1.2.3.1.1 at 127.0.0.1:" + std::to_string(wPort))) << run.strErr;
    EXPECT_NE(std::string::npos, run.strErr.find("refused")) << run.strErr;
    // Without --json the reason stands in the table on standard output, next to the error number.
    IohostRun table = Iohost("--timeout 10000 read Big");
    EXPECT_NE(std::string::npos, table.strOut.find("error 23: ")) << table.strOut;
    EXPECT_NE(std::string::npos, table.strOut.find("refused")) << table.strOut;
}

TEST_F(IohostTest, ARouterThatDoesNotAnswerSaysSo)
{
    // No command or group is set to match, so the simulator accepts the connection but answers
    // nothing. The JSON error is 23, the same as for a PLC that is not there; only the text on
    // standard error tells the two apart.
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Drop;
    fault.nCount = -1;
    m_plc->AddFault(fault);
    WriteProject(m_plc->Port(), "ini ADS.P1 TimeOut=1000\n"); // before the request timer's 3 s
    IohostRun run = Iohost("--json --timeout 10000 read Big");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(1u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":23})"), run.lines[0]);
    EXPECT_NE(std::string::npos, run.strErr.find("127.0.0.1:" + std::to_string(m_plc->Port()) + ": connected, but no answer"))
        << run.strErr;
}

// The driver scans [ADS] AltRunPath instead of [VKEDIT] RUN when it is set, and so does iohost.
TEST_F(IohostTest, TagsComeFromTheAltRunPathWhenItIsSet)
{
    const std::string strRun = (m_folder / "run").generic_string();
    WriteProject(m_plc->Port(), "ini ADS AltRunPath=" + strRun + "\n");
    std::string strIni = ReadFile(m_folder / "Varnek.INI");
    // The newline in front ties the match to the start of a line. The replacement starts one
    // character later to keep that newline, and its length is the 4 characters of RUN= plus the
    // path.
    size_t at = strIni.find("\nRUN=" + strRun);
    ASSERT_NE(std::string::npos, at) << strIni;
    strIni.replace(at + 1, 4 + strRun.size(), "RUN=" + (m_folder / "nowhere").generic_string());
    WriteFile(m_folder / "Varnek.INI", strIni);
    // RUN now points to a folder that was never made, so Big can be found only through AltRunPath.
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
    // Bytes 4 to 7 of a dBase header hold the number of records, lowest byte first; four times FF
    // makes 4294967295. The records themselves are not touched.
    strTable.replace(4, 4, "\xFF\xFF\xFF\xFF");
    WriteFile(m_folder / "run" / "variable.dbf", strTable);
    IohostRun run = Iohost("--json read Big Small");
    ASSERT_EQ(0, run.nExit) << run.strOut;
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(100000, run.lines[0]["value"]);
    EXPECT_EQ(-12, run.lines[1]["value"]);
    const std::string& strErrors = run.strErr;
    // One newline for two tags: the message belongs to the table and is not repeated for each tag.
    // The 12 below is the number of tags in kTags.
    EXPECT_EQ(1, std::count(strErrors.begin(), strErrors.end(), '\n')) << strErrors;
    EXPECT_NE(std::string::npos, strErrors.find("variable.dbf: the header claims 4294967295 records, the file holds 12"))
        << strErrors;
}

TEST_F(IohostTest, ACommandThatCannotRunExitsWithTwo)
{
    // Status 2 means the command could not be run at all, as opposed to 1, where it ran and a tag
    // failed. The project's own --ini is left out here so that the missing file is the only one
    // named.
    EXPECT_EQ(2, Iohost("--json --ini /nonexistent/Varnek.INI read Big", false).nExit);
    EXPECT_EQ(2, Iohost("--json --driver /nonexistent/libADS.so read Big").nExit);
    EXPECT_EQ(2, Iohost("--json").nExit);
    EXPECT_EQ(2, Iohost("--json read Big --bogus").nExit);
}

#ifndef _WIN32
TEST_F(IohostTest, TheDeviceAddressReachesTheDriverAsWritten)
{
    // The driver reads the AMS port from the text itself: letters after it are left, a text
    // without digits is refused with 22 (never bound as AMS port 0).
    const std::vector<std::pair<std::string, Json>> cases = {
        {"851x", Json::parse(R"({"tag":"Big","value":100000,"error":0})")},
        {"abc", Json::parse(R"({"tag":"Big","error":22})")},
        {"", Json::parse(R"({"tag":"Big","error":22})")}};
    for (const auto& [strAddress, expected] : cases) {
        // Each case overwrites the address left by the one before, so the cases do not depend on
        // their order.
        SetColumn(m_folder / "run" / "units.dbf", "ADDR", "Dev", strAddress);
        IohostRun run = Iohost("--json read Big");
        ASSERT_EQ(1u, run.lines.size()) << "ADDR '" << strAddress << "': " << run.strOut << run.strErr;
        EXPECT_EQ(expected, run.lines[0]) << "ADDR '" << strAddress << "'";
    }
}

TEST_F(IohostTest, ATagRowIohostCannotServeSaysWhy)
{
    // The type is changed in the finished table because mkproject refuses FLOAT in a description,
    // as a test further down shows.
    SetColumn(m_folder / "run" / "variable.dbf", "TYPE", "Big", "FLOAT");
    IohostRun run = Iohost("--json read Big Small");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    // The JSON line treats the row as if it were not there; the reason goes to standard error, or
    // into the table when --json is not given.
    EXPECT_EQ(Json::parse(R"({"tag":"Big","error":"unknown tag"})"), run.lines[0]);
    EXPECT_EQ(-12, run.lines[1]["value"]);
    EXPECT_NE(std::string::npos, run.strErr.find("unsupported TYPE 'FLOAT' for tag Big")) << run.strErr;
    EXPECT_NE(std::string::npos, Iohost("read Big").strOut.find("unsupported TYPE 'FLOAT' for tag Big"));
}

TEST_F(IohostTest, WatchTellsAnUnservableTagOnceAndDoesNotStart)
{
    // Big could be watched, yet it gets no line: one bad tag keeps the whole watch from starting.
    // Speeds[7] lies beyond the array's last element, 3.
    IohostRun run = Iohost("--json watch --count 0 --interval 100 Big Nope Speeds[7]");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(2u, run.lines.size()) << run.strOut;
    EXPECT_EQ(Json::parse(R"({"tag":"Nope","error":"unknown tag"})"), run.lines[0]);
    EXPECT_EQ("Speeds[7]", run.lines[1]["tag"]);
    // The sum is zero only when both counts are, so iohost found the bad tags before it connected
    // to the PLC.
    EXPECT_EQ(0u, m_plc->OpenConnections() + m_plc->AcceptedConnections()) << "nothing is watched";
}

TEST_F(IohostTest, StatisticsNameTheirDriverAndAPortThatIsNotThere)
{
    // An unknown port still gets its JSON line, with empty counters, so a reader of the output has
    // one line to parse; the exit status and standard error tell that it failed.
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
    const std::string strIohost = std::string(IOHOST_PATH) + " --ini " + (m_folder / "Varnek.INI").string();
    // In the second case the first assignment is valid and the second has no value. The check
    // after the loop that Big is still 100000 shows that the arguments are all examined before
    // anything is written.
    const std::vector<std::pair<std::string, int>> cases = {
        {strIohost + " write Big", 2},
        {strIohost + " write Big=1 Small", 2},
        {std::string(PLCSIM_PATH) + " --bogus", 2},
        {std::string(PLCSIM_PATH) + " --no-stdin", 2}, // --runtime is required
        {std::string(PLCSIM_PATH) + " --help", 0},
        {std::string(TRACESRV_PATH) + " --bogus", 2},
        {std::string(TRACESRV_PATH) + " --port x", 2},
        {std::string(TRACESRV_PATH) + " --help", 0},
        {std::string(MKPROJECT_PATH) + " --bogus", 2},
        {std::string(MKPROJECT_PATH), 2},
        {std::string(MKPROJECT_PATH) + " --help", 0}};
    for (const auto& [strCommand, nExit] : cases)
        EXPECT_EQ(nExit, RunCommand(strCommand + " >/dev/null 2>&1").nExit) << strCommand;
    EXPECT_EQ("100000", m_plc->GetValueText(851, "MAIN.Big").value_or("")) << "a refused write writes nothing";
}

TEST_F(IohostTest, MkprojectRefusesWhatNoHostCouldServe)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"device D port=P number=1 addr=851\ntag T device=D addr=MAIN.T type=FLOAT\n", "line 2: tag T: unknown type 'FLOAT'"},
        {"tag T device=Ghost addr=MAIN.T type=LONG\ndevice D port=P number=1 addr=851\n", "line 1: tag T: no device 'Ghost'"}};
    for (const auto& [strText, strWhy] : cases) {
        std::filesystem::path desc = m_folder / "bad.txt";
        std::ofstream(desc) << strText;
        // Standard error is joined to standard output because RunCommand captures only the latter,
        // and the message is looked for there.
        IohostRun run = RunCommand(std::string(MKPROJECT_PATH) + " " + desc.string() + " " + (m_folder / "bad").string() + " 2>&1");
        EXPECT_EQ(2, run.nExit) << strText;
        EXPECT_NE(std::string::npos, run.strOut.find(strWhy)) << run.strOut;
        // The description is refused before the project is written, so no INI file is left that a
        // host could load.
        EXPECT_FALSE(std::filesystem::exists(m_folder / "bad" / "Varnek.INI"));
    }
    // The help's example, followed as written, names the driver's own AMS address too.
    EXPECT_NE(std::string::npos, RunCommand(std::string(MKPROJECT_PATH) + " --help").strOut.find("ini ADS LocalAmsAddress="));
}

TEST_F(IohostTest, PlcsimsConsoleAnswersSetAndListsTheVariables)
{
    std::filesystem::path program = m_folder / "test.st";
    std::ofstream(program) << kProgram;
    // The doubled backslashes leave \n for the shell's printf to turn into newlines. The exit
    // status of a pipeline is that of its last command, here plcsim. This simulator is a separate
    // one from m_plc, started from the same program text. The refused x must leave the 5 in place,
    // which the list then shows.
    IohostRun run = RunCommand("printf 'set 851 MAIN.Small 5\\nset 851 MAIN.Small x\\nlist\\nquit\\n' | " + std::string(PLCSIM_PATH) +
                               " --port 0 --runtime 851=" + program.string() + " 2>&1");
    EXPECT_EQ(0, run.nExit) << run.strOut;
    for (const char* pszLine : {"MAIN.Small = 5\n", "'x' is not a number", "runtime 851:\n", "  MAIN.Small : INT = 5\n",
                                "  MAIN.Label : STRING(20) = 'Line 3'\n", "  MAIN.Speeds : ARRAY [0..3] OF REAL = [1.5, 2, -3.25, 4]\n",
                                "  MAIN.Pump.Speed : INT = 900\n", "  MAIN.Pump.On : BOOL = TRUE\n"})
        EXPECT_NE(std::string::npos, run.strOut.find(pszLine)) << pszLine << " in:\n" << run.strOut;
}

TEST_F(IohostTest, TracesrvFollowsAPortSelectedAtStartOnceItOpensAndConfirmsCommands)
{
    // The number must be known before either side starts, since it goes both into the project's
    // TraceServerAddress and onto tracesrv's command line.
    uint16_t wTracePort = FreeTcpPort();
    WriteProject(m_plc->Port(), "ini ADS TraceServerAddress=127.0.0.1:" + std::to_string(wTracePort) + "\n");
    std::filesystem::path out = m_folder / "tracesrv.txt";
    // popen gives one direction only. It is used here for the console's input, so the output is
    // sent to a file and read after the end.
    FILE* console = popen((std::string(TRACESRV_PATH) + " --port " + std::to_string(wTracePort) +
                           " --select P1 --level 2 >" + out.string() + " 2>&1").c_str(), "w");
    ASSERT_NE(console, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // listening
    // tracesrv was told to select P1 before any driver had opened it. Eight rounds at 400 ms,
    // about 3.2 s, keep the port open long enough to be noticed, selected and traced.
    IohostRun watch = Iohost("--json watch --count 8 --interval 400 Big");
    EXPECT_EQ(0, watch.nExit) << watch.strErr;
    fputs("level 3\nselect P1\nlevel zz\nquit\n", console);
    fflush(console);
    // Waits for tracesrv to act on quit and exit, so the output file is complete when it is read.
    pclose(console);
    std::string strOut = ReadFile(out);
    EXPECT_NE(std::string::npos, strOut.find("-- port P1 of I/O server 'SRV' is open: following it at trace level 0x2")) << strOut;
    // The trace shows the symbol's name in capitals, though the project writes MAIN.Big.
    EXPECT_NE(std::string::npos, strOut.find("000002  P1           DCB single read req 'MAIN.BIG'")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("-- level 0x3: sent to")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("-- select P1: sent to")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("-- level takes a mask")) << strOut;
}

#endif

} // namespace
