// The project scan over project folders shapelib wrote: the include walk, devices, tags, ports,
// the duplicate scan, the device dump, retries, and the operator's questions.
#include "project/Project.h"

#include "hostif/Settings.h"
#include "host/TestHooks.h"
#include "project/ConfigModel.h"
#include "tests/project/ProjectFixture.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using fixture::DriverPath;
using fixture::MasterRow;
using fixture::PortRow;
using fixture::TagRow;
using fixture::UnitRow;

// Ends every question the scan asks; the tests put it behind the part that differs.
const std::string kIgnore = "\n\nDo you wish to ignore further errors ?";

// A test writes tables into these folders, calls Scan() and then checks three things: the global
// model (UnitsByNumber, UnitsByName, PortsByName), the trace lines and the message boxes. root
// must stay the first member, since the other folders are made in it. Tests may change ads or
// strRun between scans, because Scan() writes the settings file anew each time.
class ProjectScanTest : public ::testing::Test {
protected:
    fixture::TempFolder root;
    std::string strRun = root.Sub("run");
    std::string strUser = root.Sub("user");
    std::string strData = root.Sub("data");
    // The defaults trace to the log at level -1 and give each table a single attempt without
    // waiting, so a missing table doesn't slow a test down.
    std::map<std::string, std::string> ads = {{"TraceToLogFile", "1"}, {"TraceLevel", "-1"},
                                              {"DatabaseOpenRetries", "0"}, {"DatabaseOpenDelay", "0"}};
    std::vector<std::string> traces;
    std::vector<std::string> boxes;

    void TearDown() override
    {
        // The model and the test hooks are global, so whatever is left here would be seen by the
        // next test in the process.
        ReleaseConfiguration();
        VkTestSetIniPath("");
        VkTestReset();
    }

    // Scans with the settings of `ads`; the boxes take the answers given (1 Yes), then No.
    void Scan(const std::vector<int>& answers = {})
    {
        // A test may scan several times; without the release the rows would be added to the units
        // of the scan before.
        ReleaseConfiguration();
        VkTestReset();
        // The answers have to be queued before the scan starts, since the boxes come up in the
        // middle of BuildVariableMap.
        for (int nYes : answers) VkTestPushBoxAnswer(nYes);
        std::vector<std::pair<std::string, std::string>> keys(ads.begin(), ads.end());
        const std::string strIni = root.Sub("") + "Varnek.INI";
        fixture::WriteIni(strIni, {{"VKEDIT", {{"DATA", DriverPath(strData)}, {"RUN", DriverPath(strRun)},
                                               {"USER", DriverPath(strUser)}}},
                                   {"ADS", keys}});
        // The order matters: the file is written, then named, then read into the driver and trace
        // settings, and only then does the scan use them.
        VkTestSetIniPath(strIni.c_str());
        ReadDriverSettings();
        ReadTraceSettings(nullptr);
        // Removes the log of an earlier scan, so that traces holds the lines of this one only.
        std::filesystem::remove(strData + "ADS/ADS.log");
        BuildVariableMap();
        // The log is closed before it is read back, so that no line is still waiting in a buffer.
        CloseTraceFile();
        traces = fixture::ReadTraceTexts(strData + "ADS/ADS.log");
        boxes = host::BoxTexts();
    }

    std::vector<std::string> Traces(const std::string& strPrefix) const
    {
        std::vector<std::string> found;
        // rfind from position 0 can match only at the very beginning, so this tests the prefix
        // without searching the whole line.
        for (const std::string& strText : traces)
            if (strText.rfind(strPrefix, 0) == 0) found.push_back(strText);
        return found;
    }

    // Project folders apart from run and user, with empty tables so that only the case at hand
    // is reported.
    std::string Project(const std::string& strName) const
    {
        std::string strFolder = root.Sub(strName);
        WriteEmptyTables(strFolder);
        return strFolder;
    }
    // Four of the tables a scan looks for, with columns but no rows. A missing table would bring
    // up a question and a trace line of its own. Master is not among them, as it lies in the user
    // folder.
    static void WriteEmptyTables(const std::string& strFolder)
    {
        fixture::WriteIncludes(strFolder, {});
        fixture::WriteUnits(strFolder, {});
        fixture::WriteTags(strFolder, {});
        fixture::WritePorts(strFolder, {});
    }
    // Replaces all four tables in the run folder, so a test has to call it before it writes its
    // own.
    void WriteRunAndMaster(const std::vector<MasterRow>& master)
    {
        WriteEmptyTables(strRun);
        fixture::WriteMaster(strUser, master);
    }

