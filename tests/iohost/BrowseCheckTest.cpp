// iohost browse and check, and mkproject --from-plc, as processes against plcsim: every browsed
// path resolves to the place it was listed at (by the simulator's own layout and by the driver),
// an import checks clean and reads, and check names what is wrong with a tag.
#include "tests/iohost/ProcessRun.h"
#include "tools/mkproject/DbfWriter.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"

#include "platform/Process.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;
using iohosttest::ProcessRun;

// Structures inside structures and arrays, arrays of structures with array members,
// multi-dimensional arrays with negative bounds, an array of arrays, strings and a 64-bit type.
const char* const kProgram = R"(
TYPE
    ST_Inner : STRUCT  V : INT := 7;  Arr : ARRAY [0..2] OF DINT;  END_STRUCT
    ST_Outer : STRUCT
        A : REAL;
        Inner : ST_Inner;
        Inners : ARRAY [1..2] OF ST_Inner;
        Grid : ARRAY [0..1, 5..6] OF UINT;
    END_STRUCT
END_TYPE
PROGRAM MAIN
VAR
    X : DINT;
    Count : UDINT := 3000000000;
    Flow : UINT := 40000;
    St : ST_Outer;
    Arr : ARRAY [-2..-1] OF ST_Outer;
    Cube : ARRAY [0..1, -1..0, 1..2] OF SINT;
    Nested : ARRAY [0..1] OF ARRAY [0..2] OF INT;
    Flags : ARRAY [1..3] OF BOOL;
    Text : STRING(10) := 'abc';
    Texts : ARRAY [1..2] OF STRING(5);
    Big : ARRAY [0..199] OF INT;
    L : LREAL;
END_VAR
END_PROGRAM
)";

// Wide enough for everything in kProgram: its largest array has 200 elements, and MAIN.Big[199]
// must be among the paths listed.
constexpr const char* kBounds = " --depth 10 --elements 1000";

// The simulator's own form of a path: an element of an array member is written directly after
// the member (MAIN.St.Inner.Arr[1]), not after the member's name once more.
std::string SimulatorPath(const std::string& strPath)
{
    std::vector<std::string> parts;
    std::stringstream in(strPath);
    for (std::string strPart; std::getline(in, strPart, '.');) {
        size_t nOpen = strPart.find('[');
        // For MAIN.St.Inner.Arr.Arr[1], the part Arr[1] follows a plain Arr, which is dropped,
        // giving MAIN.St.Inner.Arr[1]. MAIN.Cube[1,-1,2] stays as it is, because the part before
        // Cube is MAIN.
        if (nOpen != std::string::npos && !parts.empty() && parts.back() == strPart.substr(0, nOpen)) parts.pop_back();
        parts.push_back(strPart);
    }
    std::string strJoined;
    for (const std::string& strPart : parts) strJoined += (strJoined.empty() ? "" : ".") + strPart;
    return strJoined;
}

