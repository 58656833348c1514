// Start-up's loading of the vendor library, through the engine: the driver is copied beside a
// stand-in library that lacks one entry point (or beside none) and must name what is missing.
#include "host/EngineTesting.h"
#include "tests/driver/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string MissingEntryText(const std::string& strName)
{
    return "Unable to find '" + strName + "' entry point in 'TcAdsDll.dll'.\r\n\r\nTry to use [ADS]DriverType=TCP or "
           "ensure TwinCat services are available.\r\n\r\nDriver: ADS";
}

class AdsLibraryTest : public host::CEngineTest {
protected:
    // The driver alone in a folder of its own, with the stand-in of the given bin/ subfolder
    // beside it ("" for none), started with the DLL transport.
    void StartBeside(const std::string& strVariant, const std::string& strSettings = "")
    {
        const fs::path bin = ADS_BIN_DIR;
        const fs::path folder = m_project.Folder() / "driver";
        fs::create_directories(folder);
        fs::copy_file(bin / ADS_DRIVER_FILE, folder / ADS_DRIVER_FILE, fs::copy_options::overwrite_existing);
        if (!strVariant.empty())
            fs::copy_file(bin / strVariant / TCADSDLL_FILE, folder / TCADSDLL_FILE, fs::copy_options::overwrite_existing);
        m_project.WriteSettings("[ADS]\nDriverType=dll\nTraceToLogFile=1\nDatabaseOpenRetries=-1\n" + strSettings,
                                "RUN=" + m_project.Folder().string() + "\n");
        VkTestReset();
        ASSERT_TRUE(m_engine.LoadDriver((folder / ADS_DRIVER_FILE).string())) << m_engine.LoadError();
        ASSERT_NE(m_engine.Startup(), nullptr);
    }
    // The boxes of start-up but the project scan's (which all begin with "Couldn't open").
    static std::vector<std::string> LibraryBoxes()
    {
        std::vector<std::string> vTexts;
        for (const std::string& strText : host::BoxTexts())
            if (strText.rfind("Couldn't open", 0) != 0)
                vTexts.push_back(strText);
        return vTexts;
    }
    drvtest::TempProject m_project{"adslib"};
};

TEST_F(AdsLibraryTest, EachMissingEntryPointIsNamed)
{
    struct MissingCase {
        const char* pszVariant;
        const char* pszNamed;
    };
    const MissingCase kCases[] = {
        {"AdsSyncReadReqEx2", "_AdsSyncReadReqEx2@28"},
        {"AdsSyncWriteReqEx", "_AdsSyncWriteReqEx@24"},
        {"AdsSyncReadWriteReqEx2", "_AdsSyncReadWriteReqEx2@36"},
        {"AdsSyncReadDeviceInfoReqEx", "_AdsSyncReadDeviceInfoReqEx@16"},
        {"AdsGetLocalAddressEx", "_AdsGetLocalAddressExDll@8"}, // the message has always named it so
        {"AdsPortOpenEx", "_AdsPortOpenEx@0"},
        {"AdsPortCloseEx", "_AdsPortCloseEx@4"},
        {"AdsSyncGetTimeoutEx", "_AdsSyncGetTimeoutEx@8"},
        {"AdsSyncSetTimeoutEx", "_AdsSyncSetTimeoutEx@8"},
    };
    for (const MissingCase& c : kCases) {
        StartBeside(std::string("tcadsdll-no-") + c.pszVariant);
        EXPECT_EQ(LibraryBoxes(), std::vector<std::string>{MissingEntryText(c.pszNamed)}) << c.pszVariant;
        m_engine.UnloadDriver();
        const std::vector<std::string> vLines = drvtest::ReadLines(m_project.LogPath());
        EXPECT_TRUE(drvtest::HasLineWithText(vLines, "ReadProfileSetting: Defaults to using DLL calls"));
        fs::remove(m_project.LogPath());
    }
}

TEST_F(AdsLibraryTest, ACompleteLibraryLoadsWithoutAReport)
{
    StartBeside(".");
    EXPECT_TRUE(LibraryBoxes().empty());
}

// (A library that is not there at all cannot be shown here: the test's own search path finds the
// stand-in in bin/.)
TEST_F(AdsLibraryTest, WithIgnoreStartupErrorsTheReportIsOnlyTraced)
{
    StartBeside("tcadsdll-no-AdsPortOpenEx", "IgnoreStartupErrors=1\n");
    EXPECT_TRUE(LibraryBoxes().empty());
    m_engine.UnloadDriver();
    // The report's first line; the text goes on over several.
    EXPECT_TRUE(drvtest::HasLineWithText(drvtest::ReadLines(m_project.LogPath()),
                                         "Unable to find '_AdsPortOpenEx@0' entry point in 'TcAdsDll.dll'."));
}

} // namespace