    static CUnit* Unit(uint16_t wNumber)
    {
        // find rather than operator[], which would add an empty entry to the global map and change
        // the counts the tests check.
        auto it = UnitsByNumber.find(wNumber);
        return it == UnitsByNumber.end() ? nullptr : it->second;
    }
    static CUnit* UnitNamed(const std::string& strName)
    {
        auto it = UnitsByName.find(strName);
        return it == UnitsByName.end() ? nullptr : it->second;
    }
    // Null if the unit is missing, if it has no variable map or if the map lacks the name; a test
    // that must tell these apart looks at m_pVariables itself.
    static CVarnekVariable* Variable(uint16_t wNumber, const std::string& strName)
    {
        CUnit* pUnit = Unit(wNumber);
        if (!pUnit || !pUnit->m_pVariables) return nullptr;
        auto it = pUnit->m_pVariables->find(strName);
        return it == pUnit->m_pVariables->end() ? nullptr : it->second;
    }
};

// A device row with defaults for all but name and number. The arguments are in another order than
// the members of UnitRow, where the protocol comes first.
UnitRow Device(const std::string& strName, const std::string& strNumber, const std::string& strAddr = "851",
               const std::string& strServer = "SRV1", const std::string& strProtocol = "ADS")
{
    return {strProtocol, strName, strServer, strNumber, strAddr};
}

// One folder with a row of each kind: good ones that must arrive in the model, and a deleted
// device, a deleted tag, a tag of an unknown device and a second port of the same name, which must
// not. None of the latter may raise a question.
TEST_F(ProjectScanTest, ReadsTheRunningProjectIntoTheModel)
{
    WriteRunAndMaster({});
    UnitRow gone = Device("Gone", "9");
    gone.bDeleted = true;
    fixture::WriteUnits(strRun, {Device("Press", "1", "851", "IOSRV"), gone, Device("Oven", "2", "852")});
    // Of the four rows only Speed and Count count: Old is deleted and Nobody is no device. The
    // mixed-case addresses have to arrive in capitals.
    fixture::WriteTags(strRun, {{"Press", "Speed", "main.motor.speed", "0x1A"},
                                {"Press", "Old", "MAIN.OLD", "0x2", true},
                                {"Nobody", "Stray", "MAIN.STRAY", "0x3"},
                                {"Press", "Count", "Main.Counter", "0x0000001b"}});
    fixture::WritePorts(strRun, {{"PLC1", "IOSRV", "AMS5.12.33.4.1.1", "IP192.168.1.5"}, {"PLC1", "OTHER", "AMS1.1.1.1.1.1", ""},
                                 {"MODBUS1", "IOSRV", "COM1", "line 3"}});
    Scan();

    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(UnitsByNumber.size(), 2u);
    CUnit* pPress = Unit(1);
    ASSERT_NE(pPress, nullptr);
    EXPECT_EQ(pPress->m_nAddress, 851);
    EXPECT_EQ(pPress->m_strIOServer1, "IOSRV");
    EXPECT_EQ(pPress->m_strIOServer2, "");
    ASSERT_NE(pPress->m_pVariables, nullptr);
    EXPECT_EQ(pPress->m_pVariables->size(), 2u);
    CVarnekVariable* pSpeed = Variable(1, "Speed");
    ASSERT_NE(pSpeed, nullptr);
    EXPECT_EQ(pSpeed->m_strAddress, "MAIN.MOTOR.SPEED");
    EXPECT_EQ(pSpeed->m_dwOID, 0x1Au);
    // 0x0000001b is 0x1B whatever its zeros and letter case, and the lookup by OID has to return
    // the same object as the one by name.
    EXPECT_EQ(pPress->FindVariableByOID(0x1B), Variable(1, "Count"));
    // The variable map is made with a unit's first tag; Oven has none, so its pointer stays null
    // and users have to check it.
    EXPECT_EQ(Unit(2)->m_pVariables, nullptr);
    EXPECT_EQ(UnitNamed("Oven"), Unit(2));

    ASSERT_EQ(PortsByName.size(), 2u);
    CPort* pPort = PortsByName.at("PLC1");
    EXPECT_EQ(pPort->m_strServer, "IOSRV"); // the first row of a name wins
    EXPECT_EQ(pPort->m_strOptions, "AMS5.12.33.4.1.1");
    EXPECT_EQ(pPort->m_strComment, "IP192.168.1.5");
    EXPECT_EQ(PortsByName.at("MODBUS1")->m_strOptions, "COM1");

    EXPECT_EQ(Traces("BuildVariableMap: Include: "), std::vector<std::string>{"BuildVariableMap: Include: " + DriverPath(strRun) + "include.dbf"});
    // The include table of the run folder is there but empty, so its record count is traced as 0.
    EXPECT_EQ(Traces("BuildVariableMap: Records: "), std::vector<std::string>{"BuildVariableMap: Records: 0"});
    EXPECT_TRUE(Traces("BuildVariableMap: Couldn't").empty());
}