std::string Upper(std::string s)
{
    // The cast is needed because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A table file's field descriptors and its records as stored: the header (its date and record
// count) aside, the end-of-file mark dropped.
std::pair<std::string, std::string> StoredTable(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // Anything shorter than the fixed 32-byte header has no table to compare and yields two empty
    // strings.
    if (s.size() < 32) return {};
    // Bytes 8 and 9 hold the header length, low byte first: 0xE1 and 0x00 mean 225, which is 32
    // bytes plus six descriptors of 32 and an end byte. The limit to the file's size keeps the
    // cuts below in range.
    size_t nHeader = std::min(s.size(), size_t(uint8_t(s[8])) | size_t(uint8_t(s[9])) << 8);
    if (s.back() == '\x1A') s.pop_back();
    return {s.substr(32, nHeader - 32), s.substr(nHeader)};
}

class BrowseCheckTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m_plc = iohosttest::StartPlc(kProgram, "browse.st");
        ASSERT_TRUE(m_plc);
        m_folder = iohosttest::TestFolder("iohost-browse");
        // The vendor library's stand-in in the tools takes its router from their environment.
        plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(m_plc->Port())).c_str());
        plat::SetEnvironment("TCADSDLL_LOCAL_NETID", "127.0.0.1.1.1");
    }
    void TearDown() override
    {
        plat::SetEnvironment("TCADSDLL_ROUTER", nullptr);
        plat::SetEnvironment("TCADSDLL_LOCAL_NETID", nullptr);
        std::filesystem::remove_all(m_folder);
    }

    // The project: the device Dev on port P1, another device's tag, and the tags given.
    void WriteProject(const std::string& strTags, const std::string& strDriverType = "TCP")
    {
        std::string strText = "server SRV\nport P1 options=AMS5.1.2.3.1.1\ndevice Dev port=P1 number=1 addr=851\n"
                              "device Other port=P1 number=2 addr=852\n"
                              "tag Elsewhere device=Other addr=MAIN.Whatever type=LONG oid=0x7000\n" + strTags +
                              "ini ADS DriverType=" + strDriverType + "\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\n"
                              "ini ADS TimeOut=3000\nini ADS TraceToLogFile=1\nini ADS TraceLevel=64\n"
                              "ini ADS AMS5.1.2.3.1.1=127.0.0.1:" + std::to_string(m_plc->Port()) + "\n";
        mkproject::ProjectDescription desc;
        std::string strError;
        ASSERT_TRUE(mkproject::ParseDescription(strText, desc, strError)) << strError;
        ASSERT_TRUE(mkproject::WriteProject(desc, plat::NarrowPath(m_folder), strError)) << strError;
    }

    ProcessRun Iohost(const std::string& strArgs) { return Tool(IOHOST_FILE, "", strArgs); }
    ProcessRun Mkproject(const std::string& strArgs) { return Tool(MKPROJECT_FILE, " --from-plc", strArgs); }
    // A tool beside the test with the project's INI; a pattern is quoted with " for every shell.
    ProcessRun Tool(const char* pszFile, const char* pszFirst, std::string strArgs) const
    {
        std::replace(strArgs.begin(), strArgs.end(), '\'', '"');
        return iohosttest::RunProcess("\"" + plat::ProgramFolder() + pszFile + "\"" + pszFirst + " --ini \"" +
                                      plat::NarrowPath(m_folder / "Varnek.INI") + "\" " + strArgs);
    }

    // Group and offset of each "Lookup ok" line of the driver's trace log, by the path it names.
    std::map<std::string, std::pair<uint32_t, uint32_t>> DriverLookups() const
    {
        std::map<std::string, std::pair<uint32_t, uint32_t>> lookups;
        std::ifstream log(m_folder / "data" / "ADS" / "ADS.log");
        const std::string strHead = "szSymbolName: ";
        for (std::string strLine; std::getline(log, strLine);) {
            size_t nAt = strLine.find(strHead), nOk = strLine.find(" -> Lookup ok");
            // Both marks must be present, so failed lookups and unrelated lines leave no entry.
            if (nAt == std::string::npos || nOk == std::string::npos) continue;
            unsigned nType = 0, nGroup = 0, nOffset = 0;
            // The type is read only to get past it. The numbers start at 0, so a line in another
            // form gives zeros, which the comparison with browse can then expose.
            std::sscanf(strLine.c_str() + nOk, " -> Lookup ok, DataType: %u, Group: %u, Offs: %u", &nType, &nGroup, &nOffset);
            // The path is what stands between the two marks: "szSymbolName: MAIN.X -> Lookup ok"
            // gives MAIN.X. If a path is looked up more than once, the last line counts.
            lookups[strLine.substr(nAt + strHead.size(), nOk - nAt - strHead.size())] = {nGroup, nOffset};
        }
        return lookups;
    }

    std::unique_ptr<plcsim::PlcSim> m_plc;
    std::filesystem::path m_folder;
};

