// The real driver library through the host engine: its start-up scans a project that shapelib
// wrote, and its shut-down frees the whole model (the AddressSanitizer build checks for leaks).
#include "host/EngineTesting.h"
#include "tests/project/ProjectFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using fixture::DriverPath;

// Writes a project of two folders, a run folder that includes a line folder, and points the driver
// at it through an INI file. LoadAndUnload takes the driver once through start-up and shut-down
// and returns its trace, and the test judges the scan by the order and wording of those lines. The
// folders and the INI must be in place before the load.
class ProjectEngineTest : public host::CEngineTest {
protected:
    fixture::TempFolder root;
    std::string strRun = root.Sub("run"), strUser = root.Sub("user"), strData = root.Sub("data");
    std::string strLine = root.Sub("line2");

    void SetUp() override
    {
        host::CEngineTest::SetUp();
        fixture::WriteMaster(strUser, {{"LINE2", DriverPath(strLine)}});
        fixture::WriteIncludes(strRun, {"LINE2"});
        fixture::WriteIncludes(strLine, {});
        std::vector<fixture::UnitRow> units;
        std::vector<fixture::TagRow> tags;
        for (int i = 1; i <= 20; ++i) {
            const std::string strUnit = "PLC" + std::to_string(i);
            units.push_back({"ADS", strUnit, "IOSRV", std::to_string(i), "851"});
            // The decimal digits of 100 * i + t are written after 0x, so unit 1 begins at 0x100.
            // With t below 50 no two units share an OID.
            for (int t = 0; t < 50; ++t)
                tags.push_back({strUnit, strUnit + ".T" + std::to_string(t), "MAIN.V" + std::to_string(t), "0x" + std::to_string(100 * i + t)});
        }
        // It has the number of PLC1 but another server, so both rows describe one device.
        units.push_back({"ADS", "PLC1B", "IOSRV2", "1", "851"}); // the partner of PLC1
        fixture::WriteUnits(strRun, units);
        fixture::WriteTags(strRun, tags);
        fixture::WritePorts(strRun, {{"PORT1", "IOSRV", "AMS127.0.0.1.1.1", ""}});
        fixture::WriteUnits(strLine, {{"ADS", "Line2", "IOSRV", "40", "852"}});
        // The second tag belongs to PLC1, a unit of the run folder, and adds a 51st variable to
        // it.
        fixture::WriteTags(strLine, {{"Line2", "Line2.T0", "MAIN.V0", "0x1"}, {"PLC1", "Shared", "MAIN.S", "0x2"}});
        fixture::WritePorts(strLine, {{"PORT2", "IOSRV", "AMS127.0.0.1.1.2", ""}});
        fixture::WriteIni(root.Sub("") + "Varnek.INI",
                          {{"VKEDIT", {{"DATA", DriverPath(strData)}, {"RUN", DriverPath(strRun)}, {"USER", DriverPath(strUser)}}},
                           {"ADS", {{"DriverType", "TCP"}, {"TraceToLogFile", "1"}, {"TraceLevel", std::to_string(8 | 0x200 | 0x400)},
                                    {"ScanForDoubleTagNames", "1"}}}});
        VkTestSetIniPath((root.Sub("") + "Varnek.INI").c_str());
    }
    void TearDown() override
    {
        host::CEngineTest::TearDown();
        // Drops the path to an INI in a folder that does not outlive this fixture.
        VkTestSetIniPath("");
    }
    std::vector<std::string> LoadAndUnload()
    {
        EXPECT_TRUE(m_engine.LoadDriver("ADS")) << m_engine.LoadError();
        EXPECT_NE(m_engine.Startup(), nullptr); // on POSIX start-up runs at the first Driver call
        m_engine.UnloadDriver();
        // Read after the unload, because the last line is written at shut-down.
        std::vector<std::string> texts = fixture::ReadTraceTexts(strData + "ADS/ADS.log");
        // Removed so that the next load's trace starts with its own first line.
        std::filesystem::remove(strData + "ADS/ADS.log");
        return texts;
    }
};

// Gives the first text that begins with the prefix, or texts.size() when there is none, so a
// result must be checked before it is used as an index.
size_t IndexOf(const std::vector<std::string>& texts, const std::string& strPrefix)
{
    auto it = std::find_if(texts.begin(), texts.end(), [&](const std::string& s) { return s.rfind(strPrefix, 0) == 0; });
    return static_cast<size_t>(it - texts.begin());
}

TEST_F(ProjectEngineTest, StartUpScansTheProjectAndShutDownReleasesIt)
{
    for (int nLoad = 0; nLoad < 2; ++nLoad) { // a second load scans afresh
        SCOPED_TRACE("load " + std::to_string(nLoad + 1));
        const std::vector<std::string> texts = LoadAndUnload();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "InitInstance (driver startup)");
        const size_t nInclude = IndexOf(texts, "BuildVariableMap: Include: ");
        const size_t nDevices = IndexOf(texts, "InitUnit -> ADS I/O Device Number 1 was");
        const size_t nTransport = IndexOf(texts, "ReadProfileSetting: Defaults to using direct TCP/IP");
        EXPECT_LT(nInclude, nDevices);
        EXPECT_LT(nDevices, nTransport);
        // With the two comparisons above, this proves that all three lines exist, since a missing
        // one would have the index texts.size().
        ASSERT_LT(nTransport, texts.size());
        EXPECT_EQ(texts.back(), "ExitInstance (driver was shutdown)");
        // One for each unit row: 20 in the loop, PLC1B and Line2.
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& s) { return s.rfind("Found ADS I/O Device name", 0) == 0; }), 22);
        EXPECT_EQ(texts[nDevices], "InitUnit -> ADS I/O Device Number 1 was found in DBF's, AMSPort (Address): 851, IOServer1: IOSRV, "
                                   "IOServer2: IOSRV2, Variables: 51");
        // 20 units of 50 tags and two from the line folder make 1002. The 22 rows give 21 units
        // because PLC1 and PLC1B are one.
        EXPECT_EQ(texts[IndexOf(texts, "BuildVariableMap: Scanned")], "BuildVariableMap: Scanned through 1002 tags in 21 units");
        // An index equal to the size means that no such line was traced.
        EXPECT_EQ(IndexOf(texts, "BuildVariableMap: Couldn't"), texts.size());
        EXPECT_TRUE(host::BoxTexts().empty());
    }
}

} // namespace