// The includes form a chain with a loop: run names a, a names b, b names a again. The walk has to
// end by itself, with each folder in the list once and in the order in which it was first named.
TEST_F(ProjectScanTest, FollowsIncludesAtAnyDepthAndGivesEachFolderOnce)
{
    std::string strA = Project("a"), strB = Project("b"), strC = Project("c");
    // ALIAS names folder a in other letters, as a project copied from Windows may.
    std::string strUpperA = DriverPath(strA);
    // The path then differs from that of PROJA in letter case only, so comparing folders exactly
    // would scan a twice.
    std::transform(strUpperA.begin(), strUpperA.end(), strUpperA.begin(), ::toupper);
    // A Master path keeps no trailing white space; the first Master row of a name counts.
    WriteRunAndMaster({{"PROJA", DriverPath(strA) + "\t"}, {"PROJB", DriverPath(strB)}, {"ALIAS", strUpperA},
                       {"PROJB", DriverPath(strC)}});
    // Written in small letters, while Master has PROJA: names match without regard to case.
    fixture::WriteIncludes(strRun, {"proja", "NOSUCH"});
    fixture::WriteIncludes(strA, {"PROJB", "ALIAS"});
    fixture::WriteIncludes(strB, {"PROJA"});
    // Each folder has one device with its own number, so the units present tell which folders were
    // scanned. Unit 3 could only come from c, through the second PROJB row.
    fixture::WriteUnits(strA, {Device("A1", "1")});
    fixture::WriteUnits(strB, {Device("B1", "2")});
    fixture::WriteUnits(strC, {Device("C1", "3")});
    fixture::WriteTags(strB, {{"A1", "FromB", "MAIN.B", "0x10"}});
    Scan();

    const std::string strInclude = "BuildVariableMap: Include: ";
    EXPECT_EQ(Traces(strInclude), (std::vector<std::string>{strInclude + DriverPath(strRun) + "include.dbf",
                                                             strInclude + DriverPath(strA) + "include.dbf",
                                                             strInclude + DriverPath(strB) + "include.dbf"}));
    // Run has two names, a two and b one. Names that lead nowhere or to a known folder are counted
    // as well.
    EXPECT_EQ(Traces("BuildVariableMap: Records: "),
              (std::vector<std::string>{"BuildVariableMap: Records: 2", "BuildVariableMap: Records: 2", "BuildVariableMap: Records: 1"}));
    EXPECT_TRUE(boxes.empty()); // NOSUCH matches no Master record and says nothing
    ASSERT_NE(Unit(1), nullptr);
    EXPECT_EQ(Unit(1)->m_strIOServer2, ""); // folder a was scanned once
    ASSERT_NE(Unit(2), nullptr);
    EXPECT_EQ(Unit(3), nullptr);
    EXPECT_NE(Variable(1, "FromB"), nullptr); // a tag may name a device of another project
}

TEST_F(ProjectScanTest, WithoutMasterOnlyTheRunFolderIsScannedAfterOneQuestion)
{
    WriteEmptyTables(strRun);
    // PROJA can't be looked up without Master, so this row adds no folder and the count of include
    // lines below stays at 1.
    fixture::WriteIncludes(strRun, {"PROJA"});
    fixture::WriteUnits(strRun, {Device("Press", "1")});
    Scan();
    const std::string strMaster = DriverPath(strUser) + "Master.dbf";
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't"), std::vector<std::string>{"BuildVariableMap: Couldn't open: " + strMaster});
    // No answer was queued, so the box gets No, and the scan goes on to find the device.
    EXPECT_EQ(boxes, std::vector<std::string>{"Couldn't open " + strMaster + "!" + kIgnore});
    EXPECT_EQ(Traces("BuildVariableMap: Include: ").size(), 1u);
    EXPECT_NE(Unit(1), nullptr);
}