// Over both transports: the driver's own AMS/TCP, and the vendor library's stand-in.
INSTANTIATE_TEST_SUITE_P(Transports, BrowseCheckTest, ::testing::Values("TCP", "DLL"));

// Works in two halves. Each path from browse is first looked up in the simulator's own layout,
// then each importable address is written as a tag and read through the driver, whose trace log
// must name the same group and offset. An error shared by browse and only one of the two would
// still show up in the other.
TEST_P(BrowseCheckTest, EveryBrowsedPathResolvesToItsPlace)
{
    WriteProject("", GetParam());
    ProcessRun run = Iohost(std::string("--json browse P1 Dev") + kBounds);
    ASSERT_EQ(0, run.nExit) << run.strOut;
    std::set<std::string> paths;
    for (const Json& j : run.lines) {
        ASSERT_TRUE(j.is_object()) << run.strOut;
        std::string strPath = j["path"];
        paths.insert(strPath);
        uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0;
        // Browse writes an array member's name twice while the simulator writes it once, so the
        // path is converted before the lookup.
        ASSERT_TRUE(m_plc->Locate(851, SimulatorPath(strPath), dwGroup, dwOffset, dwSize)) << strPath;
        EXPECT_EQ(dwGroup, j["group"]) << strPath;
        EXPECT_EQ(dwOffset, j["offset"]) << strPath;
        EXPECT_EQ(dwSize, j["size"]) << strPath;
    }
    // One path for each shape in kProgram: nested members, arrays inside structures, two and three
    // dimensions, negative bounds, strings and the last element of a long array. The loop above
    // checks only paths that were listed, so it could not notice one that is absent.
    for (const char* pszPath : {"MAIN.X", "MAIN.St.Inner.V", "MAIN.St.Inner.Arr.Arr[2]", "MAIN.St.Inners.Inners[2].Arr.Arr[0]",
                                "MAIN.St.Grid.Grid[1,6]", "MAIN.Arr[-1].Inners.Inners[1].V", "MAIN.Cube[1,-1,2]",
                                "MAIN.Nested[1]", "MAIN.Texts[2]", "MAIN.Big[199]", "MAIN.L"})
        EXPECT_TRUE(paths.count(pszPath)) << pszPath;
    EXPECT_FALSE(paths.count("MAIN.Nested[1][2]")); // no tag path reaches an element of an element

    // The driver resolves every address browse gives to the same place: each read as a tag.
    std::string strTags;
    std::map<std::string, Json> byAddress;
    int n = 0;
    for (const Json& j : run.lines) {
        // Entries without an import type cannot be written as a tag, so they are left to the
        // simulator's check alone.
        if (!j.contains("import")) continue;
        std::string strAddress = j["address"];
        // The key is in upper case and ends before the colon, to match the path in the driver's
        // log: MAIN.St.Inner.Arr:[3] becomes MAIN.ST.INNER.ARR.
        byAddress[Upper(strAddress.substr(0, strAddress.find(':')))] = j;
        strTags += "tag T" + std::to_string(n++) + " device=Dev addr=" + strAddress + " type=" + j["import"].get<std::string>() + "\n";
    }
    // Writes the project again in the same folder, now with one tag for each importable address;
    // the names T0, T1 and so on are rebuilt below from the count.
    WriteProject(strTags, GetParam());
    std::string strNames;
    for (int i = 0; i < n; ++i) strNames += " T" + std::to_string(i);
    ProcessRun read = Iohost("--json read" + strNames);
    ASSERT_EQ(size_t(n), read.lines.size()) << read.strOut;
    for (const Json& j : read.lines) EXPECT_EQ(0, j["error"]) << j.dump();
    auto lookups = DriverLookups();
    // Equal sizes, together with the loop finding every key, mean that the driver looked up
    // exactly these paths and no others.
    EXPECT_EQ(byAddress.size(), lookups.size());
    for (const auto& [strPath, j] : byAddress) {
        ASSERT_TRUE(lookups.count(strPath)) << strPath;
        EXPECT_EQ(j["group"], lookups[strPath].first) << strPath;
        EXPECT_EQ(j["offset"], lookups[strPath].second) << strPath;
    }
}

