// The settings readers over the host stand-in's Varnek.INI: the port's section over "ADS" over the
// default, the 1023-character cut, and the start-up reading of the paths.
#include "hostif/SettingKeys.h"
#include "hostif/Settings.h"

#include "ads/Channel.h"
#include "tests/driver/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest()
    {
        // The name selects the section: PLC1 makes the readers look in [ADS.PLC1] before [ADS].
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
    // Section and key names differ in case from those asked for below, and MaxReadsPerRequest
    // stands in the port's section alone, so PLC2 must not see the 7.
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
    for (const IntCase& c : kInts) {
        // 30 occurs nowhere in the file, so a result of 30 can only be the default.
        const int32_t nDefault = 30;
        EXPECT_EQ(GetChannelInt(c.pChannel, c.pszKey, nDefault), c.nExpected)
            << c.pszKey << " for " << (c.pChannel ? c.pChannel->portName : "no channel");
    }
    EXPECT_STREQ(GetChannelString(m_pChannel.get(), "DriverType", "dll"), "TCP");
    // The default "x" differs from the file's value, which proves that "dll" was read from [ADS].
    EXPECT_STREQ(GetChannelString(m_pOther.get(), "DriverType", "x"), "dll");
    EXPECT_STREQ(GetChannelString(m_pOther.get(), "LocalNetworkAddress", "none"), "none");
    EXPECT_STREQ(GetChannelString(nullptr, "DriverType", "x"), "dll");
}

TEST_F(SettingsTest, PerPortTextsAreCutAt1023Characters)
{
    // Two different letters show which section a text came from: LongB is in both, and the port's
    // b's must win over the a's of [ADS].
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
    m_project.WriteSettings("[ADS]\nAltUserPath=D:\\Alt\nDatabaseOpenRetries=-1\nIgnoreStartupErrors=7\n",
                            "RUN=C:\\Proj\\Run\nUSER=C:\\Proj\\User\\\n");
    ReadDriverSettings();
    // WriteSettings puts the bare folder in DATA; the reader adds the backslash.
    EXPECT_EQ(g_settings.strData, m_project.Folder().string() + "\\");
    EXPECT_EQ(g_settings.strRun, "C:\\Proj\\Run\\");
    EXPECT_EQ(g_settings.strUser, "D:\\Alt\\");
    EXPECT_EQ(g_settings.nDatabaseOpenRetries, -1);
    // This key and the watch time are not in the file, so these are the defaults.
    EXPECT_EQ(g_settings.nDatabaseOpenDelay, 100);
    EXPECT_EQ(g_settings.nWatchTime, 45000);
    // The flag is reduced to 0 or 1: the 7 in the file is stored as 1.
    EXPECT_EQ(g_settings.bIgnoreStartupErrors, 1);
    EXPECT_EQ(g_settings.bScanForDoubleTagNames, 0);
    // The folder is a side effect of ReadDriverSettings; TempProject::LogPath expects ADS.log
    // inside it.
    EXPECT_TRUE(std::filesystem::is_directory(m_project.Folder() / "ADS"));
}

TEST_F(SettingsTest, EmptyPathsBecomeABackslash)
{
    // The file still gets [VKEDIT] with DATA, so only RUN, USER and the [ADS] keys are absent.
    m_project.WriteSettings("");
    ReadDriverSettings();
    EXPECT_EQ(g_settings.strRun, "\\");
    EXPECT_EQ(g_settings.strUser, "\\");
    EXPECT_EQ(g_settings.strTraceServerAddress, "");
}