// The list of folders may grow past 512, but only entries 0 to 511 have their include tables read.
// Entries beyond that are still scanned for devices, tags and ports.
TEST_F(ProjectScanTest, OnlyTheFirst512FoldersHaveTheirIncludesRead)
{
    ads["IgnoreStartupErrors"] = "1"; // the folders have no tables but those named here
    std::vector<MasterRow> master;
    std::vector<std::string> names;
    // The run folder is list entry 0 and P0 entry 1, so P510 is entry 511 and P599 entry 600.
    // EXTRA, found through P510, becomes entry 601.
    for (int i = 0; i < 600; ++i) {
        names.push_back("P" + std::to_string(i));
        master.push_back({names.back(), DriverPath(root.Sub("p" + std::to_string(i)))});
    }
    const std::string strExtra = Project("extra");
    fixture::WriteUnits(strExtra, {Device("Extra", "3")});
    master.push_back({"EXTRA", DriverPath(strExtra)});
    WriteRunAndMaster(master);
    fixture::WriteIncludes(strRun, names);
    fixture::WriteIncludes(root.Sub("p510"), {"EXTRA"}); // list entry 511: read
    fixture::WriteIncludes(root.Sub("p511"), {"EXTRA"}); // list entry 512: not read
    fixture::WriteUnits(root.Sub("p599"), {Device("Last", "2")});
    Scan();
    // Most of these folders have no include table. The line is written for the attempt, so it
    // counts entries visited and not tables opened.
    EXPECT_EQ(Traces("BuildVariableMap: Include: ").size(), 512u);
    EXPECT_NE(Unit(2), nullptr); // every entry is scanned for devices
    EXPECT_NE(Unit(3), nullptr); // the entry added by list entry 511 as well
    EXPECT_TRUE(boxes.empty());
    // p599 has a units table and p598 has none. The failure reported for p598 shows that entries
    // far beyond 512 are tried too.
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't open: " + DriverPath(root.Sub("p599")) + "units.dbf").size(), 0u);
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't open: " + DriverPath(root.Sub("p598")) + "units.dbf").size(), 1u);

    // With P510 emptied, only P511 still names EXTRA, which sets the border exactly between
    // entries 511 and 512.
    fixture::WriteIncludes(root.Sub("p510"), {});
    Scan();
    EXPECT_EQ(Unit(3), nullptr); // only list entry 512 names it, and its includes are not read
}

// Units are keyed by number. The first row of a number makes the unit, a second one becomes its
// partner, and any further one is reported. The order of the rows is therefore part of the test.
TEST_F(ProjectScanTest, DevicesOfThisDriverPairsAndNumbers)
{
    WriteRunAndMaster({});
    fixture::WriteUnits(strRun, {
        Device("Modbus", "5", "1", "SRV1", "MODBUS"),
        Device("Lower", "6", "851", "SRV1", "ads"),
        Device("Pair1", "1", "851", "SRV1"),
        Device("Pair1b", "1", "851", "SRV2"),             // the partner: no message
        Device("Third", "1", "851", "SRV3"),              // same number as two others
        Device("Other", "2", "851", "SRV1"),
        Device("OtherB", "2", "852", "SRV2"),             // redundant with another address
        Device("Wrapped", "65537", "851", "SRV9"),        // 65537 is device 1 again
        Device("Text", "abc"),                            // no digits: device 0
        Device("Minus", "-1"),                            // low 16 bits
        Device("Blank", " 12"),
        Device("Same", "3"), Device("Same", "4"),         // the name leads to the later row's unit
    });
    // The Modbus tag comes first and has an OID that can't be read. If its row were not skipped
    // for its device, it would end the table and L would never arrive.
    fixture::WriteTags(strRun, {{"Modbus", "M", "MAIN.M", "bad"}, {"Lower", "L", "MAIN.L", "0x1"}});
    // Three times No, one for each question expected; Yes would silence those that follow.
    Scan({0, 0, 0});

    EXPECT_EQ(Unit(5), nullptr);
    EXPECT_NE(Variable(6, "L"), nullptr); // the protocol matches without regard to case
    CUnit* pPair = Unit(1);
    ASSERT_NE(pPair, nullptr);
    EXPECT_EQ(pPair->m_strIOServer1, "SRV1");
    EXPECT_EQ(pPair->m_strIOServer2, "SRV2");
    // A row that is reported still gets its name entered, so tags written for Third or Wrapped
    // reach unit 1 as well.
    for (const char* pszName : {"Pair1", "Pair1b", "Third", "Wrapped"}) EXPECT_EQ(UnitNamed(pszName), pPair) << pszName;
    // The unit keeps the address of its first row; from OtherB it takes the server but not 852.
    EXPECT_EQ(Unit(2)->m_nAddress, 851);
    EXPECT_EQ(Unit(2)->m_strIOServer2, "SRV2");
    EXPECT_EQ(UnitNamed("Text"), Unit(0));
    // -1 cut to 16 bits is 65535.
    EXPECT_EQ(UnitNamed("Minus"), Unit(65535));
    EXPECT_EQ(UnitNamed("Blank"), Unit(12));
    EXPECT_EQ(UnitNamed("Same"), Unit(4));
    // Unit 3 stays in the map by number, though its name now leads to unit 4.
    EXPECT_NE(Unit(3), nullptr);

    EXPECT_EQ(Traces("BuildVariableMap: I/O Device"),
              (std::vector<std::string>{"BuildVariableMap: I/O Device 'Third' has same Number as two other devices",
                                        "BuildVariableMap: I/O Device 'OtherB' is defined redundant but the other device have another Address",
                                        "BuildVariableMap: I/O Device 'Wrapped' has same Number as two other devices"}));
    // The box has the text of the trace line plus an exclamation mark and the question, in the
    // order of the rows.
    EXPECT_EQ(boxes, (std::vector<std::string>{"I/O Device 'Third' has same Number as two other devices!" + kIgnore,
                                                "I/O Device 'OtherB' is defined redundant but the other device have another Address!" + kIgnore,
                                                "I/O Device 'Wrapped' has same Number as two other devices!" + kIgnore}));
    EXPECT_TRUE(Traces("BuildVariableMap: Missing OID").empty()); // the Modbus device's tags are skipped
}

