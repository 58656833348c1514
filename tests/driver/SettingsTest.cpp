// The settings readers over the host stand-in's Varnek.INI: the port's section over "ADS" over the
// default, the 1023-character cut, and the start-up reading of the paths.
#include "hostif/Settings.h"

#include "ads/Channel.h"
#include "tests/driver/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// Fixture with a temporary settings file and three channels that differ in their port name. The
// readers choose the section "ADS.<port name>" from that name, so no driver or open port is
// needed.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest()
    {
        std::snprintf(m_pChannel->portName, sizeof m_pChannel->portName, "PLC1");
        std::snprintf(m_pOther->portName, sizeof m_pOther->portName, "PLC2");
    }
    drvtest::TempProject m_project{"settings"};
    std::unique_ptr<ADSCHANNEL> m_pChannel{new ADSCHANNEL()};
    std::unique_ptr<ADSCHANNEL> m_pOther{new ADSCHANNEL()};
    std::unique_ptr<ADSCHANNEL> m_pUnnamed{new ADSCHANNEL()};
};

TEST_F(SettingsTest, PortSectionOverridesAdsWhichOverridesTheDefault)
{
    // The port's section and its keys are written in other letter cases than the code asks for, so
    // a lookup that minds the case would fall through to [ADS].
    m_project.WriteSettings("[ADS]\nDelay=5\nDriverType=dll\n[ads.plc1]\ndelay=50\nDRIVERTYPE=TCP\nMaxReadsPerRequest=7\n");
    struct IntCase {
        ADSCHANNEL* pChannel;
        const char* pszKey;
        int32_t nExpected;
    };
    const IntCase kInts[] = {
        {m_pChannel.get(), "Delay", 50},             // port section, names without regard to case
        {m_pOther.get(), "Delay", 5},                // another port: "ADS"
        {m_pChannel.get(), "MaxReadsPerRequest", 7}, // only in the port section
        {m_pOther.get(), "MaxReadsPerRequest", 30},  // nowhere: the default
        {m_pUnnamed.get(), "Delay", 5},              // no port name: "ADS" only
        {nullptr, "Delay", 5},
        {nullptr, "MaxReadsPerRequest", 30},
    };
    // One default of 30 serves all rows. It differs from every value in the file, so a 30 can only
    // mean that no section had the key.
    for (const IntCase& c : kInts) {
        const int32_t nDefault = 30;
        EXPECT_EQ(GetChannelInt(c.pChannel, c.pszKey, nDefault), c.nExpected)
            << c.pszKey << " for " << (c.pChannel ? c.pChannel->portName : "no channel");
    }
    EXPECT_STREQ(GetChannelString(m_pChannel.get(), "DriverType", "dll"), "TCP");
    // The default "x" is not in the file, so getting "dll" proves that [ADS] was read.
    EXPECT_STREQ(GetChannelString(m_pOther.get(), "DriverType", "x"), "dll");
    EXPECT_STREQ(GetChannelString(m_pOther.get(), "LocalNetworkAddress", "none"), "none");
    EXPECT_STREQ(GetChannelString(nullptr, "DriverType", "x"), "dll");
}

TEST_F(SettingsTest, PerPortTextsAreCutAt1023Characters)
{
    // Two different letters show which section a cut text came from: LongA exists only in [ADS],
    // while LongB has to come from the port's section.
    const std::string strLong(2000, 'a');
    const std::string strLonger(2000, 'b');
    m_project.WriteSettings("[ADS]\nLongA=" + strLong + "\nLongB=" + strLong + "\n[ADS.PLC1]\nLongB=" + strLonger + "\n");
    EXPECT_EQ(std::string(GetChannelString(m_pChannel.get(), "LongA", "")), strLong.substr(0, 1023));
    EXPECT_EQ(std::string(GetChannelString(m_pChannel.get(), "LongB", "")), strLonger.substr(0, 1023));
    // A long default with the key absent everywhere is cut the same way.
    EXPECT_EQ(std::string(GetChannelString(m_pChannel.get(), "Absent", strLong.c_str())), strLong.substr(0, 1023));
}

TEST_F(SettingsTest, StartupReadsThePathsAndMakesTheLogFolder)
{
    // USER is set as well, but AltUserPath wins over it. The open delay and the watch time are
    // left out, so the checks below see their defaults, 100 and 45000.
    m_project.WriteSettings("[ADS]\nAltUserPath=D:\\Alt\nDatabaseOpenRetries=-1\nIgnoreStartupErrors=7\n",
                            "RUN=C:\\Proj\\Run\nUSER=C:\\Proj\\User\\\n");
    ReadDriverSettings();
    // A path without a closing backslash gets one, so that file names can be appended directly.
    EXPECT_EQ(g_settings.strData, m_project.Folder().string() + "\\");
    EXPECT_EQ(g_settings.strRun, "C:\\Proj\\Run\\");
    EXPECT_EQ(g_settings.strUser, "D:\\Alt\\");
    EXPECT_EQ(g_settings.nDatabaseOpenRetries, -1);
    EXPECT_EQ(g_settings.nDatabaseOpenDelay, 100);
    EXPECT_EQ(g_settings.nWatchTime, 45000);
    // The setting is a flag: the 7 in the file becomes 1.
    EXPECT_EQ(g_settings.bIgnoreStartupErrors, 1);
    EXPECT_EQ(g_settings.bScanForDoubleTagNames, 0);
    // TempProject creates only the project folder, so the ADS folder must come from
    // ReadDriverSettings.
    EXPECT_TRUE(std::filesystem::is_directory(m_project.Folder() / "ADS"));
}

TEST_F(SettingsTest, EmptyPathsBecomeABackslash)
{
    // DATA is still written, only RUN and USER are missing. g_settings is global, so the reading
    // must also replace the paths an earlier test left there. The trace server address is no path
    // and stays empty.
    m_project.WriteSettings("");
    ReadDriverSettings();
    EXPECT_EQ(g_settings.strRun, "\\");
    EXPECT_EQ(g_settings.strUser, "\\");
    EXPECT_EQ(g_settings.strTraceServerAddress, "");
}

} // namespace