// A port's open reads its settings from one read of its two sections: while the snapshot lives,
// a rewritten file is not read again, and the readers give what the per-key reads give.
TEST_F(SettingsTest, ASnapshotReadsThePortsSectionsOnce)
{
    m_project.WriteSettings("[ADS]\nDelay=5\nDriverType=\"tcp\"\n[ADS.PLC1]\nDelay=50\nTimeOut=abc\n");
    {
        // The snapshot must be built between the two writes: it then holds Delay 50 and 5, while
        // the file on disk has only 7.
        CSettingsSnapshot snapshot(m_pChannel.get());
        m_project.WriteSettings("[ADS]\nDelay=7\n");
        EXPECT_EQ(GetChannelInt(m_pChannel.get(), "Delay", 20), 50);
        // A lookup without a channel is served from the snapshot's [ADS] too, giving 5 and not the
        // rewritten 7.
        EXPECT_EQ(GetChannelInt(nullptr, "Delay", 20), 5);
        EXPECT_STREQ(GetChannelString(m_pChannel.get(), "DriverType", "dll"), "tcp");
        EXPECT_EQ(ReadNumberSetting(m_pChannel.get(), "TimeOut"), 10000);
        EXPECT_EQ(GetChannelInt(m_pChannel.get(), "Absent", 3), 3);
        // The check also goes by the snapshot, since the rewritten file no longer has a TimeOut.
        EXPECT_EQ(CheckChannelSettings(m_pChannel.get(), ""),
                  std::vector<std::string>{"TimeOut=abc in [ADS.PLC1] is not a number; the driver uses 10000"});
    }
    // The snapshot ended with the block above, so the file is read again; its port section is gone
    // and [ADS] gives 7.
    EXPECT_EQ(GetChannelInt(m_pChannel.get(), "Delay", 20), 7);
}

// A number's text and what the key table makes of it: the value used and whether it is named.
TEST_F(SettingsTest, NumbersThatAreNoneOrOutOfRangeAreReplacedAndNamed)
{
    struct Case {
        const char* pszKey;
        const char* pszText;
        int32_t nUsed;
        const char* pszRemark; // "" when the text is good
    };
    // Too small but not negative takes the lower bound (TimeOut 5 gives 10), whereas a negative
    // TimeOut takes the default 10000. 99999999999 does not fit in 32 bits and must end at the
    // upper bound 60000, not wrap. A flag of 7 is kept as 7 here, without a remark.
    const Case kCases[] = {
        {"TimeOut", "3000", 3000, ""},
        {"TimeOut", " 3000 ", 3000, ""},
        {"TimeOut", "abc", 10000, "TimeOut=abc in [ADS.PLC1] is not a number; the driver uses 10000"},
        {"TimeOut", "10ms", 10000, "is not a number"},
        {"TimeOut", "", 10000, "is not a number"},
        {"TimeOut", "5", 10, "TimeOut=5 in [ADS.PLC1] is out of range (10 to 60000); the driver uses 10"},
        {"TimeOut", "-5", 10000, "out of range (10 to 60000); the driver uses 10000"},
        {"TimeOut", "99999999999", 60000, "the driver uses 60000"},
        {"Delay", "0", 0, ""},
        {"SymbolVersionCheckBusyInterval", "-5", 10, "out of range (at least 10); the driver uses 10"},
        {"MaxReadsPerRequest", "0", 1, "MaxReadsPerRequest=0 in [ADS.PLC1] is out of range (at least 1); the driver uses 1"},
        {"MaxArraySize", "-1", 128, "the driver uses 128"},
        {"StoreSymbolTableFile", "yes", 0, "StoreSymbolTableFile=yes in [ADS.PLC1] is not a number; the driver uses 0"},
        {"StoreSymbolTableFile", "7", 7, ""},
    };
    for (const Case& c : kCases) {
        // Each case replaces the whole file, so the remarks collected below concern this one key.
        m_project.WriteSettings(std::string("[ADS.PLC1]\n") + c.pszKey + "=" + c.pszText + "\n");
        EXPECT_EQ(ReadNumberSetting(m_pChannel.get(), c.pszKey), c.nUsed) << c.pszKey << "=" << c.pszText;
        std::string strRemarks;
        for (const std::string& strRemark : CheckChannelSettings(m_pChannel.get(), "")) strRemarks += strRemark + "\n";
        // An empty string is found in any text, so good values need their own branch that demands
        // no remarks at all.
        if (*c.pszRemark)
            EXPECT_NE(strRemarks.find(c.pszRemark), std::string::npos) << c.pszKey << "=" << c.pszText << ":\n" << strRemarks;
        else
            EXPECT_EQ(strRemarks, "") << c.pszKey << "=" << c.pszText;
    }
}