// An OID needs a small "0x" at the very start and at least one hex digit after it. Reading stops
// at the first other character, so "0x12zz" is 0x12, while "0X1A", "1A" and "0x" are refused. A
// refused OID ends the whole table, not just its row.
TEST_F(ProjectScanTest, AnOIDThatDoesNotReadEndsItsTable)
{
    struct OIDCase {
        const char* pszOID;
        bool bRead;
        uint32_t dwOID;
    };
    const OIDCase kCases[] = {
        {"0x1a", true, 0x1A},         {"0x0000001B", true, 0x1B}, {"0xffffffff", true, 0xFFFFFFFF},
        {"0x12zz", true, 0x12},       {"0X1A", false, 0},         {" 0x1A", false, 0},
        {"1A", false, 0},             {"", false, 0},             {"0x", false, 0},
    };
    WriteRunAndMaster({});
    fixture::WriteUnits(strRun, {Device("Press", "1")});
    for (const OIDCase& c : kCases) {
        SCOPED_TRACE(std::string("OID '") + c.pszOID + "'");
        // The second row is good in each case; whether it arrives tells if the rest of the table
        // was read.
        fixture::WriteTags(strRun, {{"Press", "Tag", "MAIN.TAG", c.pszOID}, {"Press", "After", "MAIN.AFTER", "0x2"}});
        Scan();
        ASSERT_NE(Unit(1)->m_pVariables, nullptr); // made by the first row, even when it is refused
        if (c.bRead) {
            ASSERT_NE(Variable(1, "Tag"), nullptr);
            EXPECT_EQ(Variable(1, "Tag")->m_dwOID, c.dwOID);
            EXPECT_NE(Variable(1, "After"), nullptr);
            EXPECT_TRUE(boxes.empty());
        } else {
            // Empty means that After is missing too. The question was answered No, so going on
            // with the scan does not mean going on with this table.
            EXPECT_TRUE(Unit(1)->m_pVariables->empty());
            EXPECT_EQ(Traces("BuildVariableMap: Missing OID"), std::vector<std::string>{"BuildVariableMap: Missing OID for tag Tag"});
            EXPECT_EQ(boxes, std::vector<std::string>{"Missing OID for tag Tag!" + kIgnore});
        }
    }
}