// The round trip, on this program and on the demo's.
TEST_P(BrowseCheckTest, ImportedTagsCheckCleanAndRead)
{
    std::ifstream demo(plat::ProgramFolder() + DEMO_PROGRAM_FILE);
    std::stringstream demoText;
    demoText << demo.rdbuf();
    ASSERT_FALSE(demoText.str().empty());
    for (const std::string& strProgram : {std::string(kProgram), demoText.str()}) {
        std::string strError;
        ASSERT_TRUE(m_plc->BumpSymbolVersion(851, strProgram, strError)) << strError;
        WriteProject("", GetParam());
        ProcessRun import = Mkproject(std::string("P1 Dev") + kBounds);
        ASSERT_EQ(0, import.nExit) << import.strOut;
        ProcessRun check = Iohost("--json check");
        ASSERT_LT(2u, check.lines.size()) << check.strOut;
        std::string strNames;
        for (const Json& j : check.lines) {
            if (j.contains("summary") || j["tag"] == "Elsewhere") continue; // the other device is not online
            EXPECT_TRUE(j["problems"].empty()) << j.dump();
            strNames += " " + j["tag"].get<std::string>();
        }
        ProcessRun read = Iohost("--json read" + strNames);
        EXPECT_EQ(0, read.nExit) << read.strOut;
        for (const Json& j : read.lines) EXPECT_EQ(0, j["error"]) << j.dump();
        EXPECT_EQ(0, Iohost("check" + strNames).nExit);
        std::filesystem::remove_all(m_folder);
    }
}

TEST_F(BrowseCheckTest, ImportLeavesOtherRowsAndMakesUniqueNamesAndOids)
{
    WriteProject("tag MAIN_X device=Dev addr=MAIN.Count type=STRING oid=0x9010\n");
    ASSERT_EQ(0, Mkproject("P1 Dev 'MAIN.[XS]*'").nExit); // brackets are literal: nothing matches
    ProcessRun import = Mkproject("P1 851 'main.st.inner*'");
    ASSERT_EQ(0, import.nExit);
    ASSERT_EQ(0, Mkproject("P1 Dev 'MAIN.X'").nExit);
    ASSERT_EQ(0, Mkproject("P1 Dev 'MAIN.Count'").nExit); // has a row already

    std::vector<std::map<std::string, std::string>> rows = iohosttest::ReadDbfTable(m_folder / "run" / "variable.dbf").rows;
    ASSERT_LE(2u, rows.size());
    EXPECT_EQ((std::map<std::string, std::string>{{"NAME", "Elsewhere"}, {"UNIT", "Other"}, {"ADDR", "MAIN.Whatever"},
                                                   {"OID", "0x7000"}, {"TYPE", "LONG"}}), rows[0]);
    EXPECT_EQ("MAIN_X", rows[1]["NAME"]);
    const std::vector<std::vector<std::string>> expected = {
        {"MAIN_St_Inner_V", "MAIN.St.Inner.V", "0xa000", "INT"},
        {"MAIN_St_Inner_Arr", "MAIN.St.Inner.Arr:[3]", "0xb000", "LONG"},
        {"MAIN_St_Inners_1_V", "MAIN.St.Inners.Inners[1].V", "0xc000", "INT"},
        {"MAIN_St_Inners_1_Arr", "MAIN.St.Inners.Inners[1].Arr:[3]", "0xd000", "LONG"},
    };
    ASSERT_EQ(9u, rows.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i][0], rows[2 + i]["NAME"]);
        EXPECT_EQ(expected[i][1], rows[2 + i]["ADDR"]);
        EXPECT_EQ(expected[i][2], rows[2 + i]["OID"]);
        EXPECT_EQ(expected[i][3], rows[2 + i]["TYPE"]);
        EXPECT_EQ("Dev", rows[2 + i]["UNIT"]);
    }
    std::set<std::string> names, oids;
    for (const auto& row : rows) {
        EXPECT_TRUE(names.insert(Upper(row.at("NAME"))).second) << row.at("NAME");
        EXPECT_TRUE(oids.insert(row.at("OID")).second) << row.at("OID");
    }
    EXPECT_EQ("MAIN_X_2", rows.back()["NAME"]); // MAIN_X was taken
    EXPECT_EQ("MAIN.X", rows.back()["ADDR"]);
    EXPECT_EQ("LONG", rows.back()["TYPE"]);

    // What is left out is counted at the end, not only listed.
    ProcessRun wide = Mkproject("P1 Dev 'MAIN.L'"); // a 64-bit variable: no host type holds it
    EXPECT_EQ(0, wide.nExit);
    EXPECT_NE(std::string::npos, wide.strOut.find("added 0 tags")) << wide.strOut;
    EXPECT_NE(std::string::npos, wide.strOut.find("left out: 1 variables without a host type")) << wide.strOut;
}