TEST_F(SettingsTest, TraceLevelsAndAmsAddressesTheRulesWouldMisread)
{
    // Empty text, repeated plus signs and blanks around the numbers are accepted.
    for (const char* pszGood : {"", "15", "-1", "1+4+++8", " 2 + 8 "})
        EXPECT_TRUE(IsTraceLevelText(pszGood)) << pszGood;
    for (const char* pszBad : {"bogus", "2+x", "0x10", "8-"})
        EXPECT_FALSE(IsTraceLevelText(pszBad)) << pszBad;
    struct AddressCase {
        const char* pszText;
        bool bGood, bHasPort;
        uint16_t wPort;
    };
    // An address needs six parts, each fitting a byte, so 256 is refused; a port, if given, must
    // lie in 1 to 65535, so 0 and 70000 are refused. Four parts with a port are not enough.
    const AddressCase kAddresses[] = {
        {"192.168.1.20.1.1", true, false, 0}, {"127.0.0.1.1.1:32905", true, true, 32905},
        {"127.0.0.1:32905", false, false, 0}, {"1.2.3.4.5.256", false, false, 0},
        {"1.2.3.4.5.6:0", false, false, 0},   {"1.2.3.4.5.6:70000", false, false, 0},
        {"1.2.3.4.5.6 x", false, false, 0},   {"", false, false, 0},
    };
    for (const AddressCase& c : kAddresses) {
        AmsAddressText address;
        EXPECT_EQ(ParseAmsAddressText(c.pszText, address), c.bGood) << c.pszText;
        // The fields are compared only after a successful parse; nothing is expected of them after
        // a refusal.
        if (c.bGood) {
            EXPECT_EQ(address.bHasPort, c.bHasPort) << c.pszText;
            EXPECT_EQ(address.wPort, c.wPort) << c.pszText;
        }
    }
}

// Keys the driver does not know are named with their section; a driver-wide key in a port's
// section is named as having no effect; the transport is told with the key and section that chose it.
TEST_F(SettingsTest, UnknownKeysAndTheTransportChoiceAreNamed)
{
    // The AMS key with an address in its name and the lower-case delay must draw no remark. [ADS1]
    // is neither of this port's sections, so its DriverType must not select TCP.
    m_project.WriteSettings("[ADS]\nDriverTyp=TCP\nAMS5.1.2.3.1.1=10.0.0.1\n[ADS.PLC1]\nTimeOutt=5\nDumpKernel=1\ndelay=5\n[ADS1]\nDriverType=TCP\n");
    const std::vector<std::string> remarks = CheckChannelSettings(m_pChannel.get(), "");
    // The comparison includes the order: remarks on [ADS] come before those on the port's section.
    const std::vector<std::string> expected = {
        "unknown setting DriverTyp in [ADS]", "unknown setting TimeOutt in [ADS.PLC1]",
        "DumpKernel in [ADS.PLC1] has no effect: the driver reads it from [ADS] only"};
    EXPECT_EQ(remarks, expected);
    EXPECT_EQ(DescribeTransportChoice(m_pChannel.get()),
              "the vendor library (TcAdsDll) (DriverType is set neither in [ADS] nor in [ADS.PLC1])");
    // PLC1 follows its own section, and lower-case tcp is enough; PLC2 has no section and falls
    // back to the dll of [ADS].
    m_project.WriteSettings("[ADS]\nDriverType=dll\n[ADS.PLC1]\nDriverType=tcp\n");
    EXPECT_EQ(DescribeTransportChoice(m_pChannel.get()), "direct TCP/IP (DriverType=tcp in [ADS.PLC1])");
    EXPECT_EQ(DescribeTransportChoice(m_pOther.get()),
              "the vendor library (TcAdsDll) (DriverType=dll in [ADS]; only TCP selects direct TCP/IP)");
}

} // namespace