// The OID index is built from the variables as the scan made them: a replaced row is left out,
// and of two tags with one OID the index finds the one the walk finds.
TEST_F(ProjectScanTest, TheOIDIndexLeavesReplacedRowsOutAndAgreesWithTheWalk)
{
    WriteRunAndMaster({});
    fixture::WriteUnits(strRun, {Device("One", "1"), Device("Two", "2", "852")});
    fixture::WriteTags(strRun, {{"One", "Twice", "MAIN.FIRST", "0x12"},
                                {"One", "Twice", "MAIN.SECOND", "0x13"},
                                {"Two", "A", "MAIN.A", "0x21"},
                                {"Two", "B", "MAIN.B", "0x21"},
                                {"Two", "C", "MAIN.C", "0x20"}});
    Scan();
    // The second Twice row replaced the first, so 0x12 belongs to no variable any more; an index
    // filled row by row could still return the old one.
    EXPECT_EQ(Unit(1)->FindVariableByOID(0x12), nullptr);
    EXPECT_EQ(Unit(1)->FindVariableByOID(0x13), Variable(1, "Twice"));
    EXPECT_EQ(Unit(2)->FindVariableByOID(0x20), Variable(2, "C"));
    ASSERT_NE(Unit(2)->FindVariableByOID(0x21), nullptr);
    // Compared with the linear walk and not with A or B, since the test leaves open which of the
    // two is met first.
    EXPECT_EQ(Unit(2)->FindVariableByOID(0x21), Unit(2)->FindVariableByOIDLinear(0x21));
}

TEST_F(ProjectScanTest, DuplicateTagNames)
{
    WriteRunAndMaster({});
    fixture::WriteUnits(strRun, {Device("One", "1"), Device("Two", "2", "852")});
    fixture::WriteTags(strRun, {{"One", "Speed", "MAIN.SPEED1", "0x11"},
                                {"One", "Twice", "MAIN.FIRST", "0x12"},
                                {"One", "Twice", "MAIN.SECOND", "0x13"}, // the later row wins
                                {"Two", "Speed", "MAIN.SPEED2", "0x21"}});
    // Without the setting, the same name in two units passes without a trace line or a question.
    Scan();
    EXPECT_EQ(Variable(1, "Twice")->m_strAddress, "MAIN.SECOND");
    EXPECT_TRUE(Traces("BuildVariableMap: Scanning").empty());
    EXPECT_TRUE(boxes.empty());

    ads["ScanForDoubleTagNames"] = "1";
    Scan();
    EXPECT_EQ(Traces("BuildVariableMap: Scanning"), std::vector<std::string>{"BuildVariableMap: Scanning for double defined tags"});
    std::vector<std::string> reports = Traces("BuildVariableMap: Variable ");
    // Twice appears two times in the table but once in the model, because the later row replaced
    // the first before the duplicate scan began.
    ASSERT_EQ(reports.size(), 1u); // not for the name twice in one unit
    std::smatch match;
    // Captures the unit number and two OIDs of exactly eight characters, so the padding with zeros
    // is checked as well.
    ASSERT_TRUE(std::regex_match(reports[0], match, std::regex(
        R"(BuildVariableMap: Variable Speed in unit number (\d) is defined more than once \(OID 0x(\w{8}) / 0x(\w{8})\))")));
    // The unit being scanned and its variable's OID, then the OID of the variable met first.
    if (match[1] == "2") {
        EXPECT_EQ(match[2].str() + "/" + match[3].str(), "00000021/00000011");
    } else {
        EXPECT_EQ(match[1].str() + ":" + match[2].str() + "/" + match[3].str(), "1:00000011/00000021");
    }
    // The model holds three variables, two in unit 1 and one in unit 2, but only two different
    // names: the repeated Speed does not add to the count.
    EXPECT_EQ(Traces("BuildVariableMap: Scanned"), std::vector<std::string>{"BuildVariableMap: Scanned through 2 tags in 2 units"});
    EXPECT_EQ(boxes, std::vector<std::string>{"Variable Speed is defined more than once." + kIgnore});
    EXPECT_NE(Variable(1, "Speed"), nullptr); // both stay
    EXPECT_NE(Variable(2, "Speed"), nullptr);
}