// A table of other columns, in another order, keeps them: its rows stay byte for byte, and the
// new row has its texts in the columns it fills and blanks in the others.
TEST_F(BrowseCheckTest, ImportKeepsTheTablesColumnsAndRowsByteForByte)
{
    WriteProject("");
    const std::filesystem::path table = m_folder / "run" / "variable.dbf";
    const std::vector<mkproject::DbfColumn> columns = {{"OID", 10},  {"COMMENT", 40}, {"name", 20},
                                                       {"TYPE", 8}, {"UNIT", 16},    {"ADDR", 100}};
    const std::vector<std::vector<std::string>> rows = {
        {"0x7000", "  kept, blanks before", "Elsewhere", "LONG", "Other", "MAIN.Whatever"},
        {"", "", "Spare", "", "", ""},
    };
    std::string strError;
    ASSERT_TRUE(mkproject::WriteDbfTable(table, columns, rows, strError)) << strError;
    const auto before = StoredTable(table);

    ASSERT_EQ(0, Mkproject("P1 Dev 'MAIN.X'").nExit);
    const auto after = StoredTable(table);
    EXPECT_EQ(before.first, after.first); // the same columns, order and widths
    ASSERT_EQ(before.second.size() / rows.size() * (rows.size() + 1), after.second.size());
    EXPECT_EQ(before.second, after.second.substr(0, before.second.size()));
    const iohosttest::DbfTable written = iohosttest::ReadDbfTable(table);
    ASSERT_EQ(rows.size() + 1, written.rows.size());
    const std::map<std::string, std::string>& added = written.rows.back();
    EXPECT_EQ((std::map<std::string, std::string>{{"OID", "0x8000"}, {"COMMENT", ""}, {"name", "MAIN_X"},
                                                   {"TYPE", "LONG"}, {"UNIT", "Dev"}, {"ADDR", "MAIN.X"}}),
              added);
}

// The table is written back with text columns only: one with a number column is refused, as it was.
TEST_F(BrowseCheckTest, ImportRefusesATableWithAColumnThatIsNoText)
{
    WriteProject("");
    const std::filesystem::path table = m_folder / "run" / "variable.dbf";
    std::string strError;
    ASSERT_TRUE(mkproject::WriteDbfTable(table, {{"NAME", 20}, {"UNIT", 20}, {"ADDR", 20}, {"OID", 20}, {"TYPE", 20}, {"SCALE", 6, 'N'}},
                                         {{"Kept", "", "", "", "", "    42"}}, strError)) << strError;
    const auto before = StoredTable(table);
    EXPECT_NE(0, Mkproject("P1 Dev 'MAIN.X'").nExit);
    EXPECT_EQ(before, StoredTable(table));
}