// Checks that Yes stops only the questions: the scan itself goes on and still traces each later
// failure. IgnoreStartupErrors acts like a Yes given in advance.
TEST_F(ProjectScanTest, TheOperatorsAnswersAndIgnoreStartupErrors)
{
    fixture::WriteIncludes(strRun, {});
    fixture::WriteUnits(strRun, {Device("Press", "1")});
    // No Master, no variable and no ports table: three questions, each kind with its own text.
    const std::string strMaster = DriverPath(strUser) + "Master.dbf";
    const std::string strTags = DriverPath(strRun) + "variable.dbf";
    const std::string strPorts = DriverPath(strRun) + "ports.dbf";
    // In the order in which the scan meets them. The texts differ on purpose: the ports box has no
    // exclamation mark, and only the Master trace line has a colon after "open".
    const std::vector<std::string> kAllBoxes = {"Couldn't open " + strMaster + "!" + kIgnore,
                                                "Couldn't open " + strTags + "!" + kIgnore,
                                                "Couldn't open " + strPorts + kIgnore};
    const std::vector<std::string> kTraces = {"BuildVariableMap: Couldn't open: " + strMaster,
                                              "BuildVariableMap: Couldn't open " + strTags,
                                              "BuildVariableMap: Couldn't open " + strPorts};
    // Two answers for three questions; the last one gets No by default.
    Scan({0, 0});
    EXPECT_EQ(boxes, kAllBoxes);
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't"), kTraces);
    // Yes to the second question, so the failure of the ports table no longer brings up a box.
    Scan({0, 1, 0});
    EXPECT_EQ(boxes, std::vector<std::string>(kAllBoxes.begin(), kAllBoxes.begin() + 2)); // Yes ends the questions
    Scan({1});
    EXPECT_EQ(boxes, std::vector<std::string>(kAllBoxes.begin(), kAllBoxes.begin() + 1));
    // Although the first box was answered Yes, all three failures are in the log, so the scan
    // tried the remaining tables.
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't"), kTraces);
    ads["IgnoreStartupErrors"] = "1";
    Scan();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't"), kTraces);
    EXPECT_NE(Unit(1), nullptr);
}

// DatabaseOpenRetries counts the attempts after the first: 2 gives three attempts, 0 gives one and
// -1 gives none.
TEST_F(ProjectScanTest, RetriesBeforeATableCountsAsNotOpened)
{
    WriteRunAndMaster({});
    // Ports is the only table missing, so every retry line must name it.
    std::filesystem::remove(strRun + "ports.dbf");
    const std::string strPorts = DriverPath(strRun) + "ports.dbf";
    ads["IgnoreStartupErrors"] = "1";
    ads["DatabaseOpenRetries"] = "2";
    Scan();
    // A line follows each failed attempt, the last one included, and only then is the table
    // reported as not opened.
    EXPECT_EQ(Traces("BuildVariableMap: Retrying"),
              (std::vector<std::string>{"BuildVariableMap: Retrying (1/3) in 0 msecs, failed to open: " + strPorts,
                                        "BuildVariableMap: Retrying (2/3) in 0 msecs, failed to open: " + strPorts,
                                        "BuildVariableMap: Retrying (3/3) in 0 msecs, failed to open: " + strPorts}));
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't"), std::vector<std::string>{"BuildVariableMap: Couldn't open " + strPorts});

    // One attempt and one wait, in whole 20 ms steps: 30 ms is waited as 40.
    ads["DatabaseOpenRetries"] = "0";
    ads["DatabaseOpenDelay"] = "30";
    // The steady clock can't jump when the system time is set, which would spoil the measurement.
    auto start = std::chrono::steady_clock::now();
    Scan();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Traces("BuildVariableMap: Retrying"),
              std::vector<std::string>{"BuildVariableMap: Retrying (1/1) in 30 msecs, failed to open: " + strPorts});
    // Two steps of 20 ms. Only a lower limit is checked, as a busy machine may take any time
    // longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(40));

    // Below 0 no table is opened at all, and each is reported without a retry line.
    ads["DatabaseOpenRetries"] = "-1";
    fixture::WriteUnits(strRun, {Device("Press", "1")});
    Scan();
    EXPECT_TRUE(Traces("BuildVariableMap: Retrying").empty());
    // Master and the four tables of the run folder, though all five exist and can be read.
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't").size(), 5u);
    EXPECT_TRUE(UnitsByNumber.empty());
    uint32_t hTable = 1;
    // The setting of -1 from the last scan still holds, so the call fails on a table that is
    // present and whole.
    EXPECT_EQ(DbaOpenWithRetries((strRun + "units.dbf").c_str(), &hTable, 1), 2);
}

// Two ways for an existing table to be refused by the reader. The scan has to treat both like a
// missing table and go on with the others.
TEST_F(ProjectScanTest, DamagedTablesAndOverlongNamesCountAsNotOpened)
{
    ads["IgnoreStartupErrors"] = "1";
    WriteRunAndMaster({});
    fixture::WriteUnits(strRun, {Device("Press", "1")});
    // With seven columns the header takes 32 + 7 * 32 + 1 = 257 bytes. 40 bytes keep the fixed
    // part, which states that length, but cut off the descriptors.
    std::filesystem::resize_file(strRun + "units.dbf", 40);
    Scan();
    EXPECT_TRUE(UnitsByNumber.empty());
    const std::string strUnits = DriverPath(strRun) + "units.dbf";
    // Just one line, since the settings allow a single attempt per table.
    EXPECT_EQ(Traces("DbaOpen: "), std::vector<std::string>{"DbaOpen: " + strUnits + ": truncated header (257 bytes declared, 40 in the file)"});
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't"), std::vector<std::string>{"BuildVariableMap: Couldn't open: " + strUnits});

    // A run folder whose table names are longer than the path limit: refused, not cut.
    std::string strSub = std::string(60, 'd');
    while ((root.Sub("") + strSub).size() < 260) strSub += "/" + std::string(60, 'd');
    // Scan() takes the run folder from this member, so the next scan leaves the old folder alone.
    // Master stays in the user folder and can still be opened.
    strRun = root.Sub(strSub);
    WriteEmptyTables(strRun);
    fixture::WriteUnits(strRun, {Device("Deep", "2")});
    Scan();
    EXPECT_TRUE(UnitsByNumber.empty());
    // The include, units, variable and ports tables; Master, under its short path, is not among
    // them.
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't").size(), 4u);
    EXPECT_EQ(Traces("BuildVariableMap: Couldn't open: " + DriverPath(strRun) + "units.dbf").size(), 1u);
    EXPECT_EQ(Traces("DbaOpen: file name longer than 259 characters: " + DriverPath(strRun) + "units.dbf").size(), 1u);
}

// Each part of the dump depends on a bit of TraceLevel: 0x400 gives the names and units, 0x800 the
// variables. The test sets one level at a time and checks what must appear and what must not.
TEST_F(ProjectScanTest, TheDeviceDumpFollowsTheTraceLevel)
{
    WriteRunAndMaster({});
    // Press and PressB share number 1 on two servers, so the dump has three names but two units.
    fixture::WriteUnits(strRun, {Device("Press", "1", "851", "SRV1"), Device("PressB", "1", "851", "SRV2"), Device("Oven", "2", "852")});
    fixture::WriteTags(strRun, {{"Press", "Speed", "main.speed", "0x1A"}});
    ads["TraceLevel"] = std::to_string(0x400);
    Scan();
    std::vector<std::string> names = Traces("Found ADS I/O Device name");
    // Sorted because the order in which the dump goes through the names, and below through the
    // units, is not part of what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Found ADS I/O Device name 'Oven' in DBF's, I/O Device Number: 2",
                                                "Found ADS I/O Device name 'Press' in DBF's, I/O Device Number: 1",
                                                "Found ADS I/O Device name 'PressB' in DBF's, I/O Device Number: 1"}));
    std::vector<std::string> units = Traces("InitUnit -> ");
    std::sort(units.begin(), units.end());
    // The count of variables is added only for a unit that has some; the line of unit 2 ends after
    // its empty second server.
    EXPECT_EQ(units, (std::vector<std::string>{
        "InitUnit -> ADS I/O Device Number 1 was found in DBF's, AMSPort (Address): 851, IOServer1: SRV1, IOServer2: SRV2, Variables: 1",
        "InitUnit -> ADS I/O Device Number 2 was found in DBF's, AMSPort (Address): 852, IOServer1: SRV1, IOServer2: "}));
    EXPECT_TRUE(Traces("I/O Dev Number").empty());

    ads["TraceLevel"] = std::to_string(0x800);
    Scan();
    // The OID is padded to eight digits in small letters, and the address appears in capitals, as
    // the model keeps it.
    EXPECT_EQ(Traces("I/O Dev Number"), std::vector<std::string>{"I/O Dev Number: 1, Variable: Speed, OID: 0x0000001a, Address: MAIN.SPEED"});
    // Neither dump bit is set, yet the lines of the scan itself are still written.
    ads["TraceLevel"] = std::to_string(0x200 | 0x1);
    Scan();
    EXPECT_TRUE(Traces("InitUnit -> ").empty());
    EXPECT_FALSE(Traces("BuildVariableMap: Include").empty());
}

} // namespace