TEST_F(BrowseCheckTest, CheckNamesWhatIsWrongWithEachTag)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"tag Good device=Dev addr=MAIN.X type=LONG", ""},
        {"tag Text device=Dev addr=MAIN.Text type=STRING", ""},
        {"tag Version device=Dev addr=@DeviceVersion type=STRING", ""},
        {"tag Sat device=Dev addr=MAIN.Flow type=INT", "saturation"},
        {"tag Count device=Dev addr=MAIN.Count type=LONG", "saturation"},
        {"tag Frac device=Dev addr=MAIN.St.A type=LONG", "saturation"}, // and truncation, in its text
        {"tag Number device=Dev addr=MAIN.Text type=INT", "truncation"},
        {"tag Round device=Dev addr=MAIN.X type=REAL", "rounding"},
        {"tag Wide device=Dev addr=MAIN.L type=REAL", "type"},
        {"tag Path device=Dev addr=MAIN.St.Inner.Arr[1] type=LONG", "path"},
        {"tag TooMany device=Dev addr=MAIN.St.Inner.Arr:[4] type=LONG", "array"},
        {"tag TooBig device=Dev addr=MAIN.Big:[200] type=INT", "array"},
        {"tag Area device=Dev addr=MAIN.Big:[100] type=LONG", "saturation,array"}, // a written LONG saturates in an INT
        {"tag Whole device=Dev addr=MAIN.St.Inner.V type=REAL", "truncation"}, // a written REAL loses its fraction
        {"tag Word device=Dev addr=MAIN.Flow type=LONG", ""},                  // UINT: no host type writes it exactly
        {"tag Texts device=Dev addr=MAIN.Texts:[2] type=STRING", "array"},
        {"tag Bits device=Dev addr=MAIN.Flags:[3] type=DIGITAL", "array"},
        {"tag Name device=Dev addr=@DeviceName type=LONG", "read"},
    };
    std::string strTags, strNames;
    for (const auto& [pszTag, pszKind] : cases) {
        strTags += std::string(pszTag) + "\n";
        std::string strName = std::string(pszTag).substr(4);
        strNames += " " + strName.substr(0, strName.find(' '));
    }
    WriteProject(strTags);
    ProcessRun run = Iohost("--json check" + strNames + " Nope Elsewhere");
    EXPECT_EQ(1, run.nExit);
    ASSERT_EQ(cases.size() + 3, run.lines.size()) << run.strOut;
    size_t nProblems = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Json& j = run.lines[i];
        std::string strKinds;
        for (const Json& p : j["problems"]) strKinds += (strKinds.empty() ? "" : ",") + p["kind"].get<std::string>();
        EXPECT_EQ(cases[i].second, strKinds) << j.dump();
        nProblems += j["problems"].size();
    }
    EXPECT_EQ("unknown tag", run.lines[cases.size()]["problems"][0]["kind"]);
    EXPECT_EQ("device", run.lines[cases.size() + 1]["problems"][0]["kind"]);
    EXPECT_EQ(nProblems + 2, run.lines.back()["summary"]["problems"]);
    // What a tag meets, and the way to write a path that does not resolve.
    EXPECT_EQ("UINT", run.lines[3]["typeName"]);
    EXPECT_NE(std::string::npos, run.lines[5]["problems"][0]["text"].get<std::string>().find("truncates the fractions"));
    EXPECT_EQ(2, run.lines[3]["size"]);
    EXPECT_NE(std::string::npos, run.lines[9]["problems"][0]["text"].get<std::string>().find("MAIN.St.Inner.Arr.Arr[1]"));

    ProcessRun text = Iohost("check Good Sat Path");
    EXPECT_EQ(1, text.nExit);
    EXPECT_NE(std::string::npos, text.strOut.find("Sat: MAIN.Flow is UINT (2 bytes): a host INT saturates outside -32768..32767"));
    EXPECT_NE(std::string::npos, text.strOut.find("checked 3 tags: 2 problems in 2 tags"));
    EXPECT_EQ(0, Iohost("check Good Text Version").nExit);
}

} // namespace
